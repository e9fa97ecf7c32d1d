--TEST--
vorq: the exclude list is asked once per distinct script in a request, and each script keeps its own answer while calls alternate between them
--SKIPIF--
<?php
exec('strace -f -qq -e trace=none true 2>&1', $o, $rc);
if ($rc !== 0) die('skip strace can not trace here');
?>
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
$dir = vt_scratch();
// Every command would be blocked by 80010 (monitor mode: the script goes on), but
// not in the scripts of the exclude list.
$pkg = vt_package(vt_yaml(vt_rule(80010, 'r:e\|')), ['exclude_files_list' => "/trusted/tool.php\n"]);
$base = vt_base();
vt_install($pkg, $base);

// Calls alternate between the main script and an excluded file 20 times.
vt_script("$dir/trusted/tool.php", "function tool_call() { system('true'); }");
$main = vt_script("$dir/site/index.php",
    "require __DIR__ . '/../trusted/tool.php';\n" .
    "for (\$i = 0; \$i < 20; \$i++) { system('true'); tool_call(); }\necho \"done\\n\";");
$trace = "$dir/trace";
$cmd = 'strace -f -qq -e trace=readlink -o ' . escapeshellarg($trace) . ' ' .
    escapeshellarg(vt_env('TEST_PHP_EXECUTABLE')) . ' -n -d display_errors=stdout -d extension=' .
    escapeshellarg(vt_env('VORQ_SO')) . ' -d vorq.base_dir=' . escapeshellarg($base) .
    ' -d vorq.mode=monitor -d vorq.log=' . escapeshellarg($base . 'log') . ' ' . escapeshellarg($main) . ' 2>&1';
@unlink($base . 'log');
exec($cmd, $out);
echo implode("\n", $out), "\n";
$log = vt_log($base);
$scripts = [];
foreach ($log as $l) $scripts[basename($l['script'])] = ($scripts[basename($l['script'])] ?? 0) + 1;
// Only the main script's 20 calls are checked (and logged).
var_dump($scripts);
// A path resolution asks readlink for each component of the path: the
// file's own name once per resolution.
$calls = file_get_contents($trace);
foreach (['site/index.php', 'trusted/tool.php'] as $name)
    printf("%s resolved %d time(s)\n", $name, substr_count($calls, "$name\""));
?>
--EXPECT--
done
array(1) {
  ["index.php"]=>
  int(20)
}
site/index.php resolved 1 time(s)
trusted/tool.php resolved 1 time(s)
