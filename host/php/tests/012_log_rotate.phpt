--TEST--
vorq: a log file renamed, removed or replaced under a running process is opened again within a second; no line is lost
--FILE--
<?php
require __DIR__ . '/vorq_log_test.inc';
$base = vl_base();
$dir = vt_scratch();
$log = "$dir/log";
// round(N) writes line N. The script rotates its own log as logrotate
// would (rename, then a new file), removes it, and at last plants a link
// in its place; the line after each step comes more than a second later,
// when the path has been looked at again.
$script = vt_script("$dir/index.php", <<<PHP
round(1);
rename('$log', '$log.1');
round(2);                       // still to log.1 (unless a second has passed)
usleep(1100000);
round(3);                       // a new log
round(4);
copy('$log', '$log.removed');
unlink('$log');
usleep(1100000);
round(5);                       // created again
rename('$log', '$log.2');
symlink('$dir/target', '$log');
usleep(1100000);
round(6);                       // the link is refused: still to log.2
round(7);
PHP);
$r = vl_run($base, $script, $log);
echo "status {$r['rc']}, output: ", str_replace("vorq: the log file named by vorq.log can't be opened", 'ERROR LINE', $r['out']), "\n";
$first = vl_calls(vl_lines("$dir/log.1"));
$second = vl_calls(vl_lines("$dir/log.removed"));
echo "log.1: ", explode(' ', $first)[0], "\n";
echo "log.1, then the new log: $first $second\n";
echo "the new log: ", str_replace('round(2) ', '', $second), "\n";
echo "log.2: ", vl_calls(vl_lines("$dir/log.2")), "\n";
echo "target: ", file_exists("$dir/target") ? 'CREATED' : 'not created', "\n";
?>
--EXPECT--
status 0, output: ERROR LINE
log.1: round(1)
log.1, then the new log: round(1) round(2) round(3) round(4)
the new log: round(3) round(4)
log.2: round(5) round(6) round(7)
target: not created
