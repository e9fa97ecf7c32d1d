#!/usr/bin/env bash
# End-to-end test of the PHP extension under php-fpm: starts an FPM master
# with the built extension in a scratch directory (Unix socket there, one
# worker so that every request meets the same process), talks FastCGI to it
# with cgi-fcgi, checks three requests and stops the master.
#  1. a script that includes a file and then runs a command is blocked;
#  2. its verdict line carries the request's variables (not the process's);
#  3. a request that only includes, then one that only runs a command in
#     the same worker: the second starts with a fresh queue buffer, so it is
#     not blocked;
#  4. the first script again, its include now answered by the code cache:
#     still blocked (the compile hooks sit outside the cache's).
# Needs scripts/php-ext-build.sh to have run. Prints "N passed, N failed".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
so=$root/build/php/ext/modules/vorq.so
make_storage=$root/build/php/prefix/bin/make-storage
fpm=$(command -v php-fpm8.2 || echo /usr/sbin/php-fpm8.2)
[ -f "$so" ] || { echo "php-fpm-test: $so missing: run scripts/php-ext-build.sh" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vorq-fpm-XXXXXX")
fpm_pid=
cleanup() {
  if [ -n "$fpm_pid" ] && kill -0 "$fpm_pid" 2>/dev/null; then
    kill -QUIT "$fpm_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$fpm_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$fpm_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The rule package: a command right after an include is blocked.
mkdir -p "$work/pkg" "$work/base/sigs/PA_RULES_VERSION" "$work/www"
cat >"$work/pkg/rules.yaml" <<'Y'
preffix:
  - e: [system, exec, shell_exec, passthru]
  - i: [include, include_once, require, require_once]
  - f: [fopen, file_get_contents]
rules_group:
  - group:
      group_id: 1
      group_name: main
      app_name_id: 0
      enabled: yes
rules:
  - rule:
      id: 80001
      description: command right after an include
      detection: 'r:e\|i\|'
      group_id: 1
Y
(cd "$work/pkg" && "$make_storage" mkbin >/dev/null)
cp "$work/pkg/.rules" "$work/base/.rules"
touch "$work/base/.vorq-lock"
echo '<?php echo "included\n";' >"$work/www/inc.php"
printf '<?php\ninclude __DIR__ . "/inc.php";\nvar_dump(system("echo ran"));\n' >"$work/www/both.php"
printf '<?php\necho "pid ", getmypid(), "\\n";\ninclude __DIR__ . "/inc.php";\n' >"$work/www/include.php"
printf '<?php\necho "pid ", getmypid(), "\\n";\nvar_dump(system("echo ran"));\n' >"$work/www/command.php"

cat >"$work/fpm.conf" <<EOF2
[global]
pid = $work/fpm.pid
error_log = $work/fpm.log
daemonize = no
[vorq]
listen = $work/fpm.sock
pm = static
pm.max_children = 1
clear_env = yes
catch_workers_output = yes
EOF2
opcache=()
opcache_so=$(php-config8.2 --extension-dir)/opcache.so
[ -f "$opcache_so" ] && opcache=(-d zend_extension="$opcache_so" -d opcache.enable=1 -d opcache.validate_timestamps=0 -d opcache.file_update_protection=0)
as_root=()
[ "$(id -u)" -eq 0 ] && as_root=(-R)   # FPM refuses root workers without it
# The master's own environment holds a host name that must not be reported.
HTTP_HOST=process.example "$fpm" -n -F "${as_root[@]}" -y "$work/fpm.conf" \
  -d extension="$so" -d vorq.base_dir="$work/base" -d vorq.log="$work/vorq.log" \
  "${opcache[@]}" -d display_errors=1 -d html_errors=0 -d vorq.reload_interval=0 >"$work/fpm.out" 2>&1 &
fpm_pid=$!
for _ in $(seq 100); do [ -S "$work/fpm.sock" ] && break; sleep 0.1; done
[ -S "$work/fpm.sock" ] || { cat "$work/fpm.out" "$work/fpm.log" 2>/dev/null; echo "php-fpm did not start" >&2; exit 1; }

request() {  # script, query string
  env -i SCRIPT_FILENAME="$work/www/$1" SCRIPT_NAME="/$1" REQUEST_METHOD=GET QUERY_STRING="$2" \
    REQUEST_URI="/$1?$2" HTTP_HOST=site.example SERVER_NAME=site.example HTTP_X_OTHER=other \
    timeout 10 cgi-fcgi -bind -connect "$work/fpm.sock"
}

passed=0 failed=0
check() {  # name, condition result
  if [ "$2" = yes ]; then passed=$((passed + 1)); echo "ok   $1"
  else failed=$((failed + 1)); echo "FAIL $1"; fi
}
has() { if grep -qF -- "$2" <<<"$1"; then echo yes; else echo no; fi; }
hasnt() { if grep -qF -- "$2" <<<"$1"; then echo no; else echo yes; fi; }

out=$(request both.php "a=1")
check "include then command: blocked with a warning naming the rule" "$(has "$out" "system(): blocked by rule 80001")"
check "include then command: the command did not run" "$(hasnt "$out" 'string(3) "ran"')"
line=$(grep '"event":"verdict"' "$work/vorq.log" | tail -n 1 || true)
check "verdict line: the request's URI and host" \
  "$( [ "$(has "$line" '"REQUEST_URI=/both.php?a=1"')" = yes ] && [ "$(has "$line" '"HTTP_HOST=site.example"')" = yes ] && echo yes || echo no)"
check "verdict line: no variable outside the kept set, nothing of the process" \
  "$( [ "$(hasnt "$line" 'HTTP_X_OTHER')" = yes ] && [ "$(hasnt "$line" 'process.example')" = yes ] && echo yes || echo no)"
check "verdict line: valid JSON" "$(php -n -r 'json_decode($argv[1], false, 512, JSON_THROW_ON_ERROR); echo "yes";' "$line" 2>/dev/null || echo no)"

out2=$(request include.php "")
check "include alone: runs" "$(has "$out2" "included")"
out3=$(request command.php "")
check "next request starts with a fresh queue: the command runs" "$(has "$out3" 'string(3) "ran"')"
pid2=$(sed -n 's/^pid //p' <<<"$out2") pid3=$(sed -n 's/^pid //p' <<<"$out3")
check "both requests met the same worker ($pid2, $pid3)" "$( [ -n "$pid2" ] && [ "$pid2" = "$pid3" ] && echo yes || echo no)"
out=$(request both.php "a=2")
check "include from the code cache, then command: blocked again" "$(has "$out" "system(): blocked by rule 80001")"
if [ ${#opcache[@]} -gt 0 ]; then
  echo '<?php var_dump(opcache_get_status(false)["opcache_enabled"] ?? false);' >"$work/www/status.php"
  check "the code cache was on" "$(has "$(request status.php "")" "bool(true)")"
fi

if [ "$failed" -ne 0 ]; then
  echo "--- php-fpm log"; cat "$work/fpm.log" "$work/fpm.out" 2>/dev/null || true
  echo "--- vorq log"; cat "$work/vorq.log" 2>/dev/null || true
fi
echo "php-fpm: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
