--TEST--
vorq: a parameter longer than the library's table is judged normalised, and by its head and tail when still too long; shorter ones byte for byte
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
$yaml = str_replace(
    ["  - e: [system, exec, shell_exec, passthru]\n", "  - d: [strrev, base64_decode, str_repeat]\n"],
    ["  - e: [system, exec, shell_exec, passthru, proc_open]\n", "  - d: [base64_decode, str_repeat]\n  - k: [strrev]\n"],
    vt_yaml(
        vt_rule(80001, 'c:e', ['check_buf' => "'r:pwned'"]) .        // a command that says pwned
        vt_rule(80002, 'c:f', ['check_buf' => "'r:etc/passwd'"]) .   // a file call that names /etc/passwd
        vt_rule(1003, 'c:k', ['action' => 'LOG'])));                 // shows what was judged
$base = vt_base();
vt_install(vt_package($yaml), $base);
$dir = vt_scratch();

$cases = [
    // 1100 blanks on each side: the command after them is past the table.
    'system, padded with spaces' => 'var_dump(system(str_repeat(" ", 1100) . "echo pwned" . str_repeat(" ", 1100)));',
    'system, padded with mixed blanks' => 'var_dump(system("echo " . str_repeat("a \t\n\r\v\f", 300) . " pwned"));',
    // Still longer than the table once normalised: its last bytes are judged.
    'system, long text before the word' => 'var_dump(system("echo " . str_repeat("x", 3000) . " pwned"));',
    'proc_open, padded array element' =>
        'var_dump(proc_open(["sh", "-c", str_repeat(" ", 1100) . "echo pwned"], [1 => ["pipe", "w"]], $pipes));',
    // Blank elements before the last one collapse: the tail reaches back past them.
    'proc_open, long array with blank elements before the last' =>
        'var_dump(proc_open(["sh", "-c", "echo " . str_repeat("x", 2000), ...array_fill(0, 3000, " "), "pwned"], [], $p));',
    'file_get_contents, /./ padding' => 'var_dump(file_get_contents("/" . str_repeat("./", 600) . "etc/passwd"));',
    'file_get_contents, ./ padding at the start' => 'chdir("/"); var_dump(file_get_contents(str_repeat("./", 600) . "etc/passwd"));',
    'file_get_contents, // padding' => 'var_dump(file_get_contents(str_repeat("/", 1100) . "etc/passwd"));',
    // The function gets the original value; a short one is judged as it is.
    'strrev, long and short' =>
        'var_dump(strlen(strrev(str_repeat(" ", 1100) . "ab"))); strrev("a  b//c/./d"); strrev(str_repeat(" ", 1024));',
];
$n = 0;
foreach ($cases as $name => $code) {
    $script = vt_script("$dir/case" . ++$n . ".php", $code);
    $r = vt_run($base, $script);
    $out = preg_replace('/(.)\1{40,}/', '$1 x many', $r['out']);
    echo "== $name (status {$r['rc']})\n", str_replace($dir, 'DIR', $out), "\n";
    foreach ($r['log'] as $l) {
        if ($l['event'] !== 'verdict') continue;
        $params = array_map(fn($p) => strlen($p) > 40 ? substr($p, 0, 12) . '...(' . strlen($p) . ')' : $p, $l['params']);
        echo "rule {$l['rule_id']} {$l['action']} in {$l['function']}: ", json_encode($params, JSON_UNESCAPED_SLASHES), "\n";
    }
}
?>
--EXPECTF--
== system, padded with spaces (status 0)

Warning: system(): blocked by rule 80001 (rule 80001) in DIR/case1.php on line 2
bool(false)
rule 80001 blocked in system: [" echo pwned "]
== system, padded with mixed blanks (status 0)

Warning: system(): blocked by rule 80001 (rule 80001) in DIR/case2.php on line 2
bool(false)
rule 80001 blocked in system: ["echo a a a a...(256)"]
== system, long text before the word (status 0)

Warning: system(): blocked by rule 80001 (rule 80001) in DIR/case3.php on line 2
bool(false)
rule 80001 blocked in system: ["echo xxxxxxx...(256)"]
== proc_open, padded array element (status 0)

Warning: proc_open(): blocked by rule 80001 (rule 80001) in DIR/case4.php on line 2
bool(false)
rule 80001 blocked in proc_open: ["sh -c echo pwned","",""]
== proc_open, long array with blank elements before the last (status 0)

Warning: proc_open(): blocked by rule 80001 (rule 80001) in DIR/case5.php on line 2
bool(false)
rule 80001 blocked in proc_open: ["sh -c echo x...(256)","",""]
== file_get_contents, /./ padding (status 0)

Warning: file_get_contents(): blocked by rule 80002 (rule 80002) in DIR/case6.php on line 2
bool(false)
rule 80002 blocked in file_get_contents: ["/etc/passwd"]
== file_get_contents, ./ padding at the start (status 0)

Warning: file_get_contents(): blocked by rule 80002 (rule 80002) in DIR/case7.php on line 2
bool(false)
rule 80002 blocked in file_get_contents: ["./etc/passwd"]
== file_get_contents, // padding (status 0)

Warning: file_get_contents(): blocked by rule 80002 (rule 80002) in DIR/case8.php on line 2
bool(false)
rule 80002 blocked in file_get_contents: ["/etc/passwd"]
== strrev, long and short (status 0)
int(1102)
rule 1003 logged in strrev: [" ab"]
rule 1003 logged in strrev: ["a  b//c/./d"]
rule 1003 logged in strrev: ["            ...(256)"]
