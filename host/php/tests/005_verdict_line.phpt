--TEST--
vorq: every log line is one JSON object; parameters converted, skipped, counted and cut as documented
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
$pkg = vt_package(vt_yaml(vt_rule(1040, 'c:n', ['action' => 'LOG']) . vt_rule(1041, 'c:d', ['action' => 'LOG'])));
$base = vt_base();
vt_install($pkg, $base);
$dir = vt_scratch();
$script = vt_script("$dir/a \"quoted\" name.php", <<<'PHP'
round(2.5, 0);
max(true, false, 7);
max([1, 2], 3);                      // an array: its elements' texts
max(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
strrev("nul\0 quote\" backslash\\ newline\n tab\t high\xff end");
strrev(str_repeat('x', 5000));
PHP);
$r = vt_run($base, $script, [], ['HTTP_HOST' => 'cli.example', 'HTTP_OTHER' => 'x']);
echo $r['out'], "\n";
$lines = file($base . 'log');
foreach ($lines as $i => $text) {
    $l = json_decode($text, true, 512, JSON_THROW_ON_ERROR);
    $keys = implode(',', array_keys($l));
    if ($i === 0) echo "keys: $keys\n";
    $params = array_map(fn($p) => strlen($p) > 100 ? substr($p, 0, 3) . '...(' . strlen($p) . ')' : $p, $l['params']);
    printf("%s %d: %d params, %s\n", $l['function'], $l['rule_id'], $l['param_count'], json_encode($params));
    if ($l['pid'] !== (int)$l['pid'] || !preg_match('/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/', $l['time'])) echo "bad time or pid\n";
    // The CLI's request variables are its environment, reduced to the kept names.
    if (!in_array('HTTP_HOST=cli.example', $l['request']) || preg_grep('/^HTTP_OTHER=/', $l['request'])) echo "request: ", json_encode($l['request']), "\n";
    if ($l['script'] !== "$dir/a \"quoted\" name.php") echo "script: {$l['script']}\n";
    if ($text[strlen($text) - 1] !== "\n" || substr_count($text, "\n") !== 1) echo "not one line\n";
}
?>
--EXPECT--
keys: time,pid,event,script,function,rule_id,description,recognizer,block_mode,action,param_count,params,request,queue_len,table_lengths,queue,table_params
round 1040: 2 params, ["2.5","0"]
max 1040: 3 params, ["1","","7"]
max 1040: 2 params, ["1 2","3"]
max 1040: 10 params, ["1","2","3"]
strrev 1041: 1 params, ["nul\u0000 quote\" backslash\\ newline\n tab\t high\u00ff end"]
str_repeat 1041: 2 params, ["x","5000"]
strrev 1041: 1 params, ["xxx...(256)"]
