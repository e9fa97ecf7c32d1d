<?php
// Writes the rules.yaml of the application benchmark's package: N rules that
// the application's watched calls reach but that never fire. The functions
// are the example package's families; the detections are on the letters the
// application's calls really have (a half regular expressions, a quarter
// literal prefixes, a quarter first characters), and each rule also tests
// the call's parameters with a regular expression of the shared corpus's
// rule set that none of the parameters the application passed matches.
// Usage: php make_package.php N OUT_DIR CORPUS_REGEXES_TSV CALLS_LOG LETTERS [EXCLUDED_ROWS_FILE]
//   N = 0 writes the package that finds the calls: no rule can fire (its one
//   rule waits for a letter no family has).
//   CALLS_LOG: the verdict lines of a run with every watched call logged
//   (their parameters are the texts to keep clear of); LETTERS: the letters
//   the rules use, e.g. "ifvd".
// Writes OUT_DIR/rules.yaml and OUT_DIR/rows (rule id, corpus row per line).
// With NO_CHECK_BUF=1 in the environment the rules test no parameter (to
// see what the parameter tests cost).
[$n, $out] = [(int)$argv[1], $argv[2]];
$families = [
    'e' => ['system', 'exec', 'shell_exec', 'passthru', 'popen', 'proc_open', 'pcntl_exec'],
    'i' => ['include', 'include_once', 'require', 'require_once'],
    'f' => ['fopen', 'file_get_contents', 'file_put_contents', 'fwrite', 'move_uploaded_file', 'symlink'],
    'u' => ['curl_init', 'curl_exec', 'curl_multi_exec', 'fsockopen', 'pfsockopen', 'stream_socket_client', 'socket_connect'],
    'm' => ['mail'],
    'v' => ['eval', 'assert', 'create_function', 'call_user_func', 'preg_replace'],
    'd' => ['base64_decode', 'gzinflate', 'gzuncompress', 'str_rot13', 'strrev'],
];
$yaml = "preffix:\n";
foreach ($families as $l => $names) $yaml .= "  - $l: [" . implode(', ', $names) . "]\n";
$yaml .= "rules_group:\n  - group:\n      group_id: 1\n      group_name: main\n      app_name_id: 0\n      enabled: yes\nrules:\n";
if ($n === 0) {
    file_put_contents("$out/rules.yaml", $yaml . "  - rule:\n      id: 999\n      description: waits for a letter no call has\n" .
        "      detection: 'c:Z'\n      group_id: 1\n");
    file_put_contents("$out/rows", '');
    exit(0);
}
[$tsv, $calls, $letters] = [$argv[3], $argv[4], str_split($argv[5])];
$excluded = isset($argv[6]) && is_file($argv[6]) ? array_flip(file($argv[6], FILE_IGNORE_NEW_LINES)) : [];
// The texts the application's watched calls got (each cut to 256 bytes by
// the log: the run that checks that no rule fires sees them whole).
$texts = [];
foreach (file($calls, FILE_IGNORE_NEW_LINES) as $line) {
    $l = json_decode($line, true);
    foreach ($l['params'] ?? [] as $p) $texts[$p] = true;
}
$texts = array_keys($texts);
$rows = [];
foreach (file($tsv, FILE_IGNORE_NEW_LINES) as $i => $line) {
    if ($i === 0) continue;
    $f = explode("\t", $line);
    // Compiled by PCRE, not negated, of a size a rule author writes.
    if (($f[3] ?? '') !== '1' || ($f[5] ?? '') === '1' || strlen($f[2]) > 400 || isset($excluded[$i])) continue;
    foreach ($texts as $t) if (@preg_match('~' . str_replace('~', '\~', $f[2]) . '~', $t) !== 0) continue 2;
    $rows[] = [$i, $f[2]];
}
if (!$rows) { fwrite(STDERR, "no corpus regex left\n"); exit(1); }
$yaml_rules = '';
$map = '';
$k = count($letters);
for ($i = 1; $i <= $n; $i++) {
    // Two letters of the application's calls: the newest call and an earlier one.
    [$a, $b] = [$letters[$i % $k], $letters[intdiv($i, $k) % $k]];
    $regex = ["r:$a\\|(\\w\\|){0,3}$b\\|", "r:$a\\|(\\w\\|){0,2}[$a$b]\\|", "r:[$a$b]\\|", "r:$a\\|\\w\\|$b\\|"];
    $det = match ($i % 4) { 0, 1 => $regex[intdiv($i, 4) % 4], 2 => "s:$a|", 3 => "c:$a" };
    [$row, $re] = $rows[($i - 1) % count($rows)];
    $id = 1000 + $i;
    $check = getenv('NO_CHECK_BUF') === '1' ? '' : "      check_buf: '" . str_replace("'", "''", "r:$re") . "'\n";
    $yaml_rules .= "  - rule:\n      id: $id\n      description: never fires $i\n      detection: '$det'\n" .
        $check . "      group_id: 1\n";
    $map .= "$id $row\n";
}
file_put_contents("$out/rules.yaml", $yaml . $yaml_rules);
file_put_contents("$out/rows", $map);
