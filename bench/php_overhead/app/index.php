<?php
// A small application of our own: renders pages from included templates,
// reads its data files and calls a few watched functions per page (decoding
// a stored value, reading and writing a cache file). Prints the nanoseconds
// per page. A second argument names a file that gets the last page's HTML
// (the benchmark's package leaves out expressions that it matches).
$pages = (int)($argv[1] ?? 300);
$dir = __DIR__;
$cache = sys_get_temp_dir() . '/vorq-bench-cache-' . getmypid();
$t = hrtime(true);
for ($p = 0; $p < $pages; $p++) {
    $items = json_decode(file_get_contents("$dir/data/items.json"), true);
    $title = 'Page ' . $p;
    ob_start();
    include "$dir/templates/header.php";
    foreach ($items as $item) {
        include "$dir/templates/item.php";
    }
    include "$dir/templates/footer.php";
    $html = ob_get_clean();
    file_put_contents($cache, $html);
    $html = base64_decode(base64_encode($html));
    $fh = fopen($cache, 'r');
    fclose($fh);
}
if (isset($argv[2])) copy($cache, $argv[2]);
@unlink($cache);
printf("%.0f\n", (hrtime(true) - $t) / $pages);
