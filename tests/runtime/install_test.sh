#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the README's host
# example the way a host would: with pkg-config, against the installed
# header and library only; then runs it on the example package.
set -euo pipefail
build=$1 example_c=$2 package=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name vorq.pc | head -n 1)")/..
for f in include/vorq.h bin/make-storage; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
[ -e "$libdir/libvorq.so.0" ] && [ -L "$libdir/libvorq.so" ] || { echo "library or its link not installed"; exit 1; }
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -Wall -Wextra -Werror "$example_c" $(pkg-config --cflags --libs vorq) -o "$prefix/host"
work="$prefix/rules"
mkdir -p "$work"
cp -r "$package"/. "$work"/
(cd "$work" && "$prefix/bin/make-storage" mkbin >/dev/null)
touch "$work/.vorq-lock"
LD_LIBRARY_PATH="$libdir" "$prefix/host" "$work"
