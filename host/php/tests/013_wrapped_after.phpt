--TEST--
vorq: a function that another extension wrapped after vorq is still ours: every call judged once, also what the other wrapper answers itself and calls after a fiber switch inside it
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
/* wrap_ext (tests/wrap_ext) wraps system() and array_map() at its module
 * start; "wrap:" commands it answers itself. With log_all every judged call
 * writes one verdict line, so the lines count the judgements. */
$pkg = vt_package(str_replace("preffix:\n", "preffix:\n  - a: [array_map]\n",
    vt_yaml(vt_rule(80130, 'c:e', ['check_buf' => "'r:evil'"]))));
$base = vt_base();
vt_install($pkg, $base);
$dir = vt_scratch();
$wrap = vt_env('VORQ_WRAP_EXT_SO');

$cases = [
    'blocked command'      => "var_dump(system('echo evil'));",
    'answered by wrap_ext' => "var_dump(system('wrap: evil'));",
    'allowed command'      => "var_dump(system('echo fine'));",
    // A fiber suspended inside the wrapped array_map and resumed after the
    // outer call returned: the calls after it are still judged.
    'fiber inside wrapper' => <<<'PHP'
$fiber = null;
array_map(function () use (&$fiber) {
    $fiber = new Fiber(function () { array_map(fn() => Fiber::suspend(), [1]); });
    $fiber->start();
}, [1]);
$fiber->resume();
$r = system('echo evil');
var_dump($r);
PHP,
];
$n = 0;
foreach (['after vorq' => true, 'before vorq' => false] as $order => $after) foreach ($cases as $name => $code) {
    $script = vt_script("$dir/case" . ++$n . ".php", $code . "\necho 'wrap_ext ran ', wrap_ext_calls(), \"\\n\";");
    if ($after) {
        $r = vt_run($base, $script, ['extension' => $wrap, 'vorq.log_all' => '1']);
    } else {
        /* The other order: wrap_ext's handlers are what vorq wraps. */
        @unlink($base . 'log');
        exec(escapeshellarg(vt_env('TEST_PHP_EXECUTABLE')) . ' -n -d display_errors=stdout -d error_reporting=-1' .
             ' -d html_errors=0 -d extension=' .
             escapeshellarg($wrap) . ' -d extension=' . escapeshellarg(vt_env('VORQ_SO')) .
             ' -d vorq.base_dir=' . escapeshellarg($base) . ' -d vorq.log=' . escapeshellarg($base . 'log') .
             ' -d vorq.log_all=1 ' . escapeshellarg($script) . ' 2>&1', $out);
        $r = ['out' => implode("\n", $out), 'log' => vt_log($base)];
        $out = [];
    }
    $v = str_replace('rule 0 logged in (request start), ', '', vt_verdicts($r['log']));
    echo "== $name, wrap_ext $order: $v\n", str_replace($dir, 'DIR', $r['out']), "\n";
}
?>
--EXPECT--
== blocked command, wrap_ext after vorq: rule 80130 blocked in system

Warning: system(): blocked by rule 80130 (rule 80130) in DIR/case1.php on line 2
bool(false)
wrap_ext ran 0
== answered by wrap_ext, wrap_ext after vorq: rule 80130 blocked in system

Warning: system(): blocked by rule 80130 (rule 80130) in DIR/case2.php on line 2
bool(false)
wrap_ext ran 0
== allowed command, wrap_ext after vorq: rule 0 logged in system
fine
string(4) "fine"
wrap_ext ran 1
== fiber inside wrapper, wrap_ext after vorq: rule 0 logged in array_map, rule 0 logged in array_map, rule 80130 blocked in system

Warning: system(): blocked by rule 80130 (rule 80130) in DIR/case4.php on line 8
bool(false)
wrap_ext ran 2
== blocked command, wrap_ext before vorq: rule 80130 blocked in system

Warning: system(): blocked by rule 80130 (rule 80130) in DIR/case5.php on line 2
bool(false)
wrap_ext ran 0
== answered by wrap_ext, wrap_ext before vorq: rule 80130 blocked in system

Warning: system(): blocked by rule 80130 (rule 80130) in DIR/case6.php on line 2
bool(false)
wrap_ext ran 0
== allowed command, wrap_ext before vorq: rule 0 logged in system
fine
string(4) "fine"
wrap_ext ran 1
== fiber inside wrapper, wrap_ext before vorq: rule 0 logged in array_map, rule 0 logged in array_map, rule 80130 blocked in system

Warning: system(): blocked by rule 80130 (rule 80130) in DIR/case8.php on line 8
bool(false)
wrap_ext ran 2
