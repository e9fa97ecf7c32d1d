--TEST--
vorq: code that PHP runs after the request's shutdown functions is judged; every compiled file is judged as an include, a blocked _once include leaves no mark; dl() of vorq only warns
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
// Every command is blocked by 80030; every include of a file whose path
// ends with "evil.php" is blocked by 80031.
$pkg = vt_package(vt_yaml(vt_rule(80030, 'r:e\|') .
    vt_rule(80031, 'r:i\|', ['funcname' => 'include, include_once, require, require_once',
                              'check_ext' => 'evil.php'])));
$base = vt_base();
vt_install($pkg, $base);
$dir = vt_scratch();
$cmd = "var_dump(system('echo late'));";

// User code that runs after every module's request shutdown began.
$late = [
    'session save handler (callable form)' => <<<PHP
session_set_save_handler(fn() => true, fn() => true, fn() => '', function (\$id, \$data) { $cmd return true; },
    fn() => true, fn() => 0);
session_start();
\$_SESSION['a'] = 1;
PHP,
    'session save handler object, no shutdown function' => <<<PHP
class H implements SessionHandlerInterface {
    function open(\$p, \$n): bool { return true; }
    function close(): bool { return true; }
    function read(\$id): string|false { return ''; }
    function write(\$id, \$data): bool { $cmd return true; }
    function destroy(\$id): bool { return true; }
    function gc(\$m): int|false { return 0; }
}
session_set_save_handler(new H(), false);
session_start();
\$_SESSION['a'] = 1;
PHP,
    'user stream closed at the end' => <<<PHP
class W { public \$context; function stream_open(\$p, \$m, \$o, &\$op) { return true; }
    function stream_write(\$d) { return strlen(\$d); } function stream_close() { $cmd } }
stream_wrapper_register('late', 'W');
class K { static \$keep; }
K::\$keep = fopen('late://x', 'w');
PHP,
    'stream filter closed at the end' => <<<PHP
class F extends php_user_filter { function filter(\$in, \$out, &\$consumed, \$closing): int {
    while (\$b = stream_bucket_make_writeable(\$in)) { \$consumed += \$b->datalen; stream_bucket_append(\$out, \$b); }
    return PSFS_PASS_ON; }
    function onClose(): void { $cmd } }
stream_filter_register('late', 'F');
class K { static \$keep; }
K::\$keep = fopen('php://memory', 'w+');
stream_filter_append(K::\$keep, 'late', STREAM_FILTER_WRITE);
PHP,
];
foreach ($late as $name => $code) {
    $r = vt_run($base, vt_script("$dir/late.php", $code), ['session.save_path' => $dir]);
    printf("%-52s %s (%s)\n", $name, str_contains($r['out'], 'string(4) "late"') ? 'ran' : 'blocked',
        vt_verdicts($r['log']));
}

// Files compiled without an include opcode, and a second _once include.
file_put_contents("$dir/evil.php", "<?php echo \"evil ran\\n\";\nclass evil {}\n");
file_put_contents("$dir/good.php", "<?php echo \"good ran\\n\";\n");
$includes = [
    'default class loader' => ["set_include_path('$dir'); spl_autoload_register(); var_dump(class_exists('evil'));", []],
    'auto_prepend_file' => ["echo \"main\\n\";", ['auto_prepend_file' => "$dir/evil.php"]],
    'auto_append_file' => ["echo \"main\\n\";", ['auto_append_file' => "$dir/evil.php"]],
    'include_once twice' => ["var_dump(@include_once '$dir/evil.php'); var_dump(@include_once '$dir/evil.php');", []],
    'include of a Stringable' =>
        ["class P { function __toString(): string { return '$dir/evil.php'; } } var_dump(@include new P);", []],
    'require_once of a good file twice' =>
        ["var_dump(require_once '$dir/good.php'); var_dump(require_once '$dir/good.php');", []],
];
foreach ($includes as $name => [$code, $ini]) {
    $r = vt_run($base, vt_script("$dir/main.php", $code), $ini);
    // What ran (a blocked require ends the script, as a missing file would).
    preg_match_all('/^(evil ran|good ran|main|bool\(\w+\)|int\(1\))$/m', $r['out'], $m);
    printf("%-34s %s | %s\n", $name, implode(' ', $m[1]) ?: '-', vt_verdicts($r['log']));
}

// Loaded by dl(): a warning, and nothing is judged.
$script = vt_script("$dir/dl.php", "var_dump(dl('vorq.so')); var_dump(system('echo late'));");
exec(escapeshellarg(vt_env('TEST_PHP_EXECUTABLE')) . ' -n -d display_errors=stdout -d html_errors=0 -d enable_dl=1' .
    ' -d extension_dir=' . escapeshellarg(dirname(vt_env('VORQ_SO'))) . ' -d vorq.base_dir=' . escapeshellarg($base) .
    ' -d vorq.log=' . escapeshellarg($base . 'log') . ' ' . escapeshellarg($script) . ' 2>&1', $out);
echo str_replace($dir, 'DIR', implode("\n", $out)), "\n", vt_verdicts(vt_log($base)), "\n";
?>
--EXPECT--
session save handler (callable form)                 blocked (rule 80030 blocked in system)
session save handler object, no shutdown function    blocked (rule 80030 blocked in system)
user stream closed at the end                        blocked (rule 80030 blocked in system)
stream filter closed at the end                      blocked (rule 80030 blocked in system)
default class loader               - | rule 80031 blocked in require
auto_prepend_file                  - | rule 80031 blocked in require
auto_append_file                   main | rule 80031 blocked in require
include_once twice                 bool(false) bool(false) | rule 80031 blocked in include_once, rule 80031 blocked in include_once
include of a Stringable            bool(false) | rule 80031 blocked in include
require_once of a good file twice  good ran int(1) bool(true) | none

Warning: dl(): vorq can't be loaded with dl(): load it with extension= in php.ini; it does nothing in DIR/dl.php on line 2
bool(true)
late
string(4) "late"
none
