--TEST--
vorq: a rules whitelist entry lets its script run the rules it names; the application's whitelist replaces the default one
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
$dir = vt_scratch();

/* A version-4 whitelist file: script name -> rule identifiers. */
function wl_file(array $entries): string {
    $f = pack('V', 4);
    foreach ($entries as $name => $ids) $f .= pack('v', strlen($name) + 1) . $name . "\0" . pack('C', count($ids)) . pack('V*', ...$ids);
    return $f;
}

// 80010 blocks every command, 80011 every read; 80012 would block a command
// too, but comes after 80010 in the walk.
$pkg = vt_package(vt_yaml(vt_rule(80010, 'r:e\|') . vt_rule(80011, 'c:f') . vt_rule(80012, 'c:e')));
$base = vt_base();
vt_install($pkg, $base);

$cmd = "var_dump(system('echo ran'));";
$read = "var_dump(strlen(file_get_contents(__FILE__)) > 0);";
$allowed = vt_script("$dir/www/allowed.php", $cmd);
$both = vt_script("$dir/www/both.php", $cmd);
$reader = vt_script("$dir/www/reader.php", $read);
$other = vt_script("$dir/www/other.php", $cmd);
file_put_contents($base . 'rules_whitelist', wl_file([
    $allowed => [80010],          // 80012 still catches the command
    $both => [80010, 80012],      // nothing left to catch it
    $reader => [80010],           // not the rule its read meets
]));
mkdir($base . 'applications');
file_put_contents($base . 'applications/shop_rules_whitelist', wl_file([$other => [80010, 80012]]));

$cases = [
    ['allowed.php', $allowed, []],
    ['both.php', $both, []],
    ['reader.php', $reader, []],
    ['other.php', $other, []],
    ['other.php as shop', $other, ['vorq.app_name' => 'shop']],
    ['both.php as shop', $both, ['vorq.app_name' => 'shop']],
];
foreach ($cases as [$label, $script, $ini]) {
    $r = vt_run($base, $script, $ini);
    $ran = preg_match('/^(string\(3\) "ran"|bool\(true\))$/m', $r['out']) === 1;
    printf("%-20s %s (%s)\n", $label, $ran ? 'ran' : 'blocked', vt_verdicts($r['log']));
}
?>
--EXPECT--
allowed.php          blocked (rule 80012 blocked in system)
both.php             ran (none)
reader.php           blocked (rule 80011 blocked in file_get_contents)
other.php            blocked (rule 80010 blocked in system)
other.php as shop    ran (none)
both.php as shop     blocked (rule 80010 blocked in system)
