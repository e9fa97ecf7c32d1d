--TEST--
vorq: a storage installed with an older modification time (a rollback, cp -p) is reloaded too
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
$new = vt_package(vt_yaml(vt_rule(80001, 'r:e\|')));    // blocks commands
$old = vt_package(vt_yaml(vt_rule(80002, 's:z|')));     // blocks nothing the script calls
$base = vt_base();
vt_install($new, $base);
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
    ' -d vorq.log=' . escapeshellarg($base . 'log') . ' -d vorq.reload_interval=1 ' . escapeshellarg($script);
$child = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['redirect', 1]], $pipes);
for ($i = 0; $i < 1000 && !file_exists("$dir/ready"); $i++) usleep(10000);
// The rollback: the earlier build, copied with its earlier time.
touch(vt_install($old, $base), time() - 3600);
touch("$dir/go");
echo str_replace($dir, 'DIR', stream_get_contents($pipes[1])), "\n";
proc_close($child);
foreach (vt_log($base) as $l)
    echo $l['event'], ': ', $l['event'] === 'verdict' ? "rule {$l['rule_id']} {$l['action']} in {$l['function']}"
        : str_replace($base, 'BASE/', $l['message']), "\n";
?>
--EXPECT--
Warning: system(): blocked by rule 80001 (rule 80001) in DIR/long.php on line 2
bool(false)
second
string(6) "second"

verdict: rule 80001 blocked in system
reloaded: rules reloaded from BASE/.rules
