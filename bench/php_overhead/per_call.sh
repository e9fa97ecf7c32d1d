#!/usr/bin/env bash
# per_call: what the vorq extension adds to one call that no rule watches (a
# user function call: the observer's begin handler), to one include of a
# cached file (OPcache on: the compile hook, the check of an include) and to
# one watched call (strrev), at 1000 rules that never fire and an exclude
# list, with the storage file and with the pattern database. PHP without the
# extension runs the same scripts in the same run.
#  - wall clock: median of RUNS runs (default 9), all variants interleaved;
#  - instructions (callgrind, when CALLGRIND=1): the difference between
#    200000 and 100000 iterations, per iteration, so start-up cancels out.
#    Under valgrind the library does not take the pattern database (it falls
#    back to the storage file), so only the storage variants are counted.
# OTHER_SO: another build of vorq.so (an older commit), measured as a fourth
# and fifth variant in the same runs. Needs scripts/php-ext-build.sh first.
# Usage: bench/php_overhead/per_call.sh [RUNS [OTHER_SO]]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/bench/php_overhead
runs=${1:-9}
other=${2:-}
so=$root/build/php/ext/modules/vorq.so
make_storage=$root/build/php/prefix/bin/make-storage
make_patterndb=$root/build/php/prefix/bin/make-patterndb
[ -f "$so" ] || { echo "run scripts/php-ext-build.sh first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 1000 rules that never fire here (as bench/php_overhead/run.sh makes them),
# watching include and its forms among others.
pkg=$work/pkg
mkdir -p "$pkg"
{
  cat <<'Y'
preffix:
  - e: [system, exec, shell_exec, passthru]
  - i: [include, include_once, require, require_once]
  - f: [fopen, file_get_contents, file_put_contents]
  - d: [strrev, base64_decode]
  - x: [proc_open]
rules_group:
  - group:
      group_id: 1
      group_name: main
      app_name_id: 0
      enabled: yes
rules:
Y
  for i in $(seq 1 1000); do
    case $((i % 3)) in
      0) det="r:x\\|(\\w\\|){0,3}e\\|" ;;
      1) det="s:x|" ;;
      2) det="c:x" ;;
    esac
    printf '  - rule:\n      id: %d\n      description: never fires %d\n      detection: '"'"'%s'"'"'\n      group_id: 1\n' \
      $((1000 + i)) "$i" "$det"
  done
} >"$pkg/rules.yaml"
printf '/vendor/tools/upgrade.php\n/maintenance/install.php\n' >"$pkg/exclude_files_list"
(cd "$pkg" && "$make_storage" mkbin >/dev/null && "$make_patterndb" >/dev/null)
for e in storage database; do
  mkdir -p "$work/$e/sigs/PA_RULES_VERSION"
  cp "$pkg/.rules" "$work/$e/.rules"
  [ "$e" = database ] && cp "$pkg/.rules.v2" "$work/$e/.rules.v2"
  touch "$work/$e/.vorq-lock"
done
mkdir -p "$work/inc"
for f in $(seq 0 19); do printf '<?php\nreturn %d;\n' "$f" >"$work/inc/inc$f.php"; done

# file_update_protection: the files were just written, and would not be cached
opcache=(-d zend_extension=opcache -d opcache.enable_cli=1 -d opcache.file_update_protection=0)
# variant NAME: the command line of PHP for it
variant() {
  case $1 in
    plain) echo "" ;;
    storage|database) echo "-d extension=$so -d vorq.base_dir=$work/$1 -d vorq.log=$work/log" ;;
    other-storage) echo "-d extension=$other -d vorq.base_dir=$work/storage -d vorq.log=$work/log" ;;
    other-database) echo "-d extension=$other -d vorq.base_dir=$work/database -d vorq.log=$work/log" ;;
  esac
}
variants=(plain storage database)
[ -n "$other" ] && variants+=(other-storage other-database)
run_one() {  # variant script args...
  local v=$1; shift
  # shellcheck disable=SC2046
  php -n "${opcache[@]}" $(variant "$v") "$@"
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
for _ in $(seq "$runs"); do
  for v in "${variants[@]}"; do
    run_one "$v" "$here/user_calls.php" 2000000 >>"$work/u.$v"
    run_one "$v" "$here/includes.php" 200000 "$work/inc" >>"$work/i.$v"
    run_one "$v" "$here/micro.php" 200000 >>"$work/w.$v"
  done
done
if [ -s "$work/log" ]; then echo "rules fired: the benchmark is wrong" >&2; cat "$work/log" >&2; exit 1; fi

printf "%-15s | %-22s | %-22s | %-22s\n" variant "user call, ns (added)" "include, ns (added)" "watched call, ns (added)"
u0=$(median <"$work/u.plain") i0=$(median <"$work/i.plain") w0=$(median <"$work/w.plain")
for v in "${variants[@]}"; do
  u=$(median <"$work/u.$v") i=$(median <"$work/i.$v") w=$(median <"$work/w.$v")
  awk -v v="$v" -v u="$u" -v i="$i" -v w="$w" -v u0="$u0" -v i0="$i0" -v w0="$w0" \
    'BEGIN { printf "%-15s | %7.2f (%+6.2f)       | %8.1f (%+7.1f)     | %8.1f (%+7.1f)\n", v, u, u - u0, i, i - i0, w, w - w0 }'
done
echo "median of $runs interleaved runs; 2000000 user calls, 200000 includes of 20 cached files, 200000 strrev() per run"

if [ "${CALLGRIND:-0}" = 1 ]; then
  ir() {  # variant script n args...: instructions of the whole run
    local v=$1 script=$2 n=$3; shift 3
    # shellcheck disable=SC2046
    valgrind --tool=callgrind --callgrind-out-file=/dev/null php -n "${opcache[@]}" $(variant "$v") "$script" "$n" "$@" \
      2>&1 >/dev/null | sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
  }
  printf "%-15s | %-24s | %-24s | %-24s\n" variant "user call, instructions" "include, instructions" "watched call, instructions"
  for v in "${variants[@]}"; do
    case $v in *database) continue ;; esac
    ua=$(ir "$v" "$here/user_calls.php" 100000) ub=$(ir "$v" "$here/user_calls.php" 200000)
    ia=$(ir "$v" "$here/includes.php" 10000 "$work/inc") ib=$(ir "$v" "$here/includes.php" 20000 "$work/inc")
    wa=$(ir "$v" "$here/micro.php" 10000) wb=$(ir "$v" "$here/micro.php" 20000)
    awk -v v="$v" -v ua="$ua" -v ub="$ub" -v ia="$ia" -v ib="$ib" -v wa="$wa" -v wb="$wb" \
      'BEGIN { printf "%-15s | %10.1f               | %10.1f               | %10.1f\n", v, (ub - ua) / 100000, (ib - ia) / 10000, (wb - wa) / 10000 }'
  done
fi
