#!/usr/bin/env bash
# php_overhead: the cost of the vorq extension, measured against PHP without
# it in the same run, at 10, 100 and 1000 rules that the page's calls reach
# but that never fire (make_package.php: detections on the letters the page
# calls, of all three kinds, each with a parameter expression of the shared
# corpus's rule set), with the code cache off and on:
#  (a) nanoseconds added per watched call (micro.php: a loop of strrev());
#  (b) a page (app/index.php: pages rendered from included templates, data
#      files read, a few watched calls per page): RUNS pairs of runs, plain
#      and with the extension interleaved; the median of the per-pair ratios
#      with their minimum and maximum;
#  (c) instructions per page counted by callgrind (the figure that does not
#      depend on the machine's load): the difference between runs of 5 and
#      15 pages, divided by 10, so that start-up does not count.
# ENGINE "storage" (default) installs the package's ".rules"; "database" also
# its pattern database ".rules.v2" (make-patterndb), which the library then
# uses instead. Needs scripts/php-ext-build.sh first, and valgrind for (c).
# A database made for this processor does not load under valgrind (its
# emulated processor lacks the newer instruction sets the database was made
# for, and the library falls back to the storage), so for (c) the database
# is made a second time with make-patterndb itself running under valgrind:
# Hyperscan then builds it for the processor that valgrind shows, the same
# rules for an older instruction set.
# Usage: bench/php_overhead/run.sh [RUNS [ENGINE]]
#   environment: SIZES (rule counts, default "10 100 1000"), CACHES (code
#   cache, default "off on")
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/bench/php_overhead
runs=${1:-9}
engine=${2:-storage}
sizes=${SIZES:-10 100 1000}
caches=${CACHES:-off on}
case $engine in storage|database) ;; *) echo "ENGINE is storage or database" >&2; exit 2 ;; esac
so=$root/build/php/ext/modules/vorq.so
make_storage=$root/build/php/prefix/bin/make-storage
make_patterndb=$root/build/php/prefix/bin/make-patterndb
corpus=$root/../shared/corpus/crs/regexes.tsv
[ -f "$so" ] || { echo "run scripts/php-ext-build.sh first" >&2; exit 1; }
[ -f "$corpus" ] || { echo "the shared corpus is missing: $corpus" >&2; exit 1; }
opcache_so=$(php-config8.2 --extension-dir)/opcache.so
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The arguments of PHP plain (N 0) or with the extension and the package of
# N rules, the code cache off or on.
# N may be "Nvg": the package of N rules with the database made under valgrind.
php_args() {  # N cache
  printf '%s' "-n"
  if [ "$2" = on ]; then printf ' %s' "-d zend_extension=$opcache_so -d opcache.enable_cli=1 -d opcache.jit=off"; fi
  if [ "$1" != 0 ]; then printf ' %s' "-d extension=$so -d vorq.base_dir=$work/base$1 -d vorq.log=$work/log$1"; fi
}
plain() { local c=$1; shift; php $(php_args 0 "$c") "$@"; }
with_ext() { local n=$1 c=$2; shift 2; php $(php_args "$n" "$c") "$@"; }

# The package of N rules; a corpus expression that one of the page's
# parameters matches is left out and the package made again, so that no
# rule fires.
make_package() {
  local n=$1 dir=$work/pkg$1 base=$work/base$1
  mkdir -p "$dir" "$base/sigs/PA_RULES_VERSION"
  touch "$base/.vorq-lock" "$work/excluded"
  for _ in $(seq 20); do
    php -n "$here/make_package.php" "$n" "$dir" "$corpus" "$work/page.html" "$work/excluded"
    (cd "$dir" && "$make_storage" mkbin >/dev/null)
    cp "$dir/.rules" "$base/.rules"
    rm -f "$base/.rules.v2"
    if [ "$engine" = database ]; then
      (cd "$dir" && "$make_patterndb" >/dev/null)
      cp "$dir/.rules.v2" "$base/.rules.v2"
    fi
    rm -f "$work/log$n"
    with_ext "$n" off "$here/app/index.php" 3 >/dev/null
    with_ext "$n" off "$here/micro.php" 10 >/dev/null
    if [ ! -s "$work/log$n" ]; then
      if [ "$engine" = database ] && [ "$have_valgrind" = yes ]; then
        mkdir -p "$work/base${n}vg/sigs/PA_RULES_VERSION"
        touch "$work/base${n}vg/.vorq-lock"
        cp "$dir/.rules" "$work/base${n}vg/.rules"
        (cd "$dir" && valgrind --tool=none -q "$make_patterndb" >/dev/null)
        cp "$dir/.rules.v2" "$work/base${n}vg/.rules.v2"
        cp "$work/base$n/.rules.v2" "$dir/.rules.v2"
      fi
      return 0
    fi
    grep -o '"rule_id":[0-9]*' "$work/log$n" | cut -d: -f2 | sort -u | while read -r id; do
      awk -v id="$id" '$1 == id {print $2}' "$dir/rows"
    done >>"$work/excluded"
  done
  echo "rules still fire after leaving out what fired: the benchmark is wrong" >&2
  cat "$work/log$n" >&2
  exit 1
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
# Median, minimum and maximum of the ratios of the lines of two files.
ratios() { paste "$1" "$2" | awk '{print $2 / $1}' | sort -g | awk '{a[NR]=$1} END {
  m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.3f [%.3f, %.3f]", m, a[1], a[NR] }'; }
# Instructions per page: callgrind's total for 15 pages less that for 5.
instructions() {  # N cache
  local out=$work/cg few many
  valgrind --tool=callgrind --callgrind-out-file="$out" php $(php_args "$@") "$here/app/index.php" 5 >/dev/null 2>&1
  few=$(sed -n 's/^summary: //p' "$out")
  valgrind --tool=callgrind --callgrind-out-file="$out" php $(php_args "$@") "$here/app/index.php" 15 >/dev/null 2>&1
  many=$(sed -n 's/^summary: //p' "$out")
  # The database's own check must have run, or the library fell back.
  case $1 in *vg) grep -q 'vorq_pd_database_check' "$out" || { echo "the database did not load under valgrind" >&2; exit 1; } ;; esac
  echo $(((many - few) / 10))
}

php -n "$here/app/index.php" 1 "$work/page.html" >/dev/null
have_valgrind=no
command -v valgrind >/dev/null && have_valgrind=yes
printf "%-5s %-5s | %-30s | %-36s | %s\n" rules cache "(a) watched call ns (plain/ext)" "(b) page: ratio ext/plain [min, max]" \
  "(c) instructions per page (plain / ext / added)"
for n in $sizes; do
  make_package "$n"
  for c in $caches; do
    : >"$work/a0"; : >"$work/a1"; : >"$work/b0"; : >"$work/b1"
    for _ in $(seq "$runs"); do
      plain "$c" "$here/micro.php" 200000 >>"$work/a0"
      with_ext "$n" "$c" "$here/micro.php" 200000 >>"$work/a1"
      plain "$c" "$here/app/index.php" 300 >>"$work/b0"
      with_ext "$n" "$c" "$here/app/index.php" 300 >>"$work/b1"
    done
    if [ -s "$work/log$n" ]; then echo "a rule fired: the benchmark is wrong" >&2; cat "$work/log$n" >&2; exit 1; fi
    a0=$(median <"$work/a0") a1=$(median <"$work/a1")
    page=$(ratios "$work/b0" "$work/b1")
    ins="not counted (no valgrind)"
    if [ "$have_valgrind" = yes ]; then
      i1=$n
      [ "$engine" = database ] && i1=${n}vg
      i0=$(instructions 0 "$c") i1=$(instructions "$i1" "$c")
      [ -n "$i0" ] && [ -n "$i1" ] || exit 1
      ins=$(awk -v a="$i0" -v b="$i1" 'BEGIN { printf "%d / %d (%+.1f%%)", a, b, (b - a) * 100 / a }')
    fi
    printf "%-5d %-5s | %8.1f / %8.1f (+%6.1f) | %-36s | %s\n" "$n" "$c" "$a0" "$a1" "$(awk -v a="$a0" -v b="$a1" 'BEGIN{print b-a}')" \
      "$page" "$ins"
  done
done
echo "engine: $engine; $runs interleaved pairs per row; rules reached by the page's calls, none fired"
