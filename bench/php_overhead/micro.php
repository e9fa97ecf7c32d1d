<?php
// A loop of one cheap watched call: prints the nanoseconds per iteration.
$n = (int)($argv[1] ?? 200000);
$t = hrtime(true);
for ($i = 0; $i < $n; $i++) {
    strrev('abc');
}
printf("%.2f\n", (hrtime(true) - $t) / $n);
