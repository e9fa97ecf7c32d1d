--TEST--
vorq: every call that adds no letter counts against the repeat limit: user calls, unwatched internal calls and callbacks, but not the watched calls themselves
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
$dir = vt_scratch();
// 80030 fires when the queue starts with two strrev() letters: the second
// strrev() is a new entry only when 2 (vorq.repeat_limit) or more other
// calls came after the first.
$pkg = vt_package(vt_yaml(vt_rule(80030, 's:d|d|')));
$base = vt_base();
vt_install($pkg, $base);
$cases = [
    '',                                  // no call in between
    'u();',                              // one: below the limit
    'u(); u();',                         // two user calls
    'str_pad("a", 2); u();',             // an internal call counts too
    'w();',                              // a call that makes one more
    'array_map("u", [1]);',              // an internal call and its callback
    'strrev("x"); u();',                 // the watched call is no other call
    'strrev("x"); u(); u();',            // two after the repeated letter
];
foreach ($cases as $i => $between) {
    $script = vt_script("$dir/s$i.php",
        "function u() { return 1; }\nfunction w() { return u(); }\nstrrev('a');\n$between\nstrrev('b');");
    $r = vt_run($base, $script, ['vorq.repeat_limit' => 2, 'vorq.mode' => 'monitor']);
    printf("%-26s %s%s\n", $between === '' ? '(none)' : $between, vt_verdicts($r['log']), $r['out'] === '' ? '' : " / $r[out]");
}
?>
--EXPECT--
(none)                     none
u();                       none
u(); u();                  rule 80030 would_block in strrev
str_pad("a", 2); u();      rule 80030 would_block in strrev
w();                       rule 80030 would_block in strrev
array_map("u", [1]);       rule 80030 would_block in strrev
strrev("x"); u();          none
strrev("x"); u(); u();     rule 80030 would_block in strrev
