--TEST--
vorq: a blocked call returns what its declared return type allows: false, else null, else the first empty scalar, else it throws an Error
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
$yaml = str_replace("preffix:\n", "preffix:\n  - k: [crc32, str_split, array_key_first, usleep, date_diff]\n",
    vt_yaml(vt_rule(80001, 'r:[dnke]\|')));   // blocks every call of these
$base = vt_base();
vt_install(vt_package($yaml), $base);
$dir = vt_scratch();
$script = vt_script("$dir/index.php", <<<'PHP'
$calls = [
    'system (string|false)'        => fn() => system('echo ran'),
    'max (mixed)'                  => fn() => max(1, 2),
    'array_key_first (int|string|null)' => fn() => array_key_first([5 => 1]),
    'usleep (void)'                => fn() => usleep(1),
    'str_repeat (string)'          => fn() => str_repeat('ab', 2),
    'strrev (string)'              => fn() => strrev('ab'),
    'crc32 (int)'                  => fn() => crc32('ab'),
    'round (float)'                => fn() => round(2.5),
    'str_split (array)'            => fn() => str_split('ab'),
    'date_diff (DateInterval)'     => fn() => date_diff(date_create('2020-01-01'), date_create('2020-01-02')),
];
foreach ($calls as $name => $call) {
    echo "$name: ";
    try {
        var_dump(@$call());
    } catch (Error $e) {
        echo get_class($e), ': ', $e->getMessage(), "\n";
    }
}
PHP);
$r = vt_run($base, $script);
echo $r['out'], "\n", vt_verdicts($r['log']), "\n";
?>
--EXPECT--
system (string|false): bool(false)
max (mixed): bool(false)
array_key_first (int|string|null): NULL
usleep (void): NULL
str_repeat (string): string(0) ""
strrev (string): string(0) ""
crc32 (int): int(0)
round (float): float(0)
str_split (array): array(0) {
}
date_diff (DateInterval): Error: date_diff(): blocked by rule 80001 (rule 80001)
rule 80001 blocked in system, rule 80001 blocked in max, rule 80001 blocked in array_key_first, rule 80001 blocked in usleep, rule 80001 blocked in str_repeat, rule 80001 blocked in strrev, rule 80001 blocked in crc32, rule 80001 blocked in round, rule 80001 blocked in str_split, rule 80001 blocked in date_diff
