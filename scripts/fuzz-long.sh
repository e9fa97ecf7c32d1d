#!/usr/bin/env bash
# Long fuzzing: runs every libFuzzer target built by the fuzz build of
# scripts/test.sh (build/fuzz/*_fuzzer) for SECONDS on WORKERS parallel jobs
# each, then prints per target the executions of all its jobs and its
# findings (crash, leak, timeout and out-of-memory inputs).
#
#   bash scripts/fuzz-long.sh [SECONDS [WORKERS [TARGET...]]]
#
# Then the long form of the installed-file tables: every signed file kind
# with SIGNED_FLIPS (default 5000) bits flipped across it, each to be refused
# for its signature, and the non-regular installed files, through the
# sanitizer build's runtime_tests (build/asan; build/release when there is
# none; skipped when neither is built).
#
# SECONDS defaults to 600, WORKERS to the number of processors; TARGETs are
# names such as "restore" (default: every target). Each target keeps its
# corpus in build/fuzz/corpus-<target> (seeded from the fixtures, grown by
# every run) and writes its findings and job logs under
# build/fuzz/long-<target>/. The target "damage" (run with the others when
# no TARGET is named) is the long form of the damaged-relocation table:
# every bit of every byte of every relocation entry and of the header of the
# example storage, each copy loaded and used, in the ASan build's
# runtime_tests (build/asan, or DAMAGE_TESTS=path); its log is
# build/fuzz/long-damage.log. Status 1 when any target has a finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/fuzz-seeds.sh

seconds=${1:-600}
workers=${2:-$(nproc 2>/dev/null || echo 2)}
shift $(( $# < 2 ? $# : 2 ))
case "$seconds$workers" in
  *[!0-9]*) echo "usage: $0 [SECONDS [WORKERS [TARGET...]]]" >&2; exit 2 ;;
esac

targets=()
damage=0
if [ $# -gt 0 ]; then
  for name in "$@"; do
    if [ "$name" = damage ]; then damage=1; else targets+=("build/fuzz/${name}_fuzzer"); fi
  done
else
  damage=1
  for f in build/fuzz/*_fuzzer; do [ -e "$f" ] && targets+=("$f"); done
fi
if [ ${#targets[@]} -eq 0 ] && [ "$damage" = 0 ]; then
  echo "no fuzz targets in build/fuzz: run the fuzz build of scripts/test.sh first" >&2
  exit 2
fi

results=()
found_any=0
for fuzzer in "${targets[@]}"; do
  name=$(basename "$fuzzer" _fuzzer)
  if [ ! -x "$fuzzer" ]; then echo "no such fuzz target: $fuzzer" >&2; exit 2; fi
  corpus=$root/build/fuzz/corpus-$name
  out=$root/build/fuzz/long-$name
  mkdir -p "$corpus"
  rm -rf "$out" && mkdir -p "$out"
  seeds=$(seeds_for "$name")
  if [ -n "$seeds" ] && [ -d "$seeds" ]; then cp -r "$seeds"/. "$corpus"/; fi
  echo "-- $name: ${seconds}s on $workers workers"
  # Every job writes its log fuzz-<n>.log into the current directory. A job
  # that finds something stops; libFuzzer's status is then not 0, which is
  # reported through the findings below rather than ending this script.
  (cd "$out" && "$root/$fuzzer" -jobs="$workers" -workers="$workers" -max_total_time="$seconds" \
     -print_final_stats=1 -artifact_prefix="$out/" "$corpus" >/dev/null 2>&1) || true
  execs=0
  for log in "$out"/fuzz-*.log; do
    [ -e "$log" ] || continue
    n=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
    execs=$((execs + ${n:-0}))
  done
  findings=$(find "$out" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
               -o -name 'oom-*' -o -name 'slow-unit-*' \) | wc -l)
  [ "$findings" -gt 0 ] && found_any=1
  results+=("$(printf '%-14s %14s %9s  %s' "$name" "$execs" "$findings" "$out")")
done

tests=""
for t in build/asan/runtime_tests build/release/runtime_tests; do
  if [ -x "$t" ]; then tests=$t; break; fi
done
if [ -n "$tests" ]; then
  flips=${SIGNED_FLIPS:-5000}
  echo "-- installed files: $flips flips per signed kind, non-regular files ($tests)"
  log=$root/build/fuzz/long-installed-files.log
  mkdir -p "$(dirname "$log")"
  if VORQ_SIGNED_FLIPS=$flips ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 "$tests" \
       --gtest_filter='RuntimeSignedFiles.*:RuntimeInstalledFiles.*' >"$log" 2>&1; then
    findings=0
  else
    findings=$(grep -c 'Failure' "$log" || true)
    [ "$findings" -gt 0 ] || findings=1
    found_any=1
  fi
  results+=("$(printf '%-14s %14s %9s  %s' installed-files "$flips/kind" "$findings" "$log")")
fi

if [ "$damage" = 1 ]; then
  damage_bin=${DAMAGE_TESTS:-$root/build/asan/runtime_tests}
  log=$root/build/fuzz/long-damage.log
  mkdir -p "$root/build/fuzz"
  if [ -x "$damage_bin" ]; then
    echo "-- damage: every relocation and header bit of the example storage ($damage_bin)"
    findings=0
    VORQ_DAMAGE_LONG=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      "$damage_bin" --gtest_filter='RuntimeLoadDamage.*' >"$log" 2>&1 || findings=1
    copies=$(sed -n 's/^\([0-9]*\) damaged copies.*/\1/p' "$log" | head -n 1)
    [ "$findings" -gt 0 ] && found_any=1
    results+=("$(printf '%-14s %14s %9s  %s' damage "${copies:-0}" "$findings" "$log")")
  else
    echo "no $damage_bin: build the ASan tree for the damage table" >&2
    [ ${#targets[@]} -eq 0 ] && exit 2
  fi
fi

echo
printf '%-14s %14s %9s  %s\n' target executions findings "findings and job logs"
printf '%s\n' "${results[@]}"
exit "$found_any"
