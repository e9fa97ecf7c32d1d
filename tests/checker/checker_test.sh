#!/usr/bin/env bash
# Black-box tests of vorq-check: run it on packages and check its output.
# Usage: checker_test.sh VORQ_CHECK SOURCE_ROOT TEST_NAME
set -uo pipefail
tool=$1 root=$2 name=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/vorq-check-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; echo "--- output"; cat "$work/out"; exit 1; }
# Every line given must appear in the output, whole.
has_lines() { for l in "$@"; do grep -Fxq -- "$l" "$work/out" || fail "missing line: $l"; done; }

case $name in
examples-pass)
  "$tool" test "$root/examples" >"$work/out" 2>&1; rc=$?
  [ $rc -eq 0 ] || fail "exit status $rc"
  grep -q " 0 failed$" "$work/out" || fail "no summary"
  ;;
edited-example-fails)
  # The include rule 80205 made to wait for a file call instead: its own
  # cases, and the case that expects it as 80204's near miss, must fail,
  # and no other case.
  cp -r "$root/examples" "$work/pkg"
  python3 - "$work/pkg/rules.yaml" <<'PY'
import sys
p = sys.argv[1]
s = open(p).read()
old = "      id: 80205\n      description: Include of a remote or stream-wrapper URL\n      detection: 'c:i'\n"
assert old in s
open(p, "w").write(s.replace(old, old.replace("'c:i'", "'c:f'")))
PY
  "$tool" test "$work/pkg" >"$work/out" 2>&1; rc=$?
  [ $rc -eq 1 ] || fail "exit status $rc, not 1"
  has_lines \
    "FAIL include through a stream wrapper is blocked (80205) ($work/pkg/tests/files.yaml)" \
    "    call 1 require_once(\"phar:///var/www/site/uploads/a.phar/x.php\"), storage: expected 80205 block, got none" \
    "    call 1 require_once(\"phar:///var/www/site/uploads/a.phar/x.php\"), database: expected 80205 block, got none" \
    "FAIL include of another URL is 80205, not 80204 (80204 near miss) ($work/pkg/tests/files.yaml)"
  [ "$(grep -c '^FAIL' "$work/out")" -eq 2 ] || fail "other cases failed too"
  ;;
differences)
  # Wrong expectations are reported per call and per engine; the others pass.
  cp -r "$root/tests/fixtures/checker/small" "$work/pkg"
  cat >"$work/pkg/tests/wrong.yaml" <<'YAML'
- name: wrong rule and a wrong action
  script: /var/www/site/index.php
  min_level: 3
  calls:
    - function: system
      params: [ls]
      expect: 2004 block
    - function: exec
      params: [ls]
      expect: {storage: 2003 block, database: 2003 log}
YAML
  "$tool" test "$work/pkg" >"$work/out" 2>&1; rc=$?
  [ $rc -eq 1 ] || fail "exit status $rc, not 1"
  has_lines \
    "ok   a plain command ($work/pkg/tests/cases.yaml)" \
    "FAIL wrong rule and a wrong action ($work/pkg/tests/wrong.yaml)" \
    "    call 1 system(\"ls\"), storage: expected 2004 block, got 2005 block" \
    "    call 1 system(\"ls\"), database: expected 2004 block, got 2005 block" \
    "    call 2 exec(\"ls\"), storage: expected 2003 block, got 2003 log" \
    "6 cases: 5 ok, 1 failed"
  grep -q "database: expected 2003 log" "$work/out" && fail "a right expectation reported"
  # Without a pattern database the storage alone is checked, and the output says so.
  VORQ_MAKE_PATTERNDB=/nonexistent "$tool" test "$work/pkg" >"$work/out" 2>&1; rc=$?
  [ $rc -eq 1 ] || fail "storage only: exit status $rc, not 1"
  has_lines "note: make-patterndb could not be run: every case is checked with the storage only" \
    "    call 1 system(\"ls\"), storage: expected 2004 block, got 2005 block"
  grep -q ", database: " "$work/out" && fail "a database verdict without a database"
  ;;
bad-input)
  # A malformed case file, a package that does not build, and bad usage: status 2.
  cp -r "$root/tests/fixtures/checker/small" "$work/pkg"
  printf -- '- name: x\n  calls:\n    - function: system\n      expect: 12 kill\n' >"$work/pkg/tests/bad.yaml"
  "$tool" test "$work/pkg" >"$work/out" 2>&1; rc=$?
  [ $rc -eq 2 ] || fail "malformed case: exit status $rc, not 2"
  has_lines "vorq-check: $work/pkg/tests/bad.yaml:4: expect must be none or a rule id and block or log, not \"12 kill\""
  rm "$work/pkg/tests/bad.yaml"
  echo "rules: [" >"$work/pkg/rules.yaml"
  "$tool" test "$work/pkg" >"$work/out" 2>&1; rc=$?
  [ $rc -eq 2 ] || fail "broken package: exit status $rc, not 2"
  grep -q "^vorq-check: make-storage mkbin failed" "$work/out" || fail "no build error"
  "$tool" frobnicate "$work/pkg" >"$work/out" 2>&1; rc=$?
  [ $rc -eq 2 ] || fail "usage: exit status $rc, not 2"
  ;;
explain)
  # Every way the small package's chain passes a rule by, in walk order.
  "$tool" explain "$root/tests/fixtures/checker/small" "a command in the tool script" >"$work/out" 2>&1; rc=$?
  [ $rc -eq 0 ] || fail "exit status $rc"
  has_lines \
    'call 1: system("ls")' \
    '  queue "e|"' \
    '  storage: rule 1001 (group 1, level 5): group disabled for this call' \
    '  storage: rule 2001 (group 2, level 1): level below the minimum 3' \
    '  storage: rule 2002 (group 2, level 5): skipped by the index: its detection cannot begin with the queue'"'"'s first byte (queue "e|")' \
    '  storage: rule 2003 (group 2, level 5): precheck failed: funcname (the function is not one of the rule'"'"'s)' \
    '  storage: rule 2004 (group 2, level 5): secondary test failed: check_buf (no parameter matches)' \
    '  storage: rule 2006 (group 2, level 5): detection did not match the queue "e|"' \
    '  storage: rule 2005 (group 2, level 5): false-positive entry matched: the global list, entry 0 (detection "e\\|")' \
    '  storage verdict: none' \
    '  database: no entry fired; nearest, 1 bit missing:' \
    '  database verdict: none'
  # The database's side: the scans' bits, then the false-positive bit that
  # a clearing entry took away, which is what rule 2005 (and the rules the
  # chain passed by earlier) lack.
  grep -Eq '^  database: initial state: bits [0-9 ]+$' "$work/out" || fail "no initial state"
  # Each bit set by a scan is named as make-patterndb translated it.
  grep -Eq '^  database: scan queue: set [0-9]+ \[queue: \^e\] [0-9]+ \[queue: r:e\\\|\]$' "$work/out" ||
    fail "no queue scan"
  grep -Eq '^  database: scan script name: set [0-9]+ \[script name: /var/www/site/tool\.php\\z\]$' "$work/out" ||
    fail "no script scan"
  cleared=$(sed -nE 's/^  database: clearing entry of bit ([0-9]+): mask set: cleared its bit \(mask bits [0-9 ]+\)$/\1/p' "$work/out")
  [ -n "$cleared" ] || fail "no clearing entry"
  named="$cleared \\[not \\(bit [0-9]+ and bit [0-9]+\\)\\]"
  grep -Eq "^  database:   rule 2005 \(group 2, level 5\): missing bits $named \(mask bits [0-9 ]+\)$" "$work/out" ||
    fail "rule 2005 does not lack the cleared bit $cleared"
  grep -Eq "^  database:   rule 2001 \(group 2, level 1\): missing bits $named \(mask bits [0-9 ]+\), and its level is below the minimum$" "$work/out" ||
    fail "rule 2001's level"
  # A call given on the command line, in a request of two calls: the
  # second call's own steps, on the queue the first one left.
  "$tool" explain "$root/tests/fixtures/checker/small" "a wget" >"$work/out" 2>&1 || fail "case a wget"
  has_lines \
    '  queue "e|f|"' \
    '  storage: rule 2004 (group 2, level 5): FIRED on the queue "e|f|"' \
    '  storage verdict: 2004 block'
  [ "$(grep -c '^  storage: .*FIRED' "$work/out")" -eq 2 ] || fail "each call shows its own steps"
  [ "$(grep -c '^  database: .*FIRED' "$work/out")" -eq 2 ] || fail "each call shows its own database steps"
  grep -Eq '^  database: rule 2004 \(group 2, level 5\): FIRED \(mask bits [0-9 ]+; PCRE confirmed bits [0-9]+\)$' \
    "$work/out" || fail "the database's entry that fired"
  "$tool" explain "$root/tests/fixtures/checker/small" --function exec --param ls --script /var/www/site/index.php \
    --min-level 3 >"$work/out" 2>&1 || fail "command line"
  has_lines '  storage: rule 2003 (group 2, level 5): FIRED on the queue "e|"' '  storage verdict: 2003 log'
  grep -q "storage: rule 2004" "$work/out" && fail "the walk went on after the rule that fired"
  ;;
replay)
  # A log recorded by the extension (vorq.log_all=1) on the example package:
  # replayed against the same package nothing changes; against a copy whose
  # 80102 no longer knows wget and whose 1203 blocks, exactly those calls do.
  log=$root/tests/fixtures/checker/replay/vorq.log
  "$tool" replay "$root/examples" "$log" >"$work/out" 2>&1; rc=$?
  [ $rc -eq 0 ] || fail "exit status $rc"
  has_lines "11 lines, 10 calls replayed: 10 unchanged, 0 changed" "note: 1 lines are not JSON objects: skipped"
  # Line 3 holds a queue whose letters repeat ("e|e|e|"): it is put back whole.
  grep -q "could not be put back" "$work/out" && fail "a recorded queue was not put back"
  cp -r "$root/examples" "$work/pkg"
  python3 - "$work/pkg/rules.yaml" <<'PY'
import sys
p = sys.argv[1]
s = open(p).read()
a = "      check_buf: 'r:^\\s*(wget|curl|nc|ncat|telnet|ftp)\\s'\n"
b = "      file_op_name: 'r:^/etc/(passwd|shadow|group)$'\n      funcname: fopen, file_get_contents\n      action: LOG\n"
assert a in s and b in s
s = s.replace(a, a.replace("wget|", "")).replace(b, b.replace("LOG", "BLOCK"))
open(p, "w").write(s)
PY
  "$tool" replay "$work/pkg" "$log" >"$work/out" 2>&1; rc=$?
  [ $rc -eq 0 ] || fail "exit status $rc"
  has_lines \
    "11 lines, 10 calls replayed: 7 unchanged, 3 changed" \
    "become blocked: 2" \
    "  rule 1203: 2" \
    "    fopen(\"/etc/passwd\", \"r\") in /var/www/site/index.php ($log:8), was 1203 log" \
    "no longer blocked: 1" \
    "  rule 80102: 1" \
    "    system(\"wget http://x.example/a\") in /var/www/site/index.php ($log:5), now none" \
    "other verdict changes: 0"
  "$tool" replay "$root/examples" "$work/missing.log" >"$work/out" 2>&1; rc=$?
  [ $rc -eq 2 ] || fail "a missing log: exit status $rc, not 2"
  ;;
profile)
  # The rules the recorded calls reach, by the time their tests took: times
  # vary, so the test checks the form, the order and which rules are there.
  "$tool" profile "$root/examples" "$root/tests/fixtures/checker/replay/vorq.log" >"$work/out" 2>&1; rc=$?
  [ $rc -eq 0 ] || fail "exit status $rc"
  grep -Eq '^11 lines, 10 calls replayed; [0-9]+ rules tried, [0-9]+ ns in their tests$' "$work/out" || fail "no summary"
  sed 1d "$work/out" | grep -Evq '^  rule [0-9]+: [0-9]+ ns \([0-9.]+ %\)$' && fail "a line of another form"
  sed 1d "$work/out" | sed -E 's/^  rule [0-9]+: ([0-9]+) ns.*/\1/' | sort -nrc || fail "not by time, longest first"
  # The request-init rule (timed at request start) and the rules the system calls reached.
  for id in 80209 80101 80102 1203; do grep -q "^  rule $id: " "$work/out" || fail "rule $id not profiled"; done
  # Rules of the disabled group 5 are never tried.
  grep -q "^  rule 500[12]: " "$work/out" && fail "a rule of a disabled group profiled"
  ;;
*) echo "unknown test $name"; exit 2 ;;
esac
echo "passed: $name"
