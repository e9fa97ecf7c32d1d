#!/usr/bin/env bash
# What the library exports: exactly the entry points that include/vorq.h
# marks VORQ_API, plus its four data symbols; make-storage exports the same.
set -euo pipefail
lib=$1 exe=$2 header=$3
fail=0
# Every defined dynamic symbol, of any type (a version node is an absolute one).
exported() { nm -D --defined-only "$1" | awk '{print $3}' | sed 's/@.*//' | sort -u; }
lib_syms=$(exported "$lib")
declared=$( { grep -v "^#" "$header" | grep -o 'VORQ_API [^(;]*(' | sed -E 's/.*[ *]([a-zA-Z_0-9]+)\($/\1/';
              grep -o 'VORQ_API extern [^;]*;' "$header" | sed -E 's/.*[ *]([a-zA-Z_0-9]+);$/\1/'; } | sort -u)
extra=$(comm -23 <(echo "$lib_syms") <(echo "$declared"))
missing=$(comm -13 <(echo "$lib_syms") <(echo "$declared"))
if [ -n "$extra" ]; then echo "exported but not in the header:"; echo "$extra"; fail=1; fi
if [ -n "$missing" ]; then echo "declared in the header but not exported:"; echo "$missing"; fail=1; fi
exe_syms=$(exported "$exe" | grep -E '^(vorq_|stat_rgx_time$|STR_WL_)' || true)
if [ "$exe_syms" != "$lib_syms" ]; then
  echo "make-storage and the library export different entry points:"
  diff <(echo "$lib_syms") <(echo "$exe_syms") || true
  fail=1
fi
if readelf -d "$lib" | grep -q 'SONAME.*libvorq.so.0'; then :; else echo "soname is not libvorq.so.0"; fail=1; fi
echo "$(echo "$lib_syms" | wc -l) symbols exported"
exit $fail
