<?php
// Writes the rules.yaml of a benchmark package of N rules that the page's
// calls reach but that never fire: detections on the letters the page's
// watched calls have (a half regular expressions, a quarter literal
// prefixes, a quarter first characters), each rule also testing the call's
// parameters with a regular expression of the shared corpus's rule set,
// which the page's benign parameters don't match.
// Usage: php make_package.php N OUT_DIR CORPUS_REGEXES_TSV PAGE_HTML [EXCLUDED_ROWS_FILE]
// Writes OUT_DIR/rules.yaml and OUT_DIR/rows (rule id, corpus row per line).
[$n, $out, $tsv, $page] = [(int)$argv[1], $argv[2], $argv[3], $argv[4]];
$excluded = isset($argv[5]) && is_file($argv[5]) ? array_flip(file($argv[5], FILE_IGNORE_NEW_LINES)) : [];
// The texts the page's watched calls get: its files, the cache file, the
// page and its base64 form, the open mode.
$html = file_get_contents($page);
$app = dirname(__DIR__) . '/php_overhead/app';
$texts = [$html, base64_encode($html), 'r', sys_get_temp_dir() . '/vorq-bench-cache-123456',
    "$app/data/items.json", "$app/templates/header.php", "$app/templates/item.php", "$app/templates/footer.php"];
$rows = [];
foreach (file($tsv, FILE_IGNORE_NEW_LINES) as $i => $line) {
    if ($i === 0) continue;
    $f = explode("\t", $line);
    // Compiled by PCRE, not negated, of a size a rule author writes.
    if (($f[3] ?? '') !== '1' || ($f[5] ?? '') === '1' || strlen($f[2]) > 400 || isset($excluded[$i])) continue;
    foreach ($texts as $t) if (@preg_match('~' . str_replace('~', '\~', $f[2]) . '~', $t) !== 0) continue 2;
    $rows[] = [$i, $f[2]];
}
if (!$rows) { fwrite(STDERR, "no corpus regex left\n"); exit(1); }
// The page's watched calls: include (i), file_get_contents / file_put_contents
// / fopen (f), base64_decode (d).
$regex = ['r:f\|(\w\|){0,3}i\|', 'r:i\|(\w\|){0,2}[fi]\|', 'r:[fd]\|', 'r:d\|\w\|f\|'];
$literal = ['s:i|', 's:f|', 's:d|'];
$first = ['c:i', 'c:f', 'c:d'];
$yaml = "preffix:\n  - e: [system, exec, shell_exec, passthru]\n  - i: [include, include_once, require, require_once]\n" .
    "  - f: [fopen, file_get_contents, file_put_contents]\n  - d: [strrev, base64_decode]\n  - x: [proc_open]\n" .
    "rules_group:\n  - group:\n      group_id: 1\n      group_name: main\n      app_name_id: 0\n      enabled: yes\nrules:\n";
$map = '';
for ($i = 1; $i <= $n; $i++) {
    $det = match ($i % 4) { 0, 1 => $regex[$i % count($regex)], 2 => $literal[$i % 3], 3 => $first[$i % 3] };
    [$row, $re] = $rows[($i - 1) % count($rows)];
    $id = 1000 + $i;
    $yaml .= "  - rule:\n      id: $id\n      description: never fires $i\n      detection: '$det'\n" .
        "      check_buf: '" . str_replace("'", "''", "r:$re") . "'\n      group_id: 1\n";
    $map .= "$id $row\n";
}
file_put_contents("$out/rules.yaml", $yaml);
file_put_contents("$out/rows", $map);
