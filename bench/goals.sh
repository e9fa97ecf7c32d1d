#!/usr/bin/env bash
# goals: every speed goal measured in one run, each printed as a ratio with
# its range and met / not met. It takes long: about 10 minutes on a 15-core
# machine once the earlier library is built (the application's rounds,
# make-patterndb at four sizes and three times at 10,000 rules), more on the
# first run and on a smaller machine; it is not part of CI. Each goal
# can be run alone (names below). Other work on the machine slows the
# wall-clock figures: every ratio is taken between sides interleaved in the
# same run, and the page goal counts instructions, which load does not move.
#
#   app    the wiki under php-fpm, 1,000 never-firing rules the pages reach
#          (bench/php_app/run.sh): throughput with / plain, median of the
#          per-round ratios [min, max]; >= 0.97 database, >= 0.90 storage
#   walk   the rule walk per call at 1,000 rules against the library of
#          commit BEFORE (check_chain_bench --before): speedup, median of the
#          repetitions [min, max]; >= 3
#   page   PHP page at 1,000 rules, code cache on, instructions per page
#          counted by callgrind (bench/php_overhead/run.sh): added share;
#          <= +40 % storage, <= +5 % database
#   floor  the database per call against its floor at FLOOR_SIZES rules
#          (make_patterndb_bench --floor): database / queue scan, and
#          database / queue scan plus the parameters' scan; <= 2
#   load   one worker's load at 10,000 rules against a plain read of the
#          same file (make_patterndb_bench --chain 10000: into the
#          allocator's reused block; --load 10000: also into fresh memory),
#          ".rules" and ".rulesdump"; <= 2
#   alloc  no allocation per call (the allocation test, storage walk on the
#          JIT and database): passes
#
# On a fresh Debian machine: scripts/install-deps.sh first (the build's
# packages); this script installs with apt-get what it needs beyond them
# (php8.2-fpm, valgrind, gcc; "apt-get update" once before the first).
# Usage: bench/goals.sh [GOAL...]   (default: all, in the order above)
#   environment: APP_PAIRS (7), APP_SECONDS (10), PAGE_RUNS (5),
#   FLOOR_SIZES ("100 1000 10000 100000"), BEFORE (c9edc6a)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
goals=("$@")
[ ${#goals[@]} -eq 0 ] && goals=(app walk page floor load alloc)
for g in "${goals[@]}"; do
  case $g in app|walk|page|floor|load|alloc) ;; *) echo "unknown goal: $g" >&2; exit 2 ;; esac
done
before_commit=${BEFORE:-c9edc6a}
build=$root/build/release
work=$(mktemp -d "${TMPDIR:-/tmp}/vorq-goals-XXXXXX")
trap 'rm -rf "$work"' EXIT
# The benchmarks' scratch files go here: a fixed name under /tmp would be
# shared with another run of the same benchmark on the machine.
mkdir -p "$work/tmp"
export TMPDIR=$work/tmp

updated=no
need() {  # command, Debian package
  { command -v "$1" || [ -x "/usr/sbin/$1" ]; } >/dev/null && return 0
  [ "$(id -u)" -eq 0 ] || { echo "$1 is missing: apt-get install $2" >&2; exit 1; }
  [ "$updated" = yes ] || { apt-get update -q >/dev/null; updated=yes; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$2" >/dev/null
}
need php-fpm8.2 php8.2-fpm
need valgrind valgrind
need gcc gcc

echo "== build (release, benchmarks on) and the PHP extension"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTORAGE_WERROR=ON -DSTORAGE_BENCH=ON >/dev/null
cmake --build "$build" -j3 >/dev/null
bash scripts/php-ext-build.sh "$build"
echo "commit $(git rev-parse --short HEAD), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%H:%M) UTC"

summary=$work/summary
: >"$summary"
# One line of the summary: goal, figure, range, target, met or not.
report() { printf '%-56s %-10s %-20s %-10s %s\n' "$1" "$2" "$3" "$4" "$5" | tee -a "$summary"; }
judge() {  # value, op (ge|le), bound
  awk -v v="$1" -v o="$2" -v b="$3" 'BEGIN { print ((o == "ge" && v >= b) || (o == "le" && v <= b)) ? "met" : "NOT MET" }'
}
# Median, minimum and maximum of the numbers on standard input: "M [A, B]".
spread() { sort -g | awk '{a[NR]=$1} END { m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2;
  printf "%.2f [%.2f, %.2f]", m, a[1], a[NR] }'; }

goal_app() {
  echo "== app: the wiki under php-fpm (bench/php_app/run.sh ${APP_PAIRS:-7} ${APP_SECONDS:-10})"
  bash bench/php_app/run.sh "${APP_PAIRS:-7}" "${APP_SECONDS:-10}" | tee "$work/app"
  local e line m r
  for e in database storage; do
    line=$(grep "^$e: " "$work/app")
    m=$(sed -E 's/.* plain ([0-9.]+) .*/\1/' <<<"$line")
    r=$(sed -E 's/.*(\[[^]]*\]).*/\1/' <<<"$line")
    local t=0.97
    [ "$e" = storage ] && t=0.90
    report "app throughput, $e / plain" "$m" "$r" ">= $t" "$(judge "$m" ge "$t")"
  done
}

goal_walk() {
  local before=$root/build/goals/before-$before_commit lib
  echo "== walk: check_chain_bench --before (the library of $before_commit)"
  if ! ls "$before"/build/libvorq.so.*.*.* >/dev/null 2>&1; then
    rm -rf "$before"
    mkdir -p "$before"
    git archive "$before_commit" | tar -x -C "$before"
    cmake -S "$before" -B "$before/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTORAGE_BENCH=ON >/dev/null
    cmake --build "$before/build" -j3 --target vorq >/dev/null
  fi
  lib=$(ls "$before"/build/libvorq.so.*.*.* | head -1)
  "$build/check_chain_bench" --before="$lib" --benchmark_filter='BM_check_chain/1000/' \
    --benchmark_out="$work/walk.json" --benchmark_out_format=json | tail -4
  # The speedup of each repetition: the earlier library's ns per call over this one's.
  php -n -r '$j = json_decode(file_get_contents($argv[1]), true);
    foreach ($j["benchmarks"] as $b) if (($b["run_type"] ?? "") === "iteration")
      printf("%.4f\n", $b["before_ns"] / $b["chain_ns"]);' "$work/walk.json" >"$work/speedups"
  local s
  s=$(spread <"$work/speedups")
  report "walk per call, 1,000 rules, speedup" "${s%% *}" "${s#* }" ">= 3" "$(judge "${s%% *}" ge 3)"
}

goal_page() {
  local e row ins pct
  for e in storage database; do
    echo "== page: SIZES=1000 CACHES=on bench/php_overhead/run.sh ${PAGE_RUNS:-5} $e"
    SIZES=1000 CACHES=on bash bench/php_overhead/run.sh "${PAGE_RUNS:-5}" "$e" | tee "$work/page-$e"
    row=$(grep -E '^1000 +on ' "$work/page-$e")
    ins=$(awk -F'|' '{print $4}' <<<"$row")
    pct=$(sed -E 's/.*\(\+?(-?[0-9.]+)%\).*/\1/' <<<"$ins")
    local t=40
    [ "$e" = database ] && t=5
    report "page instructions, $e, added %" "$pct" "(one count)" "<= +$t" "$(judge "$pct" le "$t")"
  done
}

# The floor and load benchmarks' packages have first-character rules on
# marked letters ("c:E"). A make-patterndb that refuses such rules ([0397])
# would fail on them: then those rules get the unmarked letter (NO_MARKED=1)
# and the summary says so.
marked_probe() {
  local d=$work/probe
  mkdir -p "$d"
  printf '%s\n' 'preffix:' '  - e: [system, exec]' 'rules_group:' '  - group:' '      group_id: 1' '      group_name: g' \
    '      app_name_id: 0' '      enabled: yes' 'rules:' '  - rule:' '      id: 1' '      description: marked' \
    "      detection: 'c:E'" "      check_buf: 'r:curl'" '      group_id: 1' >"$d/rules.yaml"
  local out
  out=$(cd "$d" && "$build/make-patterndb" 2>&1 >/dev/null || true)
  if ! grep -q '^\[0397\]' <<<"$out"; then
    unset NO_MARKED
    floor_note=""
  else
    export NO_MARKED=1
    floor_note=" (NO_MARKED=1)"
    echo "make-patterndb refuses rules on marked letters here: the packages put them on the unmarked letter (NO_MARKED=1)"
  fi
}

goal_floor() {
  marked_probe
  local sizes=${FLOOR_SIZES:-100 1000 10000 100000} n row r
  echo "== floor: make_patterndb_bench --floor $sizes"
  # shellcheck disable=SC2086
  "$build/make_patterndb_bench" --floor $sizes | tee "$work/floor"
  for n in $sizes; do
    row=$(grep -E "^\| $n \|" "$work/floor")
    r=$(grep "^range at $n rules" "$work/floor")
    local q qp rq rqp
    q=$(awk -F'|' '{gsub(/ /, "", $9); print $9}' <<<"$row")
    qp=$(awk -F'|' '{gsub(/ /, "", $12); print $12}' <<<"$row")
    rq=$(sed -E 's/.*floor (\[[^]]*\]), .*/\1/' <<<"$r")
    rqp=$(sed -E 's/.*parameters (\[[^]]*\]).*/\1/' <<<"$r")
    report "database / queue scan, $n rules$floor_note" "$q" "$rq" "<= 2" "$(judge "$q" le 2)"
    report "database / queue + params scan, $n rules$floor_note" "$qp" "$rqp" "<= 2" "$(judge "$qp" le 2)"
  done
}

goal_load() {
  marked_probe
  echo "== load: make_patterndb_bench --chain 10000"
  "$build/make_patterndb_bench" --chain 10000 | tee "$work/load"
  local row r a b ra rb
  row=$(grep -E '^\| 10000 \|' "$work/load")
  r=$(grep '^range at 10000 rules' "$work/load")
  a=$(awk -F'|' '{gsub(/ /, "", $10); print $10}' <<<"$row")
  b=$(awk -F'|' '{gsub(/ /, "", $14); print $14}' <<<"$row")
  ra=$(sed -E 's/.*\.rules \/ read (\[[^]]*\]), .*/\1/' <<<"$r")
  rb=$(sed -E 's/.*\.rulesdump \/ read (\[[^]]*\]).*/\1/' <<<"$r")
  report "load .rules / plain read, 10,000 rules$floor_note" "$a" "$ra" "<= 2" "$(judge "$a" le 2)"
  report "load .rulesdump / read, 10,000 rules$floor_note" "$b" "$rb" "<= 2" "$(judge "$b" le 2)"
  # The same loads against a read into fresh memory, as a worker's first
  # read of the file gets it (the read above reuses the allocator's block).
  echo "== load: make_patterndb_bench --load 10000"
  "$build/make_patterndb_bench" --load 10000 | tee "$work/load-fresh"
  row=$(grep -E '^\| 10000, against a read into fresh memory \|' "$work/load-fresh")
  a=$(awk -F'|' '{split($6, v, " "); print v[1]}' <<<"$row")
  ra=$(awk -F'|' '{split($6, v, " "); gsub(/[()]/, "", v[2]); print "[" v[2] "]"}' <<<"$row")
  b=$(awk -F'|' '{split($10, v, " "); print v[1]}' <<<"$row")
  rb=$(awk -F'|' '{split($10, v, " "); gsub(/[()]/, "", v[2]); print "[" v[2] "]"}' <<<"$row")
  report "load .rules / read into fresh memory, 10,000 rules" "$a" "$ra" "<= 2" "$(judge "$a" le 2)"
  report "load .rulesdump / read into fresh memory, 10,000 rules" "$b" "$rb" "<= 2" "$(judge "$b" le 2)"
}

goal_alloc() {
  echo "== alloc: runtime_alloc_tests"
  if "$build/runtime_alloc_tests" | tee "$work/alloc" | tail -3; then
    report "allocations per call ($(grep -c '^\[       OK' "$work/alloc") tests)" "0" "" "0" "met"
  else
    report "allocations per call" "some" "" "0" "NOT MET"
  fi
}

for g in "${goals[@]}"; do "goal_$g"; done
echo
echo "== goals ($(date -u +%H:%M) UTC, load average $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-56s %-10s %-20s %-10s %s\n' goal figure range target result
cat "$summary"
