--TEST--
vorq: a pattern database is loaded before a storage, its entries check their functions, and a newer one is reloaded
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
// The test tool's database: system() with a parameter that starts with
// "cmd=" and a lower-case word is blocked by its entry 1001.
$seed = vt_env('VORQ_PD_SEED');
$publish = function (string $to) use ($seed) {
    exec(escapeshellarg($seed) . ' ' . escapeshellarg($to) . ' 2>&1', $out, $rc);
    if ($rc !== 0) { echo implode("\n", $out), "\n"; exit(1); }
};
$base = vt_base();
// A storage that would block every command: not used while the database is there.
vt_install(vt_package(vt_yaml(vt_rule(80001, 's:e|'))), $base);
$publish($base . '.rules.v2');
touch($base . '.rules.v2', time() - 100);
$dir = vt_scratch();
$script = vt_script("$dir/long.php", <<<PHP
var_dump(system('echo harmless'));
var_dump(system('cmd=abc'));
file_put_contents("$dir/ready", "1");
while (!file_exists("$dir/go")) usleep(10000);
usleep(1200000);
var_dump(system('cmd=xyz'));
PHP);
$cmd = escapeshellarg(vt_env('TEST_PHP_EXECUTABLE')) . ' -n -d display_errors=stdout -d html_errors=0' .
    ' -d extension=' . escapeshellarg(vt_env('VORQ_SO')) . ' -d vorq.base_dir=' . escapeshellarg($base) .
    ' -d vorq.log=' . escapeshellarg($base . 'log') . ' -d vorq.reload_interval=1 ' . escapeshellarg($script);
$child = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['redirect', 1]], $pipes);
for ($i = 0; $i < 1000 && !file_exists("$dir/ready"); $i++) usleep(10000);
$publish($base . '.rules.v2');   // a newer database: reloaded, its entries found again
touch("$dir/go");
echo str_replace($dir, 'DIR', stream_get_contents($pipes[1])), "status ", proc_close($child), "\n";
foreach (vt_log($base) as $l)
    echo $l['event'], ': ', $l['event'] === 'verdict' ? "rule {$l['rule_id']} {$l['action']} in {$l['function']}"
        : str_replace($base, 'BASE/', $l['message']), "\n";
?>
--EXPECT--
harmless
string(8) "harmless"

Warning: system(): blocked by rule 1001 (detection) in DIR/long.php on line 3
bool(false)

Warning: system(): blocked by rule 1001 (detection) in DIR/long.php on line 7
bool(false)
status 0
verdict: rule 0 call in system
verdict: rule 1001 blocked in system
reloaded: rules reloaded from BASE/.rules.v2
verdict: rule 1001 blocked in system
