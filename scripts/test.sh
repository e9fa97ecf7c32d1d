#!/usr/bin/env bash
# Builds and runs the whole test suite twice: an optimised build with warnings
# as errors, and an AddressSanitizer + UndefinedBehaviorSanitizer build; then
# runs each libFuzzer target for a bounded time (FUZZ_SECONDS, default 30);
# then builds the PHP extension and runs its tests (CLI and php-fpm); then
# builds, installs, tests and purges the Debian packages (scripts/deb-test.sh:
# it changes the machine while it runs; DEB_TEST=0 leaves it out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

echo "== optimised build (-Wall -Wextra -Werror) =="
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTORAGE_WERROR=ON -DSTORAGE_BENCH=ON >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" --output-on-failure

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSTORAGE_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure

echo "== fuzz targets (clang, libFuzzer) =="
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTORAGE_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$jobs"
seconds=${FUZZ_SECONDS:-30}
source scripts/fuzz-seeds.sh
for fuzzer in build/fuzz/*_fuzzer; do
  name=$(basename "$fuzzer" _fuzzer)
  corpus=build/fuzz/corpus-$name
  mkdir -p "$corpus"
  seeds=$(seeds_for "$name")
  if [ -n "$seeds" ] && [ -d "$seeds" ]; then cp -r "$seeds"/. "$corpus"/; fi
  echo "-- $name: ${seconds}s"
  (cd build/fuzz && "./$(basename "$fuzzer")" -max_total_time="$seconds" -timeout=25 -print_final_stats=0 "corpus-$name" 2>&1 | tail -n 3)
done
echo "== PHP extension: build with phpize, .phpt suite, php-fpm end to end =="
bash scripts/php-ext-test.sh build/release

echo "== Debian packages: build, lintian, install, php-fpm against the installed module, purge =="
if [ "${DEB_TEST:-1}" = 0 ]; then
  echo "skipped (DEB_TEST=0)"
else
  bash scripts/deb-test.sh
fi

echo "== all tests passed =="
