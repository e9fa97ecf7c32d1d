--TEST--
vorq: watched calls, includes and eval are blocked as their rules say; other calls count as operations
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
$pkg = vt_package(vt_yaml(
    vt_rule(80001, 'r:e\|i\|') .                              // a command right after an include
    vt_rule(80002, 'r:e\|e\|') .                              // a second command in the queue
    vt_rule(80003, 'c:i', ['check_buf' => "'r:evil'"]) .      // including a file named evil
    vt_rule(80004, 'c:v', ['check_buf' => "'r:blockme'"])     // eval'd code that says blockme
));
$base = vt_base();
vt_install($pkg, $base);
$dir = vt_scratch();
vt_script("$dir/inc.php", 'echo "included\n";');
vt_script("$dir/evil.php", 'echo "evil ran\n";');

$cases = [
    'command after include' => "include __DIR__ . '/inc.php';\nvar_dump(system('echo one'));",
    'command alone'         => "var_dump(system('echo one'));",
    // The same letter twice with nothing between is one entry (repeat limit 1) ...
    'two commands in a row' => "system('echo one'); var_dump(system('echo two'));",
    // ... and an internal or a user function call between makes it two.
    'internal call between' => "system('echo one'); strtoupper('x'); var_dump(system('echo two'));",
    'user call between'     => "function f() {}\nsystem('echo one'); f(); var_dump(system('echo two'));",
    'blocked include'       => "var_dump(include __DIR__ . '/evil.php'); echo \"went on\\n\";",
    'blocked include_once'  => "var_dump(include_once __DIR__ . '/evil.php'); echo \"went on\\n\";",
    'blocked require'       => "require __DIR__ . '/evil.php'; echo \"went on\\n\";",
    'blocked eval'          => "try { eval('echo \"blockme\";'); } catch (ParseError \$e) { echo get_class(\$e), ': ', \$e->getMessage(), \"\\n\"; }",
    'allowed eval'          => "var_dump(eval('return 40 + 2;'));",
    // A missing file is PHP's own failure; a callback call is a call.
    'missing include'       => "var_dump(@include __DIR__ . '/missing.php'); echo \"went on\\n\";",
    'via call_user_func'    => "include __DIR__ . '/inc.php';\nvar_dump(call_user_func('system', 'echo one'));",
];
$n = 0;
foreach ($cases as $name => $code) {
    $script = vt_script("$dir/case" . ++$n . ".php", $code);
    $r = vt_run($base, $script);
    $out = str_replace([$dir, $base], ['DIR', 'BASE/'], $r['out']);
    echo "== $name (status {$r['rc']}): ", vt_verdicts($r['log']), "\n", $out, "\n";
}
?>
--EXPECTF--
== command after include (status 0): rule 80001 blocked in system
included

Warning: system(): blocked by rule 80001 (rule 80001) in DIR/case1.php on line 3
bool(false)
== command alone (status 0): none
one
string(3) "one"
== two commands in a row (status 0): none
one
two
string(3) "two"
== internal call between (status 0): rule 80002 blocked in system
one

Warning: system(): blocked by rule 80002 (rule 80002) in DIR/case4.php on line 2
bool(false)
== user call between (status 0): rule 80002 blocked in system
one

Warning: system(): blocked by rule 80002 (rule 80002) in DIR/case5.php on line 3
bool(false)
== blocked include (status 0): rule 80003 blocked in include

Warning: include(): blocked by rule 80003 (rule 80003) in DIR/case6.php on line 2

Warning: include(): Failed opening 'DIR/evil.php' for inclusion (include_path='%s') in DIR/case6.php on line 2
bool(false)
went on
== blocked include_once (status 0): rule 80003 blocked in include_once

Warning: include_once(): blocked by rule 80003 (rule 80003) in DIR/case7.php on line 2

Warning: include_once(): Failed opening 'DIR/evil.php' for inclusion (include_path='%s') in DIR/case7.php on line 2
bool(false)
went on
== blocked require (status 255): rule 80003 blocked in require

Warning: require(): blocked by rule 80003 (rule 80003) in DIR/case8.php on line 2

Fatal error: Uncaught Error: Failed opening required 'DIR/evil.php' (include_path='%s') in DIR/case8.php:2
Stack trace:
#0 {main}
  thrown in DIR/case8.php on line 2
== blocked eval (status 0): rule 80004 blocked in eval

Warning: eval(): blocked by rule 80004 (rule 80004) in DIR/case9.php on line 2
ParseError: eval(): blocked by rule 80004
== allowed eval (status 0): none
int(42)
== missing include (status 0): none
bool(false)
went on
== via call_user_func (status 0): rule 80001 blocked in system
included

Warning: system(): blocked by rule 80001 (rule 80001) in DIR/case12.php on line 3
bool(false)
