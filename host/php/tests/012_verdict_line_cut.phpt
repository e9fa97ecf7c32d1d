--TEST--
vorq: a line over 8 KiB is cut where it matters least: the request variables, then the parameters; script, function and rule stay, and the table's texts are whole while the line has room
--FILE--
<?php
require __DIR__ . '/vorq_log_test.inc';
$base = vl_base();
$dir = vt_scratch();
// Every byte of these texts is written as \u00XX: six bytes of line each.
$ctl = fn(int $n, string $c = "\x01") => str_repeat($c, $n);
$code = 'max("' . str_repeat('\x02', 300) . '", "' . str_repeat('\x03', 300) . '", "' . str_repeat('\x04', 300) . '");';
// In the CLI the request variables are the process environment.
$env = [];
foreach (['HTTP_HOST', 'QUERY_STRING', 'REQUEST_URI', 'SERVER_NAME', 'SCRIPT_URI', 'DOCUMENT_ROOT'] as $name) $env[$name] = $ctl(300);

// The child gets these and PATH only, so that the line does not depend on
// the environment of the test.
$clean_env = ['env', '-i', 'PATH=' . getenv('PATH')];
foreach ($env as $k => $v) $clean_env[] = "$k=$v";

/* The bytes of a text of the line: each \u00XX stands for one byte. */
function bytes(string $s): string {
    return preg_replace_callback('/[\xc2\xc3][\x80-\xbf]/', fn($m) => chr(((ord($m[0][0]) & 3) << 6) | (ord($m[0][1]) & 0x3f)), $s);
}

function show(string $name, string $log, string $script): void {
    $text = (string)@file_get_contents($log);
    $l = json_decode($text, true);
    if (!is_array($l)) { echo "$name: not JSON: $text\n"; return; }
    $l['script'] = bytes($l['script'] ?? '-');
    $request = array_map('strlen', $l['request'] ?? []);
    $table = array_map(fn($p) => strlen(bytes($p)), $l['table_params'] ?? []);
    $table = $table === ($l['table_lengths'] ?? null) ? 'whole' : 'cut';
    printf("%s: %s, cut %s, script %s, %s rule %d %s block_mode %d, params %s of %d, table %s, request: %s\n", $name,
           strlen($text) <= 8192 && substr_count($text, "\n") === 1 ? 'one line within 8 KiB' : strlen($text) . ' bytes',
           json_encode($l['cut'] ?? false),
           $l['script'] === $script ? 'whole' : (str_ends_with($script, $l['script']) ? 'its last ' . strlen($l['script']) . ' bytes' : 'MISSING'),
           $l['function'] ?? 'MISSING', $l['rule_id'] ?? 0, $l['action'] ?? 'MISSING', $l['block_mode'] ?? -1,
           json_encode(array_map('strlen', $l['params'] ?? [])), $l['param_count'] ?? -1, $table,
           !$request ? 'none' : (max($request) <= 64 ? 'at most 64 bytes each' : 'LONGER') . (count($request) === 6 ? ', all six' : ', some dropped'));
}

// The three parameters of 300 bytes are in the table's texts whole (5400
// bytes written), kept before the request variables: the parameters are
// cut to 64 bytes, and as many request variables of 64 bytes as fit.
$script = vt_script("$dir/a/index.php", $code);
vl_run($base, $script, "$dir/log", [], [], 20, $clean_env);
show('long request variables', "$dir/log", $script);
unlink("$dir/log");

// A script name of 960 bytes outside ASCII (5760 bytes written): the
// parameters cut to 16 bytes, no room left for the request variables (the
// table's texts get what is left, cut).
$script = vt_script($dir . str_repeat('/' . str_repeat("\u{e9}", 120), 4) . '/index.php', $code);
vl_run($base, $script, "$dir/log", [], [], 20, $clean_env);
show('long script name', "$dir/log", $script);
unlink("$dir/log");

// A script name of 3600 bytes outside ASCII: its last 1024 bytes, the
// parameters cut to 16 bytes, no request variables.
$script = vt_script($dir . str_repeat('/' . str_repeat("\u{e9}", 120), 15) . '/index.php', $code);
vl_run($base, $script, "$dir/log", [], [], 20, $clean_env);
show('very long script name', "$dir/log", $script);
unlink("$dir/log");

// A line about the extension over 8 KiB (a base directory outside ASCII):
// its message cut, still one JSON line.
$odd = $dir . '/' . str_repeat(str_repeat("\u{e9}", 120) . '/', 10);
vl_run($odd, $script, "$dir/log");
$text = (string)file_get_contents("$dir/log");
$l = json_decode($text, true);
printf("long message: %s, %s, cut %s, %s\n", is_array($l) ? 'JSON' : 'not JSON',
       strlen($text) <= 8192 && substr_count($text, "\n") === 1 ? 'one line within 8 KiB' : strlen($text) . ' bytes',
       json_encode($l['cut'] ?? false), str_starts_with($l['message'] ?? '', "rules not loaded from $dir/") ? 'message kept at its start' : 'message lost');
?>
--EXPECT--
long request variables: one line within 8 KiB, cut true, script whole, max rule 1040 logged block_mode 0, params [64,64,64] of 3, table whole, request: at most 64 bytes each, some dropped
long script name: one line within 8 KiB, cut true, script whole, max rule 1040 logged block_mode 0, params [16,16,16] of 3, table cut, request: none
very long script name: one line within 8 KiB, cut true, script its last 1024 bytes, max rule 1040 logged block_mode 0, params [16,16,16] of 3, table cut, request: none
long message: JSON, one line within 8 KiB, cut true, message kept at its start
