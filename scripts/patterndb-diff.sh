#!/usr/bin/env bash
# The differential test of the two engines (storage rule walk against the
# pattern database of make-patterndb) on a longer budget than CI's:
#   scripts/patterndb-diff.sh [PACKAGES] [RULES] [CALLS] [FUZZ_SECONDS]
# (defaults 40 packages of 300 rules, 20000 calls each, 300 s of random
# packages). Uses build/release, building it when missing. A mismatch prints
# the smallest disagreeing call, the rules involved and the seed to replay it
# (PD_DIFF_SEED, PD_DIFF_FUZZ_SEED).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
if [ ! -x build/release/runtime_tests ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTORAGE_WERROR=ON >/dev/null
fi
cmake --build build/release -j "$jobs" --target runtime_tests make-storage make-patterndb
export PD_DIFF_PACKAGES=${1:-40} PD_DIFF_RULES=${2:-300} PD_DIFF_CALLS=${3:-20000} PD_DIFF_FUZZ_SECONDS=${4:-300}
export PD_DIFF_SEED=${PD_DIFF_SEED:-$RANDOM}
echo "packages $PD_DIFF_PACKAGES x $PD_DIFF_RULES rules, $PD_DIFF_CALLS calls each, seed $PD_DIFF_SEED; random packages for ${PD_DIFF_FUZZ_SECONDS}s"
exec build/release/runtime_tests --gtest_filter='PatternDbDifferential.*'
