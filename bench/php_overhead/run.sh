#!/usr/bin/env bash
# php_overhead: the cost of the vorq extension, measured against PHP without
# it in the same run, at 10, 100 and 1000 rules that never fire:
#  (a) nanoseconds added per watched call (micro.php: a loop of strrev());
#  (b) a macro workload (app/index.php: pages rendered from included
#      templates, data files read, a few watched calls per page).
# Each figure is the median of RUNS runs (default 9), the runs with and
# without the extension interleaved. ENGINE "storage" (default) installs the
# package's ".rules"; "database" also its pattern database ".rules.v2"
# (make-patterndb), which the library then uses instead. Needs
# scripts/php-ext-build.sh first.
# Usage: bench/php_overhead/run.sh [RUNS [ENGINE]]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/bench/php_overhead
runs=${1:-9}
engine=${2:-storage}
case $engine in storage|database) ;; *) echo "ENGINE is storage or database" >&2; exit 2 ;; esac
so=$root/build/php/ext/modules/vorq.so
make_storage=$root/build/php/prefix/bin/make-storage
make_patterndb=$root/build/php/prefix/bin/make-patterndb
[ -f "$so" ] || { echo "run scripts/php-ext-build.sh first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A package of N rules, none of which fires on this workload: each looks
# for a letter that no watched function here has, in one of the three
# detection kinds (regular expression, literal prefix, first character).
make_package() {
  local n=$1 dir=$work/pkg$1
  mkdir -p "$dir"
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
    for i in $(seq 1 "$n"); do
      case $((i % 3)) in
        0) det="r:x\\|(\\w\\|){0,3}e\\|" ;;
        1) det="s:x|" ;;
        2) det="c:x" ;;
      esac
      printf '  - rule:\n      id: %d\n      description: never fires %d\n      detection: '"'"'%s'"'"'\n      group_id: 1\n' \
        $((1000 + i)) "$i" "$det"
    done
  } >"$dir/rules.yaml"
  (cd "$dir" && "$make_storage" mkbin >/dev/null)
  mkdir -p "$work/base$n/sigs/PA_RULES_VERSION"
  cp "$dir/.rules" "$work/base$n/.rules"
  if [ "$engine" = database ]; then
    (cd "$dir" && "$make_patterndb" >/dev/null)
    cp "$dir/.rules.v2" "$work/base$n/.rules.v2"
  fi
  touch "$work/base$n/.vorq-lock"
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

plain() { php -n "$@"; }
with_ext() {
  local n=$1; shift
  php -n -d extension="$so" -d vorq.base_dir="$work/base$n" -d vorq.log="$work/log$n" "$@"
}

printf "%-6s | %-34s | %-40s\n" rules "(a) watched call, ns (plain / ext)" "(b) page, us (plain / ext / added)"
for n in 10 100 1000; do
  make_package "$n"
  : >"$work/a0"; : >"$work/a1"; : >"$work/b0"; : >"$work/b1"
  for _ in $(seq "$runs"); do
    plain "$here/micro.php" 200000 >>"$work/a0"
    with_ext "$n" "$here/micro.php" 200000 >>"$work/a1"
    plain "$here/app/index.php" 300 >>"$work/b0"
    with_ext "$n" "$here/app/index.php" 300 >>"$work/b1"
  done
  if [ -s "$work/log$n" ]; then echo "rules fired: the benchmark is wrong" >&2; cat "$work/log$n" >&2; exit 1; fi
  a0=$(median <"$work/a0") a1=$(median <"$work/a1") b0=$(median <"$work/b0") b1=$(median <"$work/b1")
  awk -v n="$n" -v a0="$a0" -v a1="$a1" -v b0="$b0" -v b1="$b1" 'BEGIN {
    printf "%-6d | %8.1f / %8.1f  (+%7.1f ns)   | %8.1f / %8.1f  (%+.1f%%)\n", n, a0, a1, a1 - a0, b0 / 1000, b1 / 1000, (b1 - b0) * 100 / b0 }'
done
echo "engine: $engine; median of $runs runs each; (a) per iteration of a loop of strrev(), (b) per page of the application"
