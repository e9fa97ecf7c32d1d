#!/usr/bin/env bash
# Builds the PHP extension host/php against the run-time library of a CMake
# build directory: installs the library (header, vorq.pc, make-storage) into
# build/php/prefix, then runs phpize, configure and make in a copy of
# host/php at build/php/ext, so that the source tree stays clean.
# Usage: scripts/php-ext-build.sh [CMAKE_BUILD_DIR]   (default build/release)
# Prints nothing but errors; the extension is build/php/ext/modules/vorq.so,
# beside it the tests' own extension wrap_ext.so (host/php/tests/wrap_ext,
# built the same way in build/php/wrap_ext).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build/release}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

out=$root/build/php
prefix=$out/prefix
cmake --build "$build" --target vorq make-storage -j "$jobs" >/dev/null
cmake --install "$build" --prefix "$prefix" >/dev/null

rm -rf "$out/ext"
mkdir -p "$out"
cp -r host/php "$out/ext"
cd "$out/ext"
phpize >/dev/null 2>&1 || { echo "php-ext-build: phpize failed (is php8.2-dev installed?)" >&2; exit 1; }
PKG_CONFIG_PATH=$prefix/lib/pkgconfig ./configure -q >configure.log 2>&1 ||
  { cat configure.log >&2; echo "php-ext-build: configure failed" >&2; exit 1; }
make -j "$jobs" >make.log 2>&1 || { cat make.log >&2; echo "php-ext-build: make failed" >&2; exit 1; }
# The extension is C: any compiler warning is a fault to mend.
if grep -E "warning:" make.log >&2; then echo "php-ext-build: compiler warnings" >&2; exit 1; fi
test -f modules/vorq.so

rm -rf "$out/wrap_ext"
cp -r "$root/host/php/tests/wrap_ext" "$out/wrap_ext"
cd "$out/wrap_ext"
phpize >/dev/null 2>&1 || { echo "php-ext-build: phpize failed for wrap_ext" >&2; exit 1; }
./configure -q >configure.log 2>&1 || { cat configure.log >&2; echo "php-ext-build: wrap_ext configure failed" >&2; exit 1; }
make -j "$jobs" >make.log 2>&1 || { cat make.log >&2; echo "php-ext-build: wrap_ext make failed" >&2; exit 1; }
if grep -E "warning:" make.log >&2; then echo "php-ext-build: compiler warnings in wrap_ext" >&2; exit 1; fi
cp modules/wrap_ext.so "$out/ext/modules/wrap_ext.so"
