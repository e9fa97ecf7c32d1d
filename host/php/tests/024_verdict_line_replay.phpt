--TEST--
vorq: with vorq.log_all=1 a verdict line holds what the call was judged on: the queue before the chain upper-cased it and every parameter as the table holds it, with lengths that tell a cut text; the older keys stay first, in order
--FILE--
<?php
require __DIR__ . '/vorq_test.inc';
$yaml = vt_yaml(
    vt_rule(80001, 'c:e', ['check_buf' => "'r:pwned'", 'check_fp' => '0']),  // fires, and upper-cases its letter
    "writeloggers:\n  - ucfirst\n");
$base = vt_base();
vt_install(vt_package($yaml), $base);
$dir = vt_scratch();

$odd = "q\"b\\s/\nn\tt\r\x00\x01\x7f\x80\xff";
$long = str_repeat('a', 300) . 'END';
$padded = str_repeat('x', 1200) . 'TAIL';
$script = vt_script("$dir/calls.php", implode("\n", [
    'strrev("plain");',
    'round(1.5);',
    'strrev(' . var_export($odd, true) . ');',
    'ucfirst("written");',
    '@system("echo pwned");',
    'round(2.5);',
    'strrev(' . var_export($long, true) . ');',
    'round(3.5);',
    'strrev(' . var_export($padded, true) . ');',
    'max(...array_map(fn($c) => implode("", array_fill(0, 1100, $c)), ["\x01", "\x02", "\x03"]));',
]));
$r = vt_run($base, $script, ['vorq.log_all' => '1']);
echo $r['out'], "\n";

/* A text with its odd bytes as C escapes. */
function shown(string $s): string { return '"' . addcslashes($s, "\0..\37\"\\\177..\377") . '"'; }

/* The bytes of a text of the line: each \u00XX stands for one byte. */
function bytes(string $s): string {
    return preg_replace_callback('/[\xc2\xc3][\x80-\xbf]/', fn($m) => chr(((ord($m[0][0]) & 3) << 6) | (ord($m[0][1]) & 0x3f)), $s);
}

$old = ['time', 'pid', 'event', 'script', 'function', 'rule_id', 'description', 'recognizer', 'block_mode', 'action',
        'param_count', 'params', 'request'];
$text = (string)@file_get_contents($base . 'log');
foreach (explode("\n", rtrim($text, "\n")) as $raw) {
    $l = json_decode($raw, true);
    if (!is_array($l)) { echo "not JSON: $raw\n"; continue; }
    if ($l['event'] !== 'verdict') continue;
    $keys = array_keys($l);
    $first = array_slice($keys, 0, count($old));
    $queue = array_key_exists('queue', $l) ? json_encode($l['queue']) . ' (' . $l['queue_len'] . ')' : 'none';
    $params = [];
    foreach ($l['table_params'] as $i => $p) {
        $p = bytes($p);
        $whole = strlen($p) === $l['table_lengths'][$i];
        $shown = strlen($p) > 40 ? shown(substr($p, 0, 6)) . '..' . shown(substr($p, -6)) : shown($p);
        // How much of a cut text fits depends on the rest of the line (the
        // pid's digits, the scratch directory's name): only that it is shorter.
        $params[] = $shown . ' ' . ($whole ? 'whole ' . strlen($p) : (strlen($p) < $l['table_lengths'][$i] ? 'cut, shorter than' : 'LONGER than'))
                  . '/' . $l['table_lengths'][$i];
    }
    $missing = count($l['table_lengths']) - count($l['table_params']);
    if ($missing > 0) $params[] = "$missing left out";
    printf("%s %s: %s%s, queue %s, table [%s]%s%s\n", $l['function'], $l['action'],
           $first === $old ? 'old keys first' : 'OLD KEYS MOVED: ' . implode(',', $first),
           array_slice($keys, count($old), 4) === (array_key_exists('queue', $l)
               ? ['queue_len', 'table_lengths', 'queue', 'table_params'] : ['table_lengths', 'table_params']) ? '' : ' NEW KEYS: ' . implode(',', $keys),
           $queue, implode(', ', $params), !empty($l['cut']) ? ', cut' : '',
           strlen($raw) + 1 <= 8192 ? '' : ' LINE OVER 8 KiB');
    if ($l['function'] === 'strrev' && isset($l['table_params'][0])) {
        $p = bytes($l['table_params'][0]);
        if ($p !== 'plain' && $p !== $odd && $p !== $long && strlen($p) !== 1023) echo "  table text differs from the call's\n";
        if ($p === $long) printf("  params[0] is cut to %d bytes, table_params[0] whole\n", strlen($l['params'][0]));
    }
}
?>
--EXPECT--
(request start) logged: old keys first, queue "" (0), table []
strrev logged: old keys first, queue "d|" (2), table ["plain" whole 5/5]
round logged: old keys first, queue "n|d|" (4), table ["1.5" whole 3/3]
strrev logged: old keys first, queue "d|n|d|" (6), table ["q\"b\\s/\nn\tt\r\000\001\177\200\377" whole 16/16]
ucfirst call: old keys first, queue none, table ["written" whole 7/7]
system blocked: old keys first, queue "e|d|n|d|" (8), table ["echo pwned" whole 10/10]
round logged: old keys first, queue "n|E|d|n|d|" (10), table ["2.5" whole 3/3]
strrev logged: old keys first, queue "d|n|E|d|n|d|" (12), table ["aaaaaa".."aaaEND" whole 303/303]
  params[0] is cut to 256 bytes, table_params[0] whole
round logged: old keys first, queue "n|d|n|E|d|n|d|" (14), table ["3.5" whole 3/3]
strrev logged: old keys first, queue "d|n|d|n|E|d|n|d|" (16), table ["xxxxxx".."xxTAIL" whole 1023/1023]
max logged: old keys first, queue "n|d|n|d|n|E|d|n|d|" (18), table ["\001\001\001\001\001\001".."\001\001\001\001\001\001" whole 1023/1023, "\002\002\002\002\002\002".."\002\002\002\002\002\002" cut, shorter than/1023, 1 left out], cut
