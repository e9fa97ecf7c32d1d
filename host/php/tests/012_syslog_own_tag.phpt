--TEST--
vorq: with vorq.log=syslog the lines go through a socket of the extension's own, never the script's openlog()
--FILE--
<?php
require __DIR__ . '/vorq_log_test.inc';
$base = vl_base();
$dir = vt_scratch();
// The script opens libc's log under its own tag, with LOG_PERROR (a copy of
// every line on its stderr); a verdict line sent through libc's syslog()
// would carry that tag and appear in its output.
$script = vt_script("$dir/index.php", <<<'PHP'
openlog('myapp', LOG_PERROR | LOG_PID, LOG_USER);
round(1.5);
syslog(LOG_WARNING, 'the script line');
echo "done\n";
PHP);

function report(array $r): void {
    printf("status %d, output %s, the script's line on its stderr: %s, verdict lines in the output: %d\n", $r['rc'],
           str_contains($r['out'], 'done') ? 'done' : 'MISSING', preg_match('/myapp\[\d+\]: the script line/', $r['out']) ? 'yes' : 'no',
           substr_count($r['out'], '"verdict"'));
}
report(vl_run($base, $script, 'syslog'));

// When this test may mount (root, unshare -m): the child runs in a mount
// namespace of its own where a datagram socket of the test stands at
// /dev/log, and the lines that reach it are read.
$why = null;
exec('id -u', $uid);
if (($uid[0] ?? '') !== '0') $why = 'not root';
elseif (!is_executable('/usr/bin/unshare') && !is_executable('/bin/unshare')) $why = 'no unshare';
else {
    exec('unshare -m true 2>&1', $o, $rc);
    if ($rc !== 0) $why = 'unshare -m fails';
}
if ($why !== null) {
    echo "socket: not tried ($why)\n";
    exit;
}
$sock = "$dir/log.sock";
$bind = function () use ($sock) {
    @unlink($sock);
    $server = stream_socket_server("udg://$sock", $errno, $errstr, STREAM_SERVER_BIND);
    if ($server === false) { echo "socket: can't bind $sock: $errstr\n"; exit; }
    stream_set_blocking($server, false);
    return $server;
};
/* The datagrams waiting, after waiting up to `$wait` seconds for `$count`. */
$receive = function ($server, int $count, float $wait): array {
    $got = [];
    $until = microtime(true) + $wait;
    do {
        while (($d = stream_socket_recvfrom($server, 65536)) !== false && $d !== '') $got[] = $d;
        if (count($got) >= $count) break;
        usleep(20000);
    } while (microtime(true) < $until);
    return $got;
};
$describe = function (array $got): string {
    $v = [];
    foreach ($got as $d) {
        if (preg_match('/^<12>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d vorq\[\d+\]: (\{.*\})$/', $d, $m)) {
            $l = json_decode($m[1], true);
            $v[] = is_array($l) && $l['event'] === 'verdict' ? "vorq's verdict of {$l['function']}({$l['params'][0]})" : "vorq's line (bad JSON)";
        } elseif (preg_match('/^<12>.*myapp\[\d+\]: the script line$/', $d)) {
            $v[] = 'the script line tagged myapp';
        } else {
            $v[] = json_encode($d);
        }
    }
    return $v ? implode(', ', $v) : 'nothing';
};
// The child's /dev is a tmpfs holding the nodes PHP may use, and /dev/log a
// link to the test's socket, which the test can make anew (a log daemon
// restarting).
$setup = 'set -e; mkdir -p "$1"; mount --rbind /dev "$1"; mount -t tmpfs -o mode=0755 none /dev; ' .
    'for n in null zero random urandom; do touch /dev/$n; mount --bind "$1/$n" /dev/$n; done; ' .
    'ln -s "$0" /dev/log; shift; exec "$@"';
$go = "$dir/go";
$script = vt_script("$dir/restart.php", <<<PHP
openlog('myapp', LOG_PERROR | LOG_PID, LOG_USER);
round(1);
syslog(LOG_WARNING, 'the script line');
for (\$i = 0; \$i < 200 && !file_exists('$go'); \$i++) usleep(50000);
round(2);           // the socket is gone: connected again when a second has passed since the last connect
usleep(1100000);
round(3);           // a second later: connected again
echo "done\\n";
PHP);
$server = $bind();
// The child's processes close what they inherit beyond stdio, the test's
// socket among them, which would else live on and take the lines.
$child = proc_open(['bash', '-c', 'for f in /proc/$$/fd/*; do n=${f##*/}; [ "$n" -gt 2 ] && eval "exec $n>&-"; done; exec sh -c "$0"',
                    vl_command($base, $script, 'syslog', [], [], 30, ['unshare', '-m', 'sh', '-c', $setup, $sock, "$dir/dev"]) . ' 2>&1'],
                   [1 => ['pipe', 'w']], $pipes);
echo "socket: ", $describe($receive($server, 2, 10)), "\n";
fclose($server);
$server = $bind();
touch($go);
$out = stream_get_contents($pipes[1]);
$rc = proc_close($child);
report(['rc' => $rc, 'out' => $out]);
if ($rc !== 0) echo $out, "\n";
$got = $describe($receive($server, 1, 1));
// round(2) may come right after a connect, then it is dropped.
echo "socket made anew: ", str_replace("vorq's verdict of round(2), ", '', $got), "\n";
?>
--EXPECTREGEX--
status 0, output done, the script's line on its stderr: yes, verdict lines in the output: 0
(socket: vorq's verdict of round\(1\), the script line tagged myapp
status 0, output done, the script's line on its stderr: yes, verdict lines in the output: 0
socket made anew: vorq's verdict of round\(3\)|socket: not tried \(.*\))
