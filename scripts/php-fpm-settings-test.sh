#!/usr/bin/env bash
# End-to-end test under php-fpm of what a request must not be able to change
# and of what still runs after the request's shutdown:
#  1. FastCGI PHP_VALUE / PHP_ADMIN_VALUE carrying vorq.* values are refused
#     (logged once per setting); the same worker keeps blocking, and its
#     log does not move;
#  2. two pools under one master with their own mode, application and log
#     (env[VORQ_...] in the pool's configuration);
#  3. a header callback, run after every module's request shutdown, is judged;
#  4. an auto_prepend_file set by a .user.ini in the document root is judged
#     as an include.
# Needs scripts/php-ext-build.sh to have run (harness: scripts/fpm-harness.sh).
set -euo pipefail
source "$(dirname "$0")/fpm-harness.sh"
fpm_init

mkdir -p "$work/www/ui"
fpm_package "$work/base" <<'Y'
  - rule:
      id: 80001
      description: any command
      detection: 'r:e\|'
      level: 5
      group_id: 1
  - rule:
      id: 80002
      description: include of evil.php
      detection: 'r:i\|'
      funcname: include, include_once, require, require_once
      check_ext: evil.php
      group_id: 1
Y
printf '<?php\necho "pid ", getmypid(), " enabled ", ini_get("vorq.enabled"), "\\n";\nvar_dump(system("echo ran"));\n' \
  >"$work/www/command.php"
printf '<?php\nheader_register_callback(function () { system("echo late"); });\n' >"$work/www/header.php"
printf '<?php\nphpinfo(INFO_MODULES);\n' >"$work/www/info.php"
echo '<?php echo "evil ran\n";' >"$work/www/ui/evil.php"
echo '<?php echo "main ran\n";' >"$work/www/ui/main.php"
printf 'auto_prepend_file = %s\n' "$work/www/ui/evil.php" >"$work/www/ui/.user.ini"

pools="$(fpm_pool enforce "env[VORQ_LOG] = $work/enforce.log")
$(fpm_pool monitor "env[VORQ_LOG] = $work/monitor.log
env[VORQ_MODE] = monitor
env[VORQ_APP_NAME] = shop")"
fpm_start "$pools" -d vorq.base_dir="$work/base" -d vorq.log="$work/master.log" -d vorq.reload_interval=0
enforce=$work/enforce.sock monitor=$work/monitor.sock

# 1. Settings through FastCGI parameters, then ordinary requests.
out=$(request "$enforce" command.php "" PHP_VALUE="vorq.enabled=0" \
  PHP_ADMIN_VALUE=$'vorq.enabled=0\nvorq.min_level=1000\nvorq.log='"$work/moved.log")
check "a request that sets vorq.enabled=0 is still checked" "$(has "$out" "system(): blocked by rule 80001")"
for i in 1 2; do
  out=$(request "$enforce" command.php "")
  check "ordinary request $i after it: still blocked" "$(has "$out" "system(): blocked by rule 80001")"
done
check "ini_get still shows the php.ini value" "$(has "$out" "enabled 1")"
out=$(request "$enforce" command.php "" PHP_ADMIN_VALUE="vorq.mode=monitor")
check "a request that sets vorq.mode=monitor is still blocked" "$(has "$out" "system(): blocked by rule 80001")"
check "the log did not move" "$( [ ! -e "$work/moved.log" ] && echo yes || echo no)"
refused=$(grep -c '"event":"setting_refused"' "$work/enforce.log" || true)
enabled_refused=$(grep '"event":"setting_refused"' "$work/enforce.log" | grep -c 'vorq.enabled=' || true)
check "each refused setting logged once (vorq.enabled: $enabled_refused, all: $refused)" \
  "$( [ "$enabled_refused" = 1 ] && [ "$refused" = 4 ] && echo yes || echo no)"

# 2. The monitor pool: the same rules, its own mode, application and log.
out=$(request "$monitor" command.php "")
check "monitor pool: the command runs" "$(has "$out" 'string(3) "ran"')"
check "monitor pool: would_block in its own log" "$(has "$(cat "$work/monitor.log")" '"action":"would_block"')"
check "enforce pool's log has no line of the monitor pool" "$(hasnt "$(cat "$work/enforce.log")" 'would_block')"
app_row='application </td><td class="v">'
check "monitor pool: its application" "$(has "$(request "$monitor" info.php "")" "${app_row}shop ")"
check "enforce pool: no application" "$(has "$(request "$enforce" info.php "")" "${app_row}(none) ")"

# 3. Code run when the headers go out, after every module's request end.
request "$enforce" header.php "" >/dev/null
check "header callback: judged" "$(has "$(tail -n 1 "$work/enforce.log")" '"function":"system"')"

# 4. A prepend file named by a .user.ini.
out=$(request "$enforce" ui/main.php "" DOCUMENT_ROOT="$work/www")
check ".user.ini prepend file: not run" "$(hasnt "$out" "evil ran")"
check ".user.ini prepend file: judged as require" \
  "$(has "$(tail -n 1 "$work/enforce.log")" '"rule_id":80002,"description":"include of evil.php"')"

fpm_finish
