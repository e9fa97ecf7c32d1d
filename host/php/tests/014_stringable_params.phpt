--TEST--
vorq: Stringable objects and arrays are judged as the function uses them; a converted argument is what the function gets
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
$yaml = str_replace(
    ["  - e: [system, exec, shell_exec, passthru]\n", "preffix:\n"],
    ["  - e: [system, exec, shell_exec, passthru, popen, proc_open, pcntl_exec]\n", "preffix:\n  - j: [json_encode, array_map]\n"],
    vt_yaml(
        vt_rule(80001, 'c:e', ['check_buf' => "'r:pwned'"]) .     // a command that says pwned
        vt_rule(80002, 'c:f', ['check_buf' => "'r:passwd'"]) .    // a file call that names passwd
        vt_rule(1003, 'c:j', ['action' => 'LOG'])));              // shows what was judged
$base = vt_base();
vt_install(vt_package($yaml), $base);
$dir = vt_scratch();

// Answers its list in turn (the last one from then on) and counts the calls.
$prelude = <<<'PHP'
class Text {
    public int $calls = 0;
    function __construct(public array $answers) {}
    function __toString(): string { return $this->answers[min($this->calls++, count($this->answers) - 1)]; }
    function twice(int $v): int { return 2 * $v; }
}
class Boom {
    public int $calls = 0;
    function __toString(): string { $this->calls++; throw new RuntimeException('boom'); }
}
function out($p, $pipes = null) {
    var_dump($p === false ? false : stream_get_contents($pipes ? $pipes[1] : $p));
}
PHP;
$cases = [
    'system(Stringable)' => '$t = new Text(["echo pwned"]); var_dump(system($t)); echo "calls $t->calls\n";',
    // The function runs the answer that was judged, not a second one.
    'system(two-faced Stringable)' => '$t = new Text(["echo harmless", "echo pwned"]); var_dump(system($t)); echo "calls $t->calls\n";',
    'popen(SplFileInfo)' => 'out(popen(new SplFileInfo("echo pwned"), "r"));',
    'fopen(SplFileInfo)' => 'var_dump(is_resource(fopen(new SplFileInfo("/etc/passwd"), "r")));',
    'proc_open(array)' => 'out(proc_open(["sh", "-c", "echo pwned"], [1 => ["pipe", "w"]], $pipes), $pipes);',
    'proc_open(array, two-faced element)' =>
        '$t = new Text(["echo harmless", "echo pwned"]); out(proc_open(["sh", "-c", $t], [1 => ["pipe", "w"]], $pipes), $pipes); echo "calls $t->calls\n";',
    'pcntl_exec(path, array)' => 'var_dump(pcntl_exec("/bin/sh", ["-c", "echo pwned"]));',
    // A mixed parameter: judged as text, the object left to the function.
    'file_put_contents(file, Stringable)' =>
        'var_dump(file_put_contents(__DIR__ . "/written", new Text(["root:x:0:0 passwd"]))); var_dump(file_exists(__DIR__ . "/written"));',
    'json_encode(Stringable)' => 'echo json_encode(new Text(["as text"])), "\n";',
    // A callable's object is no text and stays an object.
    'array_map([Stringable, method], array)' =>
        '$t = new Text(["x"]); echo implode(",", array_map([$t, "twice"], [1, 2])), "\n"; echo "calls $t->calls\n";',
    '__toString throws' =>
        '$b = new Boom; try { system($b); } catch (RuntimeException $e) { echo "caught ", $e->getMessage(), "\n"; } echo "calls $b->calls\n";',
];
$n = 0;
foreach ($cases as $name => $code) {
    $script = vt_script("$dir/case" . ++$n . ".php", "$prelude\n$code");
    $r = vt_run($base, $script);
    echo "== $name (status {$r['rc']})\n", str_replace($dir, 'DIR', $r['out']), "\n";
    foreach ($r['log'] as $l)
        if ($l['event'] === 'verdict') echo "rule {$l['rule_id']} {$l['action']} in {$l['function']}: ", str_replace($dir, "DIR", json_encode($l['params'], JSON_UNESCAPED_SLASHES)), "\n";
}
// PHP refuses an object for a string parameter under strict types: no
// __toString is run for it.
$script = vt_script("$dir/strict.php", "declare(strict_types=1);\n$prelude\n" .
    '$t = new Text(["echo pwned"]); try { system($t); } catch (TypeError $e) { echo get_class($e), "\n"; } echo "calls $t->calls\n";');
$r = vt_run($base, $script);
echo "== strict types (status {$r['rc']})\n", $r['out'], "\n", vt_verdicts($r['log']), "\n";
?>
--EXPECTF--
== system(Stringable) (status 0)

Warning: system(): blocked by rule 80001 (rule 80001) in DIR/case1.php on line %d
bool(false)
calls 1
rule 80001 blocked in system: ["echo pwned"]
== system(two-faced Stringable) (status 0)
harmless
string(8) "harmless"
calls 1
== popen(SplFileInfo) (status 0)

Warning: popen(): blocked by rule 80001 (rule 80001) in DIR/case3.php on line %d
bool(false)
rule 80001 blocked in popen: ["echo pwned","r"]
== fopen(SplFileInfo) (status 0)

Warning: fopen(): blocked by rule 80002 (rule 80002) in DIR/case4.php on line %d
bool(false)
rule 80002 blocked in fopen: ["/etc/passwd","r"]
== proc_open(array) (status 0)

Warning: proc_open(): blocked by rule 80001 (rule 80001) in DIR/case5.php on line %d
bool(false)
rule 80001 blocked in proc_open: ["sh -c echo pwned","",""]
== proc_open(array, two-faced element) (status 0)
string(9) "harmless
"
calls 1
== pcntl_exec(path, array) (status 0)

Warning: pcntl_exec(): blocked by rule 80001 (rule 80001) in DIR/case7.php on line %d
bool(false)
rule 80001 blocked in pcntl_exec: ["/bin/sh","-c echo pwned"]
== file_put_contents(file, Stringable) (status 0)

Warning: file_put_contents(): blocked by rule 80002 (rule 80002) in DIR/case8.php on line %d
bool(false)
bool(false)
rule 80002 blocked in file_put_contents: ["DIR/written","root:x:0:0 passwd"]
== json_encode(Stringable) (status 0)
{"calls":1,"answers":["as text"]}
rule 1003 logged in json_encode: ["as text"]
== array_map([Stringable, method], array) (status 0)
2,4
calls 0
rule 1003 logged in array_map: ["twice","1 2"]
== __toString throws (status 0)
caught boom
calls 1
== strict types (status 0)
TypeError
calls 0
none
