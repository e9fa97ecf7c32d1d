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
# Needs scripts/php-ext-build.sh to have run, or VORQ_FPM_INSTALLED=1 and the
# installed packages (harness: scripts/fpm-harness.sh).
set -euo pipefail
source "$(dirname "$0")/fpm-harness.sh"
fpm_init

# The rule package: a command right after an include is blocked.
mkdir -p "$work/www"
fpm_package "$work/base" <<'Y'
  - rule:
      id: 80001
      description: command right after an include
      detection: 'r:e\|i\|'
      group_id: 1
Y
echo '<?php echo "included\n";' >"$work/www/inc.php"
printf '<?php\ninclude __DIR__ . "/inc.php";\nvar_dump(system("echo ran"));\n' >"$work/www/both.php"
printf '<?php\necho "pid ", getmypid(), "\\n";\ninclude __DIR__ . "/inc.php";\n' >"$work/www/include.php"
printf '<?php\necho "pid ", getmypid(), "\\n";\nvar_dump(system("echo ran"));\n' >"$work/www/command.php"

fpm_start "$(fpm_pool vorq)" -d vorq.base_dir="$work/base" -d vorq.log="$work/vorq.log" -d vorq.reload_interval=0
sock=$work/vorq.sock

out=$(request "$sock" both.php "a=1")
check "include then command: blocked with a warning naming the rule" "$(has "$out" "system(): blocked by rule 80001")"
check "include then command: the command did not run" "$(hasnt "$out" 'string(3) "ran"')"
line=$(grep '"event":"verdict"' "$work/vorq.log" | tail -n 1 || true)
check "verdict line: the request's URI and host" \
  "$( [ "$(has "$line" '"REQUEST_URI=/both.php?a=1"')" = yes ] && [ "$(has "$line" '"HTTP_HOST=site.example"')" = yes ] && echo yes || echo no)"
check "verdict line: no variable outside the kept set, nothing of the process" \
  "$( [ "$(hasnt "$line" 'HTTP_X_OTHER')" = yes ] && [ "$(hasnt "$line" 'process.example')" = yes ] && echo yes || echo no)"
check "verdict line: valid JSON" "$(php -n -r 'json_decode($argv[1], false, 512, JSON_THROW_ON_ERROR); echo "yes";' "$line" 2>/dev/null || echo no)"

out2=$(request "$sock" include.php "")
check "include alone: runs" "$(has "$out2" "included")"
out3=$(request "$sock" command.php "")
check "next request starts with a fresh queue: the command runs" "$(has "$out3" 'string(3) "ran"')"
pid2=$(sed -n 's/^pid //p' <<<"$out2") pid3=$(sed -n 's/^pid //p' <<<"$out3")
check "both requests met the same worker ($pid2, $pid3)" "$( [ -n "$pid2" ] && [ "$pid2" = "$pid3" ] && echo yes || echo no)"
out=$(request "$sock" both.php "a=2")
check "include from the code cache, then command: blocked again" "$(has "$out" "system(): blocked by rule 80001")"
if [ "$fpm_opcache" -gt 0 ]; then
  echo '<?php var_dump(opcache_get_status(false)["opcache_enabled"] ?? false);' >"$work/www/status.php"
  check "the code cache was on" "$(has "$(request "$sock" status.php "")" "bool(true)")"
fi

fpm_finish
