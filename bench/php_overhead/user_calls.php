<?php
// A loop of user function calls, none of them watched: prints the
// nanoseconds per iteration. What the host adds here is the cost of its
// observer's begin handler (every call is one other operation).
function add_one(int $x): int { return $x + 1; }
$n = (int)($argv[1] ?? 1000000);
$t = hrtime(true);
$x = 0;
for ($i = 0; $i < $n; $i++) {
    $x = add_one($x);
}
printf("%.2f\n", (hrtime(true) - $t) / $n);
