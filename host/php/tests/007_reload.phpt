--TEST--
vorq: newer rules published while a long-running script runs are picked up after the reload interval; a failed reload keeps the rules
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
$old = vt_package(vt_yaml(vt_rule(80001, 's:z|')));
// The newer package blocks commands and watches a function the old one did not.
$new = vt_package(str_replace("preffix:\n", "preffix:\n  - w: [ucfirst]\n", vt_yaml(vt_rule(80002, 'r:[ew]\|'))));
$base = vt_base();
touch(vt_install($old, $base), time() - 100);
$dir = vt_scratch();
// The script waits for the test between its steps, then for the interval.
$script = vt_script("$dir/long.php", <<<PHP
function step(\$n) {
    file_put_contents('$dir/ready', "\$n");
    while (!file_exists("$dir/go\$n")) usleep(10000);
    usleep(1200000);
}
var_dump(system('echo first'));
var_dump(ucfirst('first'));
step(1);
var_dump(system('echo second'));
var_dump(ucfirst('second'));
step(2);
var_dump(system('echo third'));
PHP);
$cmd = escapeshellarg(vt_env('TEST_PHP_EXECUTABLE')) . ' -n -d display_errors=stdout -d html_errors=0' .
    ' -d extension=' . escapeshellarg(vt_env('VORQ_SO')) . ' -d vorq.base_dir=' . escapeshellarg($base) .
    ' -d vorq.log=' . escapeshellarg($base . 'log') . ' -d vorq.reload_interval=1 ' . escapeshellarg($script);
$child = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['redirect', 1]], $pipes);
$wait = function ($n) use ($dir) {
    for ($i = 0; $i < 1000 && @file_get_contents("$dir/ready") !== "$n"; $i++) usleep(10000);
};
$wait(1);
vt_install($new, $base);                                   // newer, at the same place
touch("$dir/go1");
$wait(2);
// A newer but damaged storage at the other location: the reload fails.
file_put_contents($base . 'sigs/PA_RULES_VERSION/.rules', 'not a storage');
touch("$dir/go2");
echo str_replace($dir, 'DIR', stream_get_contents($pipes[1])), "\n";
echo "status ", proc_close($child), "\n";
foreach (vt_log($base) as $l)
    echo $l['event'], ': ', $l['event'] === 'verdict' ? "rule {$l['rule_id']} {$l['action']} in {$l['function']}"
        : str_replace($base, 'BASE/', $l['message']), "\n";
?>
--EXPECT--
first
string(5) "first"
string(5) "First"

Warning: system(): blocked by rule 80002 (rule 80002) in DIR/long.php on line 10
bool(false)

Warning: ucfirst(): blocked by rule 80002 (rule 80002) in DIR/long.php on line 11
string(0) ""

Warning: system(): blocked by rule 80002 (rule 80002) in DIR/long.php on line 13
bool(false)

status 0
reloaded: rules reloaded from BASE/.rules
verdict: rule 80002 blocked in system
verdict: rule 80002 blocked in ucfirst
reload_failed: reload failed: no storage could be loaded (result 2); kept the rules of BASE/.rules
verdict: rule 80002 blocked in system
