--TEST--
vorq: recursion through a watched internal function that calls back reaches about the depth it reaches when the function is not watched
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
// The same rules twice, array_map watched in one of them only.
$rules = vt_rule(80001, 'c:e');
$watched = vt_base();
vt_install(vt_package(str_replace("preffix:\n", "preffix:\n  - m: [array_map]\n", vt_yaml($rules . vt_rule(80002, 'c:m', ['check_buf' => "'r:never'"])))), $watched);
$plain = vt_base();
vt_install(vt_package(vt_yaml($rules)), $plain);
$dir = vt_scratch();
// Recurses N levels, each through array_map calling back into f.
$script = vt_script("$dir/deep.php", <<<'PHP'
$n = (int)$argv[1];
function f(int $d): int { global $n; return $d >= $n ? $d : array_map('f', [$d + 1])[0]; }
echo f(0) === $n ? "ok\n" : "wrong\n";
PHP);

/* Runs the script N levels deep in a child with a 2 MiB stack. */
function deep(string $base, string $script, int $n, array $ini = []): array {
    $cmd = 'ulimit -c 0; ulimit -s 2048; exec ' . escapeshellarg(vt_env('TEST_PHP_EXECUTABLE')) . ' -n' .
        ' -d extension=' . escapeshellarg(vt_env('VORQ_SO')) . ' -d vorq.base_dir=' . escapeshellarg($base) .
        ' -d vorq.log=' . escapeshellarg($base . 'log');
    foreach ($ini as $k => $v) $cmd .= ' -d ' . escapeshellarg("$k=$v");
    @unlink($base . 'log');
    exec($cmd . ' ' . escapeshellarg($script) . " $n 2>&1", $out, $rc);
    return [$rc === 0 && $out === ['ok'], vt_log($base)];
}

/* The deepest recursion that completes, to within half a percent. */
function depth(string $base, string $script): int {
    [$lo, $hi] = [50, 200000];
    if (!deep($base, $script, $lo)[0] || deep($base, $script, $hi)[0]) return -1;
    while ($hi - $lo > max(5, intdiv($lo, 200))) {
        $mid = intdiv($lo + $hi, 2);
        if (deep($base, $script, $mid)[0]) $lo = $mid; else $hi = $mid;
    }
    return $lo;
}

// Each call is judged where array_map is watched.
[$ok, $log] = deep($watched, $script, 5, ['vorq.log_all' => '1']);
echo "watched: ", $ok ? 'ok' : 'failed', ", ", count(array_filter($log, fn($l) => $l['function'] === 'array_map')), " array_map lines\n";

$with = depth($watched, $script);
$without = depth($plain, $script);
echo $with > 0 && $without > 0 && $with >= 0.9 * $without ? "within 10%\n" : "depth $with watched, $without not watched\n";
?>
--EXPECT--
watched: ok, 5 array_map lines
within 10%
