--TEST--
vorq: without loadable rules PHP runs unprotected with one log line; odd inputs never take PHP down
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
$dir = vt_scratch();
$script = vt_script("$dir/index.php", "include __DIR__ . '/index.php.inc';\nvar_dump(system('echo ran'));");
file_put_contents("$dir/index.php.inc", '');
$pkg = vt_package(vt_yaml(vt_rule(80001, 'r:e\|i\|')));

$setups = [
    'nothing installed' => function ($base) {},
    'no base directory' => function ($base) { exec('rm -rf ' . escapeshellarg($base)); },
    'truncated storage' => function ($base) use ($pkg) {
        file_put_contents($base . '.rules', substr(file_get_contents("$pkg/.rules"), 0, 100));
    },
    'garbage image'     => function ($base) use ($pkg) {
        vt_install($pkg, $base);
        unlink($base . '.vorq-lock');
        file_put_contents($base . '.rulesdump', str_repeat("\x5a", 4096));
    },
];
foreach ($setups as $name => $setup) {
    $base = vt_base();
    $setup($base);
    @mkdir($base);  // for the log
    $r = vt_run($base, $script);
    $lines = array_map(fn($l) => $l['event'] . ': ' . preg_replace('/ from \S+:/', ' from BASE:', $l['message']), $r['log']);
    printf("%s: status %d, %s\n  %s\n", $name, $r['rc'], strpos($r['out'], 'string(3) "ran"') ? 'ran' : 'blocked',
           implode("\n  ", $lines));
}

// A script name longer than the library's buffer (an eval'd code's name adds
// to a long path), and a call with more parameters than the table holds.
$base = vt_base();
vt_install(vt_package(vt_yaml(vt_rule(80002, 's:e|'))), $base);
$long = $dir;
while (strlen($long) < 3900) $long .= '/' . str_repeat('d', 200);
$script = vt_script("$long/x.php", "eval('var_dump(system(\"echo ran\"));');\nvar_dump(max(...range(1, 5000)));");
$r = vt_run($base, $script);
printf("long name: status %d, %s, %s\n", $r['rc'], strpos($r['out'], 'string(3) "ran"') ? 'ran' : 'blocked',
       strpos($r['out'], 'int(5000)') ? 'max ran' : 'max failed');
?>
--EXPECT--
nothing installed: status 0, ran
  unprotected: rules not loaded from BASE: no storage could be loaded (result 2); PHP runs unprotected
no base directory: status 0, ran
  unprotected: rules not loaded from BASE: no storage could be loaded (result 2); PHP runs unprotected
truncated storage: status 0, ran
  unprotected: rules not loaded from BASE: no storage could be loaded (result 2); PHP runs unprotected
garbage image: status 0, ran
  unprotected: rules not loaded from BASE: no storage could be loaded (result 2); PHP runs unprotected
long name: status 0, blocked, max ran
