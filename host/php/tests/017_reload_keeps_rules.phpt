--TEST--
vorq: a bad file installed over good rules (storage, image, pattern database) never leaves the script unprotected; an image changed in place is harmless
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
$pkg = vt_package(vt_yaml(vt_rule(80001, 'r:e\|')));    // blocks every command
$db = vt_make_patterndb($pkg);
$cut = fn($f) => substr(file_get_contents($f), 0, intdiv(filesize($f), 2));
// What is installed first, and what happens to it while the script runs.
$cases = [
    'storage: a cut copy renamed over it' => [1,
        fn($b) => vt_install($pkg, $b),
        function ($b) use ($cut) { file_put_contents($b . 'x', $cut($b . '.rules')); rename($b . 'x', $b . '.rules'); }],
    // Without a reload: the loaded copy must not depend on the file.
    'image: cut in place, then rewritten in place' => [0,
        fn($b) => vt_install($pkg, $b, 'B', true),
        function ($b) use ($cut) {
            $half = $cut($b . '.rulesdump');
            $h = fopen($b . '.rulesdump', 'r+');
            ftruncate($h, strlen($half));
            fclose($h);
            file_put_contents($b . '.rulesdump', str_repeat("\xAA", 4096), FILE_APPEND);
        }],
    'pattern database: a cut copy renamed over it' => [1,
        fn($b) => copy($db, $b . '.rules.v2'),
        function ($b) use ($cut) { file_put_contents($b . 'x', $cut($b . '.rules.v2')); rename($b . 'x', $b . '.rules.v2'); }],
];
foreach ($cases as $name => [$interval, $install, $damage]) {
    $base = vt_base();
    $install($base);
    $dir = vt_scratch();
    $script = vt_script("$dir/long.php", <<<PHP
    var_dump(system('echo first'));
    file_put_contents('$dir/ready', '1');
    while (!file_exists('$dir/go')) usleep(10000);
    usleep(1200000);
    var_dump(system('echo second'));
    PHP);
    $cmd = escapeshellarg(vt_env('TEST_PHP_EXECUTABLE')) . ' -n -d display_errors=stdout -d html_errors=0' .
        ' -d extension=' . escapeshellarg(vt_env('VORQ_SO')) . ' -d vorq.base_dir=' . escapeshellarg($base) .
        ' -d vorq.log=' . escapeshellarg($base . 'log') . " -d vorq.reload_interval=$interval " . escapeshellarg($script);
    $child = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['redirect', 1]], $pipes);
    for ($i = 0; $i < 1000 && !file_exists("$dir/ready"); $i++) usleep(10000);
    $damage($base);
    touch("$dir/go");
    $out = stream_get_contents($pipes[1]);
    $status = proc_close($child);
    $events = [];
    foreach (vt_log($base) as $l) $events[] = $l['event'] === 'verdict' ? "{$l['rule_id']} {$l['action']}" : $l['event'];
    printf("%-46s status %d, commands run: %d, %s\n", $name, $status, substr_count($out, 'string('),
        implode(', ', $events));
}
?>
--EXPECT--
storage: a cut copy renamed over it            status 0, commands run: 0, 80001 blocked, reload_failed, 80001 blocked
image: cut in place, then rewritten in place   status 0, commands run: 0, 80001 blocked, 80001 blocked
pattern database: a cut copy renamed over it   status 0, commands run: 0, 80001 blocked, reload_failed, 80001 blocked
