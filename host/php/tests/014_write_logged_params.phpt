--TEST--
vorq: the line of a write-logged call that no rule watches shows its own parameters, not those of the watched call before it
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
// error_log is write-logged and watched by no rule; system is watched.
$yaml = vt_yaml(vt_rule(80001, 'c:e', ['check_buf' => "'r:pwned'"]), "writeloggers:\n  - error_log\n");
$base = vt_base();
vt_install(vt_package($yaml), $base);
$dir = vt_scratch();
$script = vt_script("$dir/index.php", <<<'PHP'
class Text { function __toString(): string { return 'an object as text'; } }
system('echo secret-token-1');
error_log('first line', 3, __DIR__ . '/errors');
system('echo secret-token-2');
error_log(new Text, 3, __DIR__ . '/errors');
echo file_get_contents(__DIR__ . '/errors'), "\n";
PHP);
$r = vt_run($base, $script);
echo str_replace($dir, 'DIR', $r['out']), "\n";
foreach ($r['log'] as $l)
    echo "{$l['function']} {$l['action']}: ", str_replace($dir, 'DIR', json_encode($l['params'], JSON_UNESCAPED_SLASHES)), "\n";
?>
--EXPECT--
secret-token-1
secret-token-2
first linean object as text
error_log call: ["first line","3","DIR/errors"]
error_log call: ["an object as text","3","DIR/errors"]
