#!/usr/bin/env bash
# Builds make-storage and make-patterndb and runs "make-storage mkbin" and
# "make-patterndb --skip-untranslatable" on the bundled example package, in a
# scratch copy so that the repository stays clean; then shows what they made.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target make-storage make-patterndb

work=$(mktemp -d "${TMPDIR:-/tmp}/make-storage-example-XXXXXX")
cp -r examples/. "$work"/
echo "== make-storage mkbin in $work =="
(cd "$work" && "$root/build/release/make-storage" mkbin)
echo "== result =="
f="$work/.rules"
ls -l "$f"
field() { od -An -j "$1" -N "$2" -t "$3" "$f" | tr -d ' '; }
echo "format marker:      $(field 0 1 u1)"
echo "area size:          $(field 1 8 u8) bytes"
echo "area checksum:      0x$(field 9 4 x4)"
echo "relocation entries: $(field 13 8 u8)"
echo "== make-patterndb --skip-untranslatable in $work =="
(cd "$work" && "$root/build/release/make-patterndb" --skip-untranslatable 2>&1 | tail -n 1)
db="$work/.rules.v2"
ls -l "$db"
echo "database magic:     $(od -An -N 8 -t x1 "$db" | tr -s ' ')"
