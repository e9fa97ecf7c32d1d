--TEST--
vorq: a log file that can't be opened is tried again, at most once a second, and PHP's error log hears of it once
--FILE--
<?php
require __DIR__ . '/vorq_log_test.inc';
$base = vl_base();
$dir = vt_scratch();
$log = "$dir/later/log";  // its directory does not exist yet
// round(N) writes line N when the file can be opened. The script makes the
// directory between lines 2 and 3; line 3 comes right after line 2's failed
// try and is dropped, line 4 comes more than a second after it.
$script = vt_script("$dir/index.php", <<<PHP
\$t = hrtime(true);
round(1);
usleep(1100000);
round(2);
\$t2 = hrtime(true);
mkdir('$dir/later');
round(3);
echo (hrtime(true) - \$t2) < 900000000 ? "line 3 came within the second\n" : "line 3 came late\n";
usleep(1100000);
round(4);
round(5);
echo "done\n";
PHP);
$r = vl_run($base, $script, $log);
$out = str_replace("vorq: the log file named by vorq.log can't be opened", 'ERROR LINE', $r['out']);
echo "status {$r['rc']}\n$out\n";
$calls = vl_calls(vl_lines($log));
// Line 3 is left out only when it came within the second after line 2's try.
if (str_contains($out, 'line 3 came late')) $calls = str_replace('round(3) ', '', $calls);
echo "log: $calls\n";
?>
--EXPECTF--
status 0
ERROR LINE
line 3 came %s
done
log: round(4) round(5)
