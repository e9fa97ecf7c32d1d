--TEST--
vorq: actions by verdict and mode: block, call through with a line, internal recognizer only logs, monitor never blocks, log_all
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
$pkg = vt_package(vt_yaml(
    vt_rule(80030, 'r:e\|') .                                            // blocking (identifier range)
    vt_rule(1031, 'c:d', ['check_buf' => "'r:^rev'", 'action' => 'LOG']) . // reports, does not block
    vt_rule(120001, 'c:f', ['action' => 'BLOCK'])                        // internal recognizer
));
$base = vt_base();
vt_install($pkg, $base);
$dir = vt_scratch();
$script = vt_script("$dir/index.php", <<<'PHP'
var_dump(system('echo ran'));
var_dump(strrev('rev it'));
var_dump(strlen(file_get_contents(__FILE__)) > 0);
var_dump(base64_decode('aGk='));
PHP);

foreach ([['vorq.mode' => 'enforce'], ['vorq.mode' => 'monitor'], ['vorq.log_all' => '1']] as $ini) {
    $r = vt_run($base, $script, $ini);
    echo "== ", key($ini), '=', current($ini), "\n", str_replace($dir, 'DIR', $r['out']), "\n";
    foreach ($r['log'] as $l)
        printf("%s rule %d by %s, block_mode %d: %s\n", $l['function'], $l['rule_id'], $l['recognizer'],
               $l['block_mode'], $l['action']);
}
?>
--EXPECT--
== vorq.mode=enforce

Warning: system(): blocked by rule 80030 (rule 80030) in DIR/index.php on line 2
bool(false)
string(6) "ti ver"
bool(true)
string(2) "hi"
system rule 80030 by Common recognizer, block_mode 1: blocked
strrev rule 1031 by Common recognizer, block_mode 0: logged
file_get_contents rule 120001 by Internal recognizer, block_mode 1: logged
== vorq.mode=monitor
ran
string(3) "ran"
string(6) "ti ver"
bool(true)
string(2) "hi"
system rule 80030 by Common recognizer, block_mode 1: would_block
strrev rule 1031 by Common recognizer, block_mode 0: logged
file_get_contents rule 120001 by Internal recognizer, block_mode 1: logged
== vorq.log_all=1

Warning: system(): blocked by rule 80030 (rule 80030) in DIR/index.php on line 2
bool(false)
string(6) "ti ver"
bool(true)
string(2) "hi"
(request start) rule 0 by Log recognizer, block_mode 0: logged
system rule 80030 by Common recognizer, block_mode 1: blocked
strrev rule 1031 by Common recognizer, block_mode 0: logged
file_get_contents rule 120001 by Internal recognizer, block_mode 1: logged
base64_decode rule 0 by Log recognizer, block_mode 0: logged
