--TEST--
vorq: the storage file and its image both load; the image needs no lock file
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
$pkg = vt_package(vt_yaml(vt_rule(80001, 'r:e\|i\|')));

// Each row: where the storage goes, whether its image is made, whether the
// lock file stays; then what the run must show.
$rows = [
    ['B', false, true],   // storage file at the base directory
    ['A', false, true],   // storage file in the versioned subdirectory
    ['B', true, false],   // image beside it: mapped without the lock
    ['A', true, false],
    ['B', false, false],  // storage file without the lock: can't be restored
];
foreach ($rows as [$loc, $image, $lock]) {
    $base = vt_base();
    $dir = vt_scratch();
    vt_script("$dir/inc.php", '');
    $script = vt_script("$dir/index.php", "include __DIR__ . '/inc.php';\nvar_dump(system('echo ran'));");
    vt_install($pkg, $base, $loc, $image);
    if (!$lock) unlink($base . '.vorq-lock');
    $r = vt_run($base, $script);
    $ran = strpos($r['out'], 'string(3) "ran"') !== false;
    $events = array_map(fn($l) => $l['event'] ?? '?', $r['log']);
    printf("%s%s%s: %s; log: %s\n", $loc, $image ? '+image' : '', $lock ? '' : ' no lock',
           $ran ? 'ran' : 'blocked', implode(' ', $events));
}
?>
--EXPECT--
B: blocked; log: verdict
A: blocked; log: verdict
B+image no lock: blocked; log: verdict
A+image no lock: blocked; log: verdict
B no lock: ran; log: unprotected
