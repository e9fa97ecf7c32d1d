#!/usr/bin/env bash
# Builds the PHP extension (scripts/php-ext-build.sh) and runs its tests:
# the .phpt suite of host/php/tests with PHP's own run-tests.php, then the
# end-to-end tests under php-fpm (scripts/php-fpm*-test.sh). The .phpt tests
# get the built extension, make-storage, vorq-publish and the pattern database
# writer of the tests through VORQ_SO, VORQ_MAKE_STORAGE, VORQ_PUBLISH and VORQ_PD_SEED, and the
# tests' wrapping extension through VORQ_WRAP_EXT_SO.
# Usage: scripts/php-ext-test.sh [CMAKE_BUILD_DIR]   (default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build/release}
bash scripts/php-ext-build.sh "$build"

ext=$root/build/php/ext
export VORQ_SO=$ext/modules/vorq.so
export VORQ_WRAP_EXT_SO=$ext/modules/wrap_ext.so
export VORQ_MAKE_STORAGE=$root/build/php/prefix/bin/make-storage
export VORQ_MAKE_PATTERNDB=$root/build/php/prefix/bin/make-patterndb
export VORQ_PUBLISH=$root/build/php/prefix/bin/vorq-publish
# The tests' pattern database writer (a test tool of the CMake build).
cmake --build "$build" --target pd_seed >/dev/null
export VORQ_PD_SEED=$(cd "$build" && pwd)/pd_seed
export NO_INTERACTION=1
# run-tests.php comes with php8.2-dev, beside the build files of phpize.
run_tests=$(php-config8.2 --extension-dir)/build/run-tests.php

echo "-- .phpt suite"
summary=$(mktemp)
php -n "$run_tests" -q -p "$(command -v php8.2)" --show-diff host/php/tests >"$summary" 2>&1 || true
# Failed tests with their diffs, and the counts.
tr '\r' '\n' <"$summary" | sed 's/\x1b\[[0-9;]*m//g' | grep -vE "^TEST [0-9]+/|^$" |
  sed -n '/^Running selected tests/,$p' | grep -v "^PASS " || true
passed=$(sed -n 's/^Tests passed *: *\([0-9]*\).*/\1/p' "$summary")
failed=$(sed -n 's/^Tests failed *: *\([0-9]*\).*/\1/p' "$summary")
skipped=$(sed -n 's/^Tests skipped *: *\([0-9]*\).*/\1/p' "$summary")
rm -f "$summary"
passed=${passed:-0} failed=${failed:-0} skipped=${skipped:-0}
echo "phpt: $passed passed, $failed failed, $skipped skipped"
if [ "$passed" -eq 0 ] || [ "$failed" -ne 0 ] || [ "$skipped" -ne 0 ]; then exit 1; fi

echo "-- vorq-check's parameter table against the extension's"
cmake --build "$build" --target checker_judged_text >/dev/null
bash tests/checker/host_params_test.sh "$VORQ_SO" "$VORQ_MAKE_STORAGE" "$(cd "$build" && pwd)/checker_judged_text" "$root"

for t in scripts/php-fpm*-test.sh; do
  echo "-- php-fpm end to end: $t"
  bash "$t"
done
