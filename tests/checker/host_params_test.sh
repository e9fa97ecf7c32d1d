#!/usr/bin/env bash
# vorq-check fills the parameter table as the PHP extension does: long
# parameters of many shapes are passed to a watched function inside PHP with
# vorq.log_all=1, and the table texts of the verdict lines ("table_params")
# are compared with the tool's (judged_text).
# Usage: host_params_test.sh VORQ_SO MAKE_STORAGE JUDGED_TEXT SOURCE_ROOT
set -euo pipefail
so=$1 make_storage=$2 judged=$3 root=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/vorq-check-host-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pkg" "$work/base" "$work/in"
cp "$root"/examples/* "$work/pkg/" 2>/dev/null || true
(cd "$work/pkg" && "$make_storage" mkbin >/dev/null)
cp "$work/pkg/.rules" "$work/base/.rules"
touch "$work/base/.vorq-lock"
# The shapes the normalisation was written for, and random mixtures of the
# bytes it treats specially, from 900 to 6000 bytes.
python3 - "$work/in" <<'PY'
import random, sys
out = sys.argv[1]
shapes = [
    "x" * 1024, " " * 1020 + "| sh", "curl x" + " " * 2000 + "| sh",
    "cat " + "/" * 600 + "./././etc" + "/" * 500 + "passwd", "/" * 1100 + ".x", "a" + "/" * 1100 + ".",
    "a" * 600 + " " * 100 + "b" * 600, "a" * 1500 + " " * 3000 + "z", "q" * 3000 + "/" + "." * 900,
    "w" * 2000 + " \t\n" * 400 + "/./" * 300,
]
rng = random.Random(20261221)
alphabet = [" ", "\t", "/", ".", "a", "b", "\n", "./", "/."]
for n in range(40):
    shapes.append("".join(rng.choice(alphabet) for _ in range(rng.randint(900, 6000))))
for i, s in enumerate(shapes):
    open(f"{out}/{i:03d}", "wb").write(s.encode())
PY
cat >"$work/t.php" <<'PHP'
<?php
foreach (glob($argv[1] . '/*') as $f) { $t = file_get_contents($f); base64_decode($t); }
PHP
php -n -d extension="$so" -d vorq.base_dir="$work/base" -d vorq.log="$work/vorq.log" -d vorq.log_all=1 \
  "$work/t.php" "$work/in" >/dev/null
"$judged" "$work"/in/* >"$work/tool"
python3 - "$work/vorq.log" "$work/tool" <<'PY'
import json, sys
host = []
for line in open(sys.argv[1], encoding="utf-8"):
    d = json.loads(line)
    if d.get("event") == "verdict" and d.get("function") == "base64_decode":
        host.append(d["table_params"][0].encode("latin-1").hex())
tool = [l.strip() for l in open(sys.argv[2])]
if len(host) != len(tool):
    sys.exit(f"{len(host)} verdict lines for {len(tool)} parameters")
bad = [i for i, (h, t) in enumerate(zip(host, tool)) if h != t]
if bad:
    sys.exit(f"the table texts differ for inputs {bad}")
print(f"{len(tool)} long parameters: the tool's table texts are the extension's")
PY
