<?php
// A loop of includes of 20 small files (include, so that every one is
// compiled again: with OPcache on, from the cache): prints the nanoseconds
// per include. The files are made beside this script's scratch copy by
// per_call.sh.
$n = (int)($argv[1] ?? 100000);
$dir = $argv[2];
$files = [];
for ($f = 0; $f < 20; $f++) $files[] = "$dir/inc$f.php";
$t = hrtime(true);
$x = 0;
for ($i = 0; $i < $n; $i++) {
    $x += include $files[$i % 20];
}
printf("%.2f\n", (hrtime(true) - $t) / $n);
