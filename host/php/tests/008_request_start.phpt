--TEST--
vorq: a rule of the request-init chain stops its script before it runs (enforce), or only logs it (monitor)
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
$pkg = vt_package(vt_yaml(vt_rule(80050, 'r:.*', [
    'script_ext' => "'r:\\.jpg\\.php$'", 'target' => 'before_execution_negative'])));
$base = vt_base();
vt_install($pkg, $base);
$dir = vt_scratch();
foreach (['photo.jpg.php', 'photo.php'] as $name) {
    $script = vt_script("$dir/$name", 'echo "script ran\n";');
    foreach (['enforce', 'monitor'] as $mode) {
        $r = vt_run($base, $script, ['vorq.mode' => $mode]);
        printf("%s, %s: %s (%s)\n", $name, $mode, trim(str_replace($dir, 'DIR', $r['out'])), vt_verdicts($r['log']));
    }
}
?>
--EXPECT--
photo.jpg.php, enforce: Warning: DIR/photo.jpg.php: blocked by rule 80050 at request start in Unknown on line 0 (rule 80050 blocked in (request start))
photo.jpg.php, monitor: script ran (rule 80050 would_block in (request start))
photo.php, enforce: script ran (none)
photo.php, monitor: script ran (none)
