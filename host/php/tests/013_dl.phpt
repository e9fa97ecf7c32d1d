--TEST--
vorq: functions that dl() brings in are hooked, aliases among them too; dl() itself is judged when the rules watch it
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
/* posix, sockets and ctype are modules of the extension directory that
 * "php -n" does not load. */
$pkg = vt_package(str_replace("preffix:\n", "preffix:\n  - x: [posix_getpid, socket_get_option]\n  - l: [dl]\n",
    vt_yaml(vt_rule(80150, 'c:x') . vt_rule(80151, 'c:l', ['check_buf' => "'r:ctype'"]))));
$base = vt_base();
vt_install($pkg, $base);
$dir = vt_scratch();
$cases = [
    'a function of the module' => "var_dump(dl('posix.so'));\nvar_dump(posix_getpid());",
    // socket_getopt is PHP's alias of socket_get_option.
    'an alias in the module'   => "var_dump(dl('sockets.so'));\n\$s = socket_create(AF_UNIX, SOCK_STREAM, 0);\n" .
                                  "var_dump(socket_getopt(\$s, SOL_SOCKET, SO_TYPE));",
    'dl() watched'             => "var_dump(dl('ctype.so'));\nvar_dump(function_exists('ctype_digit'));",
];
$n = 0;
foreach ($cases as $name => $code) {
    $r = vt_run($base, vt_script("$dir/case" . ++$n . ".php", $code));
    echo "== $name: ", vt_verdicts($r['log']), "\n", str_replace($dir, 'DIR', $r['out']), "\n";
}
?>
--EXPECT--
== a function of the module: rule 80150 blocked in posix_getpid
bool(true)

Warning: posix_getpid(): blocked by rule 80150 (rule 80150) in DIR/case1.php on line 3
int(0)
== an alias in the module: rule 80150 blocked in socket_get_option
bool(true)

Warning: socket_getopt(): blocked by rule 80150 (rule 80150) in DIR/case2.php on line 4
bool(false)
== dl() watched: rule 80151 blocked in dl

Warning: dl(): blocked by rule 80151 (rule 80151) in DIR/case3.php on line 2
bool(false)
bool(false)
