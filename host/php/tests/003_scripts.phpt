--TEST--
vorq: a script of the exclude list is never checked, a per-script rule applies to its script only, a false-positive entry suppresses its rule
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
$dir = vt_scratch();
$fp = <<<'Y'
fp_rules:
  - fp_rule:
      fp_id: 1
      filename: /fp/upgrade.php
      detection: 'e\|'
      check_right: e|f|
      check_wrong: f|e|

Y;
// Every command is blocked by 80010, but not in the scripts of the exclude
// list, and not where the false-positive entry matches the queue.
$pkg = vt_package(vt_yaml(vt_rule(80010, 'r:e\|'), $fp), ['exclude_files_list' => "/trusted/tool.php\n"]);
$base = vt_base();
vt_install($pkg, $base);

// Reading a file is blocked by 80020 in special.php alone: its rule lives in
// the per-script files that "make-storage mksbins" builds.
$special = "$dir/site/special.php";
$sp = vt_scratch();
file_put_contents("$sp/rules.yaml", vt_yaml(vt_rule(80020, 'c:f', ['script' => "'$special'"])));
vt_make_storage($sp, 'mksbins', 'rules.yaml');
mkdir($base . 'phpzelta.compiled.rules');
foreach (glob("$sp/autorules.*") as $f) copy($f, $base . 'phpzelta.compiled.rules/' . basename($f));

$cmd = "var_dump(system('echo ran'));";
$read = "var_dump(strlen(file_get_contents(__FILE__)) > 0);";
$cases = [
    ['site/index.php', $cmd],            // checked: blocked
    ['trusted/tool.php', $cmd],          // never checked
    ['other/trusted/tool.php', $cmd],    // matched by the end of its path
    ['trusted/tool2.php', $cmd],         // another name: checked
    ['fp/upgrade.php', $cmd],            // the false-positive entry's script: not reported
    ['fp/other.php', $cmd],              // the entry is for upgrade.php only
    ['site/special.php', $read],         // its own rule fires
    ['site/plain.php', $read],           // no rule of its own
];
foreach ($cases as [$name, $code]) {
    $script = vt_script("$dir/$name", $code);
    $r = vt_run($base, $script);
    $ran = preg_match('/^(string\(3\) "ran"|bool\(true\))$/m', $r['out']) === 1;
    printf("%-24s %s (%s)\n", $name, $ran ? 'ran' : 'blocked', vt_verdicts($r['log']));
}
?>
--EXPECT--
site/index.php           blocked (rule 80010 blocked in system)
trusted/tool.php         ran (none)
other/trusted/tool.php   ran (none)
trusted/tool2.php        blocked (rule 80010 blocked in system)
fp/upgrade.php           ran (none)
fp/other.php             blocked (rule 80010 blocked in system)
site/special.php         blocked (rule 80020 blocked in file_get_contents)
site/plain.php           ran (none)
