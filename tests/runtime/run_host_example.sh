#!/usr/bin/env bash
# Builds the example package, runs the README's host example on it and
# checks that the call it makes (a download piped into a shell) is reported
# by the rule for command lines that hit an RCE pattern.
set -euo pipefail
make_storage=$1 example=$2 package=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$package"/. "$work"/
(cd "$work" && "$make_storage" mkbin >/dev/null)
touch "$work/.vorq-lock"   # the package directory serves as the installation
out=$("$example" "$work")
echo "$out"
case "$out" in
  "rule 80101: Command line matching an RCE pattern"*"(block 1)") exit 0 ;;
  *) echo "the example call did not fire rule 80101" >&2; exit 1 ;;
esac
