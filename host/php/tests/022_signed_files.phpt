--TEST--
vorq: with a trusted key installed, an unsigned storage leaves PHP unprotected and a badly signed one installed over signed rules is refused on reload with "bad signature", the signed rules staying in force
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
$keys = vt_scratch();
$ssl = function (string $args) {
    exec("openssl $args 2>&1", $out, $rc);
    if ($rc !== 0) { echo "openssl $args failed:\n", implode("\n", $out), "\n"; exit(1); }
};
// The publisher's pair, and a pair nobody trusts.
foreach (['priv', 'stranger'] as $k) $ssl("genpkey -algorithm ed25519 -out $keys/$k.pem");
$sign = fn(string $file, string $key) => $ssl("pkeyutl -sign -rawin -inkey $keys/$key.pem -in " .
    escapeshellarg($file) . ' -out ' . escapeshellarg("$file.sig"));
$old = vt_package(vt_yaml(vt_rule(80001, 'r:e\|')));          // blocks every command
$new = vt_package(vt_yaml(vt_rule(80002, 's:z|')));           // would let commands run
$print = function (string $base) {
    foreach (vt_log($base) as $l)
        echo '  ', $l['event'], ': ', $l['event'] === 'verdict' ? "rule {$l['rule_id']} {$l['action']}"
            : str_replace($base, 'BASE/', $l['message']), "\n";
};

echo "unsigned storage under a trusted key:\n";
$base = vt_base();
$ssl("pkey -in $keys/priv.pem -pubout -out {$base}trusted-key.pem");
chmod("{$base}trusted-key.pem", 0644);
vt_install($old, $base);
$dir = vt_scratch();
$r = vt_run($base, vt_script("$dir/a.php", "var_dump(system('echo ran'));"));
echo '  ', str_replace("\n", "\n  ", trim($r['out'])), "\n";
$print($base);

echo "signed storage, then a storage signed by another key:\n";
$base = vt_base();
$ssl("pkey -in $keys/priv.pem -pubout -out {$base}trusted-key.pem");
chmod("{$base}trusted-key.pem", 0644);
$sign("$old/.rules", 'priv');
copy("$old/.rules.sig", "$base.rules.sig");
touch(vt_install($old, $base), time() - 100);
$script = vt_script("$dir/long.php", <<<PHP
var_dump(system('echo first'));
file_put_contents('$dir/ready', '1');
while (!file_exists('$dir/go')) usleep(10000);
usleep(1200000);
var_dump(system('echo second'));
PHP);
$cmd = escapeshellarg(vt_env('TEST_PHP_EXECUTABLE')) . ' -n -d display_errors=stdout -d html_errors=0' .
    ' -d extension=' . escapeshellarg(vt_env('VORQ_SO')) . ' -d vorq.base_dir=' . escapeshellarg($base) .
    ' -d vorq.log=' . escapeshellarg($base . 'log') . ' -d vorq.reload_interval=1 ' . escapeshellarg($script);
$child = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['redirect', 1]], $pipes);
for ($i = 0; $i < 1000 && !file_exists("$dir/ready"); $i++) usleep(10000);
// Published as a publisher would, the signature first; but by the wrong key.
$sign("$new/.rules", 'stranger');
copy("$new/.rules.sig", "$base.rules.sig");
vt_install($new, $base);
touch("$dir/go");
echo '  ', str_replace([$dir, "\n\n", "\n"], ['DIR', "\n", "\n  "], trim(stream_get_contents($pipes[1]))), "\n";
echo "  status ", proc_close($child), "\n";
$print($base);
?>
--EXPECT--
unsigned storage under a trusted key:
  ran
  string(3) "ran"
  unprotected: rules not loaded from BASE/: bad signature (BASE/.rules: no signature file) (result 5); PHP runs unprotected
signed storage, then a storage signed by another key:
  Warning: system(): blocked by rule 80001 (rule 80001) in DIR/long.php on line 2
  bool(false)
  Warning: system(): blocked by rule 80001 (rule 80001) in DIR/long.php on line 6
  bool(false)
  status 0
  verdict: rule 80001 blocked
  reload_failed: reload failed: bad signature (BASE/.rules: signature does not verify) (result 5); kept the rules of BASE/.rules
  verdict: rule 80001 blocked