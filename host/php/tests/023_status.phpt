--TEST--
vorq: php --ri shows the rules in use (engine, file, signature state, load time, counts) and the worker's counters; a reload and a failed reload move them; vorq_status() exists only with vorq.status_function=1
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
/* Publishes the package in `$pkg` into `$base` with vorq-publish. */
function publish(string $pkg, string $base, string ...$args): void {
    $cmd = 'cd ' . escapeshellarg($pkg) . ' && ' . escapeshellarg(vt_env('VORQ_PUBLISH')) . ' ' . escapeshellarg($base);
    foreach ($args as $a) $cmd .= ' ' . escapeshellarg($a);
    exec($cmd . ' 2>&1', $out, $rc);
    if ($rc !== 0) { echo "vorq-publish failed ($rc):\n", implode("\n", $out), "\n"; exit(1); }
}
/* The status rows of a --ri / phpinfo text, the base directory and the time masked. */
function rows(string $text, string $base): string {
    $keep = ['unprotected', 'engine', 'rules', 'signature', 'loaded at', 'rule count', 'watched functions', 'reloads',
             'failed reloads', 'verdicts blocked', 'verdicts logged'];
    $out = [];
    foreach (explode("\n", $text) as $l) {
        $kv = explode(' => ', $l, 2);
        if (count($kv) !== 2 || !in_array($kv[0], $keep, true)) continue;
        if ($kv[0] === 'loaded at')
            $kv[1] = $kv[1] === 'never' || !preg_match('/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/', $kv[1]) ? $kv[1] : 'TIME';
        $out[] = $kv[0] . ' => ' . str_replace($base, 'BASE/', $kv[1]);
    }
    return implode("\n", $out);
}
$php = escapeshellarg(vt_env('TEST_PHP_EXECUTABLE')) . ' -n -d extension=' . escapeshellarg(vt_env('VORQ_SO'));

// Without rules the worker says it is unprotected.
$empty = vt_base();
exec("$php -d vorq.base_dir=" . escapeshellarg($empty) . " -d vorq.log=" . escapeshellarg($empty . 'log') . ' --ri vorq', $out);
echo "== no rules\n", rows(implode("\n", $out), $empty), "\n";

$old = vt_package(vt_yaml(vt_rule(80030, 'r:e\|') . vt_rule(1031, 'c:d', ['check_buf' => "'r:^rev'", 'action' => 'LOG'])));
$new = vt_package(str_replace("preffix:\n", "preffix:\n  - w: [ucfirst]\n",
    vt_yaml(vt_rule(80031, 'r:[ew]\|') . vt_rule(1032, 'c:d', ['check_buf' => "'r:^rev'", 'action' => 'LOG']) .
            vt_rule(1033, 'c:n', ['action' => 'LOG']))));
$base = vt_base();
publish($old, $base);
$out = [];
exec("$php -d vorq.base_dir=" . escapeshellarg($base) . " -d vorq.log=" . escapeshellarg($base . 'log') . ' --ri vorq', $out);
echo "== --ri after the first load\n", rows(implode("\n", $out), $base), "\n";

// The function is there only when the setting asks for it.
$out = [];
exec("$php -d vorq.status_function=1 -d vorq.base_dir=" . escapeshellarg($base) . ' -d vorq.log=' . escapeshellarg($base . 'log') .
     ' -r ' . escapeshellarg('$s = vorq_status(); echo $s["engine"], " ", $s["rules"], " ", $s["signature"], " ", json_encode($s["unprotected"]), "\n";'), $out);
echo "== vorq_status\n", implode("\n", $out), "\n";

// A long-running script shows the same rows between its steps while the test
// publishes newer rules (signed, with an image) and then a damaged storage.
$dir = vt_scratch();
exec('openssl genpkey -algorithm ed25519 -out ' . escapeshellarg("$dir/key.pem") . ' 2>&1', $o, $rc);
if ($rc !== 0) { echo "openssl genpkey failed\n"; exit(1); }
$script = vt_script("$dir/long.php", <<<PHP
function show(\$what) {
    ob_start();
    (new ReflectionExtension('vorq'))->info();
    file_put_contents('$dir/rows', "== \$what\n" . ob_get_clean(), FILE_APPEND);
}
function step(\$n) {
    file_put_contents('$dir/ready', "\$n");
    while (!file_exists("$dir/go\$n")) usleep(10000);
    usleep(1200000);
}
var_dump(function_exists('vorq_status'));
system('echo one');
strrev('rev one');
show('one blocked, one logged');
step(1);
system('echo two');
strrev('rev two');
round(1.5);
show('after the reload: two blocked, three logged');
step(2);
system('echo three');
show('after the failed reload: three blocked');
PHP);
$cmd = "$php -d display_errors=0 -d vorq.base_dir=" . escapeshellarg($base) . ' -d vorq.log=' . escapeshellarg($base . 'log') .
    ' -d vorq.reload_interval=1 ' . escapeshellarg($script);
$child = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['redirect', 1]], $pipes);
$wait = function ($n) use ($dir) {
    for ($i = 0; $i < 1000 && @file_get_contents("$dir/ready") !== "$n"; $i++) usleep(10000);
};
$wait(1);
publish($new, $base, '--image', '--sign', "$dir/key.pem");
touch("$dir/go1");
$wait(2);
file_put_contents($base . 'sigs/PA_RULES_VERSION/.rules', 'not a storage');
touch("$dir/go2");
echo stream_get_contents($pipes[1]);
echo "status ", proc_close($child), "\n";
foreach (explode("== ", file_get_contents("$dir/rows")) as $part)
    if ($part !== '') echo "== ", strtok($part, "\n"), "\n", rows($part, $base), "\n";

// With the public key installed as trusted-key.pem, the files in use were verified.
$signed = vt_base();
exec('openssl pkey -in ' . escapeshellarg("$dir/key.pem") . ' -pubout -out ' . escapeshellarg($signed . 'trusted-key.pem') . ' 2>&1', $o, $rc);
if ($rc !== 0) { echo "openssl pkey failed\n"; exit(1); }
publish($old, $signed, '--sign', "$dir/key.pem");
$out = [];
exec("$php -d vorq.base_dir=" . escapeshellarg($signed) . " -d vorq.log=" . escapeshellarg($signed . 'log') . ' --ri vorq', $out);
echo "== --ri with the trusted key\n", implode("\n", array_filter(explode("\n", rows(implode("\n", $out), $signed)),
    fn($l) => str_starts_with($l, 'signature') || str_starts_with($l, 'unprotected'))), "\n";

?>
--EXPECT--
== no rules
unprotected => yes: no rules are checked in this process
engine => none
rules => not loaded
signature => none
loaded at => never
rule count => 0
watched functions => 0
reloads => 0
failed reloads => 0
verdicts blocked => 0
verdicts logged => 0
== --ri after the first load
unprotected => no
engine => storage file
rules => BASE/.rules
signature => unsigned (no trusted key installed)
loaded at => TIME
rule count => 2
watched functions => 17
reloads => 0
failed reloads => 0
verdicts blocked => 0
verdicts logged => 0
== vorq_status
storage file 2 unsigned (no trusted key installed) false
bool(false)
status 0
== one blocked, one logged
unprotected => no
engine => storage file
rules => BASE/.rules
signature => unsigned (no trusted key installed)
loaded at => TIME
rule count => 2
watched functions => 17
reloads => 0
failed reloads => 0
verdicts blocked => 1
verdicts logged => 1
== after the reload: two blocked, three logged
unprotected => no
engine => mmap image
rules => BASE/.rulesdump
signature => signature file present, not checked (no trusted key installed)
loaded at => TIME
rule count => 3
watched functions => 18
reloads => 1
failed reloads => 0
verdicts blocked => 2
verdicts logged => 3
== after the failed reload: three blocked
unprotected => no
engine => mmap image
rules => BASE/.rulesdump
signature => signature file present, not checked (no trusted key installed)
loaded at => TIME
rule count => 3
watched functions => 18
reloads => 1
failed reloads => 1
verdicts blocked => 3
verdicts logged => 3
== --ri with the trusted key
unprotected => no
signature => verified with the trusted key
