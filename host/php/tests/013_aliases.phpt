--TEST--
vorq: PHP's aliases (fputs, is_writeable) are judged as the watched function whose handler they have, unless the rules watch them by their own name; a reload redoes it
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
function package(string $watched, string $rules): string {
    return vt_package(str_replace("preffix:\n", "preffix:\n$watched", vt_yaml($rules)));
}
$fwrite = "  - w: [fwrite]\n";
$is_writable = "  - y: [is_writable]\n";
$fputs = "  - p: [fputs]\n";
$fwrite_rule = vt_rule(80140, 'c:w', ['check_buf' => "'r:evil'"]);
$is_writable_rule = vt_rule(80141, 'c:y');
$fputs_rule = vt_rule(1042, 'c:p', ['action' => 'LOG']);
$packages = [
    'fwrite and is_writable watched' => package($fwrite . $is_writable, $fwrite_rule . $is_writable_rule),
    'fputs watched by its own name too' =>
        package($fwrite . $is_writable . $fputs, $fwrite_rule . $is_writable_rule . $fputs_rule),
];
$dir = vt_scratch();
$calls = <<<'PHP'
var_dump(fwrite($f, 'evil'));
var_dump(fputs($f, 'evil'));
var_dump(is_writable(__FILE__));
var_dump(is_writeable(__FILE__));
PHP;
$script = vt_script("$dir/calls.php", "\$f = fopen('php://memory', 'w+');\n$calls");
foreach ($packages as $name => $pkg) {
    $base = vt_base();
    vt_install($pkg, $base);
    $r = vt_run($base, $script);
    echo "== $name: ", vt_verdicts($r['log']), "\n", str_replace($dir, 'DIR', $r['out']), "\n";
}

/* A long-running script: fwrite's rules are replaced by is_writable's and
 * fputs' own. */
$old = package($fwrite, $fwrite_rule);
$new = package($is_writable . $fputs, $is_writable_rule . $fputs_rule);
$base = vt_base();
touch(vt_install($old, $base), time() - 100);
copy("$new/.rules", "$dir/new.rules");
$script = vt_script("$dir/reload.php", <<<PHP
\$f = fopen('php://memory', 'w+');
var_dump(fputs(\$f, 'evil'));
var_dump(is_writeable(__FILE__));
copy('$dir/new.rules', '{$base}.rules.tmp');
rename('{$base}.rules.tmp', '{$base}.rules');
usleep(1200000);
var_dump(fputs(\$f, 'evil'));
var_dump(is_writeable(__FILE__));
PHP);
$r = vt_run($base, $script, ['vorq.reload_interval' => '1']);
echo "== reload: ", vt_verdicts($r['log']), "\n", str_replace($dir, 'DIR', $r['out']), "\n";
?>
--EXPECT--
== fwrite and is_writable watched: rule 80140 blocked in fwrite, rule 80140 blocked in fwrite, rule 80141 blocked in is_writable, rule 80141 blocked in is_writable

Warning: fwrite(): blocked by rule 80140 (rule 80140) in DIR/calls.php on line 3
bool(false)

Warning: fputs(): blocked by rule 80140 (rule 80140) in DIR/calls.php on line 4
bool(false)

Warning: is_writable(): blocked by rule 80141 (rule 80141) in DIR/calls.php on line 5
bool(false)

Warning: is_writeable(): blocked by rule 80141 (rule 80141) in DIR/calls.php on line 6
bool(false)
== fputs watched by its own name too: rule 80140 blocked in fwrite, rule 1042 logged in fputs, rule 80141 blocked in is_writable, rule 80141 blocked in is_writable

Warning: fwrite(): blocked by rule 80140 (rule 80140) in DIR/calls.php on line 3
bool(false)
int(4)

Warning: is_writable(): blocked by rule 80141 (rule 80141) in DIR/calls.php on line 5
bool(false)

Warning: is_writeable(): blocked by rule 80141 (rule 80141) in DIR/calls.php on line 6
bool(false)
== reload: rule 80140 blocked in fwrite, rule 1042 logged in fputs, rule 80141 blocked in is_writable

Warning: fputs(): blocked by rule 80140 (rule 80140) in DIR/reload.php on line 3
bool(false)
bool(true)
int(4)

Warning: is_writeable(): blocked by rule 80141 (rule 80141) in DIR/reload.php on line 9
bool(false)
