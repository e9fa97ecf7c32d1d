--TEST--
vorq: the log file is opened without following a link or waiting for a FIFO, and only a regular file is kept
--FILE--
<?php
require __DIR__ . '/vorq_log_test.inc';
$base = vl_base();
$dir = vt_scratch();
$script = vt_script("$dir/index.php", 'echo round(1.5), max(1, 2), "\n";');

// A link planted at the log path: neither its missing target is created nor
// an existing one appended to; the script runs, its lines are dropped.
foreach (['missing target' => false, 'existing target' => true] as $name => $exists) {
    $target = "$dir/target";
    @unlink($target);
    if ($exists) file_put_contents($target, "kept\n");
    @unlink("$dir/log");
    symlink($target, "$dir/log");
    $r = vl_run($base, $script, "$dir/log");
    printf("link, %s: status %d, output %s, target %s, %d error line\n", $name, $r['rc'], vl_script_out($r['out']),
           !file_exists($target) ? 'not created' : (file_get_contents($target) === "kept\n" ? 'unchanged' : 'WRITTEN'),
           vl_open_errors($r['out']));
    unlink("$dir/log");
}

// A FIFO with no reader: open() would wait for one for ever.
posix_or_mkfifo("$dir/fifo");
$r = vl_run($base, $script, "$dir/fifo", [], [], 10);
printf("FIFO without a reader: status %d, output %s, %s, %d error line\n", $r['rc'], vl_script_out($r['out']),
       $r['seconds'] < 8 ? 'did not hang' : 'HUNG', vl_open_errors($r['out']));

// A FIFO with a reader: opened, but not a regular file, so nothing is written to it.
$reader = fopen("$dir/fifo", 'r+');  // read-write: never waits, and counts as a reader
stream_set_blocking($reader, false);
$r = vl_run($base, $script, "$dir/fifo");
printf("FIFO with a reader: status %d, output %s, read %s, %d error line\n", $r['rc'], vl_script_out($r['out']),
       json_encode((string)fread($reader, 65536)), vl_open_errors($r['out']));

// A directory at the log path: refused as well.
mkdir("$dir/adir");
$r = vl_run($base, $script, "$dir/adir");
printf("directory: status %d, output %s, %d error line\n", $r['rc'], vl_script_out($r['out']), vl_open_errors($r['out']));

// A regular file: created 0640, the lines appended.
umask(022);
$r = vl_run($base, $script, "$dir/log");
printf("file: status %d, output %s, mode %o, lines %s\n", $r['rc'], trim($r['out']), fileperms("$dir/log") & 0777,
       vl_calls(vl_lines("$dir/log")));

function vl_script_out(string $out): string {
    return trim(str_replace("vorq: the log file named by vorq.log can't be opened", '', $out));
}

function posix_or_mkfifo(string $path): void {
    if (function_exists('posix_mkfifo')) posix_mkfifo($path, 0600);
    else exec('mkfifo -m 0600 ' . escapeshellarg($path));
}
?>
--EXPECT--
link, missing target: status 0, output 22, target not created, 1 error line
link, existing target: status 0, output 22, target unchanged, 1 error line
FIFO without a reader: status 0, output 22, did not hang, 1 error line
FIFO with a reader: status 0, output 22, read "", 1 error line
directory: status 0, output 22, 1 error line
file: status 0, output 22, mode 640, lines round(1.5) max(1,2)
