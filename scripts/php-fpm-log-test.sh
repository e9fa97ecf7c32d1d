#!/usr/bin/env bash
# End-to-end tests of the extension's log file under php-fpm (harness:
# scripts/fpm-harness.sh). When run as root (as CI is), the master runs as
# root and the workers as nobody, as in production:
#  1. no rules installed and a bad vorq.mode (two start-up lines of the root
#     master), a symbolic link planted at the log path: its target is neither
#     created nor written, by the master or the workers, missing or existing;
#  2. the same with a plain log path: the master does not open it at start
#     and holds its lines; each worker writes them at its first request, as
#     nobody;
#  3. a FIFO at the log path: the master starts, the requests answer;
#  4. the log renamed under the running master: within a second later lines
#     go to the new file, and no line is lost.
# Not root: 1 and 2 are left out (the master is the workers' user).
# Needs scripts/php-ext-build.sh to have run.
set -euo pipefail
source "$(dirname "$0")/fpm-harness.sh"
fpm_init

as_root=no
[ "$(id -u)" -eq 0 ] && as_root=yes
chmod 0755 "$work"  # the workers (nobody) read the scripts and the rules
pool_user=
if [ "$as_root" = yes ]; then
  pool_user=$(printf 'user = nobody\ngroup = %s\n' "$(id -gn nobody)")
fi
pools="$(fpm_pool one "$pool_user")
$(fpm_pool two "$pool_user")"

# round() calls are written to the log (rule 1040, nothing blocked).
mkdir -p "$work/none/sigs/PA_RULES_VERSION" "$work/www"
fpm_package "$work/rules" <<'Y'
  - rule:
      id: 1040
      description: round is written to the log
      detection: 'c:n'
      group_id: 1
      action: LOG
Y
touch "$work/none/.vorq-lock"
chmod -R a+rX "$work/rules" "$work/none"
printf '<?php\necho "answered by ", getmypid(), " as ", trim(shell_exec("id -un")), "\\n";\nround(1.5);\n' \
  >"$work/www/round.php"

# A directory the workers may write to.
logdir=$work/logdir
new_logdir() {
  rm -rf "$logdir"
  mkdir -p "$logdir"
  [ "$as_root" = yes ] && chown nobody "$logdir"
  true
}

# The master's open files: none is the log path (or what it points to).
master_fds() { ls -l "/proc/$fpm_pid/fd" 2>/dev/null | sed -n 's/.* -> //p'; }

if [ "$as_root" = yes ]; then
  # 1. A link at the log path, to a missing file and to a root-owned one.
  for kind in missing existing; do
    a=a
    [ "$kind" = existing ] && a=an
    new_logdir
    target=$work/target-$kind
    rm -f "$target"
    [ "$kind" = existing ] && echo "root's file" >"$target"
    ln -s "$target" "$logdir/vorq.log"
    fpm_start "$pools" -d vorq.base_dir="$work/none/" -d vorq.log="$logdir/vorq.log" -d vorq.mode=bogus \
      -d vorq.reload_interval=0
    out1=$(request "$work/one.sock" round.php "" 2>>"$work/fcgi.err")
    out2=$(request "$work/two.sock" round.php "" 2>>"$work/fcgi.err")
    check "link to $a $kind file, root master: the requests answer" \
      "$( [ "$(has "$out1" "answered by")" = yes ] && [ "$(has "$out2" "answered by")" = yes ] && echo yes || echo no)"
    check "link to $a $kind file: the workers run as nobody" "$(has "$out1$out2" " as nobody")"
    fds=$(master_fds)
    fpm_stop
    if [ "$kind" = missing ]; then
      check "link to a missing file: not created" "$( [ ! -e "$target" ] && echo yes || echo no)"
    else
      check "link to an existing file: not written" "$( [ "$(cat "$target")" = "root's file" ] && echo yes || echo no)"
    fi
    check "link to $a $kind file: the master holds no descriptor of it" "$(hasnt "$fds" "$work/target-")"
    check "link to $a $kind file: still the link" "$( [ -L "$logdir/vorq.log" ] && echo yes || echo no)"
  done

  # 2. A plain path: nothing opened by the root master, the held lines
  # written by each worker at its first request, as nobody.
  new_logdir
  fpm_start "$pools" -d vorq.base_dir="$work/none/" -d vorq.log="$logdir/vorq.log" -d vorq.mode=bogus \
    -d vorq.reload_interval=0
  sleep 0.3
  check "root master with start-up lines: the log is not created at start" \
    "$( [ ! -e "$logdir/vorq.log" ] && echo yes || echo no)"
  check "root master: no descriptor of the log" "$(hasnt "$(master_fds)" "$logdir")"
  request "$work/one.sock" round.php "" >/dev/null
  check "first request of worker one: the log is there, made by nobody" \
    "$( [ "$(stat -c %U "$logdir/vorq.log" 2>/dev/null)" = nobody ] && echo yes || echo no)"
  request "$work/two.sock" round.php "" >/dev/null
  request "$work/one.sock" round.php "" >/dev/null
  log=$(cat "$logdir/vorq.log" 2>/dev/null || true)
  check "each worker wrote the master's two lines once (unprotected, setting)" \
    "$( [ "$(grep -c '"event":"unprotected"' <<<"$log")" = 2 ] && [ "$(grep -c '"event":"setting"' <<<"$log")" = 2 ] &&
        echo yes || echo no)"
  check "the held lines carry the master's pid" "$(has "$log" "\"pid\":$fpm_pid,")"
  fpm_stop
fi

# 3. A FIFO at the log path: start-up lines and verdict lines meet it.
new_logdir
mkfifo -m 0666 "$logdir/vorq.log"
fpm_start "$pools" -d vorq.base_dir="$work/rules/" -d vorq.log="$logdir/vorq.log" -d vorq.mode=bogus \
  -d vorq.reload_interval=0
answered=0
for i in 1 2 3; do
  out=$(request "$work/one.sock" round.php "fifo=$i" 2>>"$work/fcgi.err" || true)
  [ "$(has "$out" "answered by")" = yes ] && answered=$((answered + 1))
done
check "a FIFO at the log path: the master started, 3 of 3 requests answered ($answered)" \
  "$( [ "$answered" = 3 ] && echo yes || echo no)"
check "a FIFO at the log path: still a FIFO" "$( [ -p "$logdir/vorq.log" ] && echo yes || echo no)"
fpm_stop

# 4. Renamed under the running master, as logrotate does.
new_logdir
fpm_start "$pools" -d vorq.base_dir="$work/rules/" -d vorq.log="$logdir/vorq.log" -d vorq.reload_interval=0
request "$work/one.sock" round.php "q=1" >/dev/null
request "$work/two.sock" round.php "q=2" >/dev/null
mv "$logdir/vorq.log" "$logdir/vorq.log.1"
request "$work/one.sock" round.php "q=3" >/dev/null  # within the second: either file
sleep 1.2
for q in 4 5 6 7; do
  request "$work/one.sock" round.php "q=$q" >/dev/null
  request "$work/two.sock" round.php "q=$q" >/dev/null
done
new=$(cat "$logdir/vorq.log" 2>/dev/null || true)
all=$(cat "$logdir/vorq.log.1" "$logdir/vorq.log" 2>/dev/null || true)
later=0
for q in 4 5 6 7; do later=$((later + $(grep -c "\"REQUEST_URI=/round.php?q=$q\"" <<<"$new" || true))); done
check "rename: the 8 later lines are in the new file ($later)" "$( [ "$later" = 8 ] && echo yes || echo no)"
lost=
for q in 1 2 3 4 5 6 7; do
  want=2
  [ "$q" -le 3 ] && want=1
  [ "$(grep -c "\"REQUEST_URI=/round.php?q=$q\"" <<<"$all" || true)" = "$want" ] || lost="$lost $q"
done
check "rename: every line once in the two files${lost:+ (not: $lost)}" "$( [ -z "$lost" ] && echo yes || echo no)"
check "rename: the first lines stayed in the renamed file" \
  "$(has "$(cat "$logdir/vorq.log.1" 2>/dev/null)" '"REQUEST_URI=/round.php?q=1"')"
[ "$as_root" = yes ] &&
  check "rename: the new file made by the worker (nobody)" \
    "$( [ "$(stat -c %U "$logdir/vorq.log" 2>/dev/null)" = nobody ] && echo yes || echo no)"
fpm_stop

[ "$as_root" = yes ] || echo "(not root: the root master checks were left out)"
fpm_finish
