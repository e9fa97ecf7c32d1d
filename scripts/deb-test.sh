#!/usr/bin/env bash
# Builds the Debian packages (debian/) in a scratch copy of the tree, checks
# them with lintian, installs them on this machine, shows PHP loading the
# installed module with rules made by the installed make-storage, runs the
# php-fpm end-to-end tests against the installed module, then purges the
# packages and shows that nothing of them is left.
# Needs root (apt-get, dpkg): it changes the machine it runs on while it runs,
# and purges what it installed also when a step fails.
# Usage: scripts/deb-test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ "$(id -u)" -ne 0 ]; then exec sudo -E bash "$0" "$@"; fi

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
php_version=8.2
base=/usr/share/vorq-php-opts
logdir=/var/log/php$php_version-vorq
packages=(libvorq0 libvorq-dev vorq-tools php$php_version-vorq)

step() { echo "-- deb: $*"; }
fail() { echo "deb-test: FAIL: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vorq-deb-XXXXXX")
installed=()  # what this run installed, purged on the way out
cleanup() {
  if [ ${#installed[@]} -ne 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${installed[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv "not-installed"; then
    fail "$p is already on this machine (dpkg: $(dpkg-query -W -f='${Status}' "$p")): purge it first"
  fi
done

# The scratch copy: the files git knows (tracked, and new ones not ignored),
# so that no build directory of the tree is packaged.
src=$work/vorq
mkdir -p "$src"
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -
else
  tar -C "$root" --exclude=./build -cf - . | tar -C "$src" -xf -
fi
step "scratch copy of the tree in $src"

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# The build dependencies of debian/control (without those of the tests:
# the build runs no tests), the package checker, and what the tests of the
# installed packages use: PHP's CLI and FPM, the FastCGI client, logrotate.
{ apt-get build-dep -y -qq -P nocheck "$src" &&
  apt-get install -y -qq --no-install-recommends lintian php$php_version-cli php$php_version-fpm \
    php$php_version-opcache libfcgi-bin logrotate; } >"$work/deps.log" 2>&1 ||
  { cat "$work/deps.log"; fail "installing the build dependencies"; }
step "build dependencies installed"

log=$work/build.log
if ! (cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" DEB_BUILD_PROFILES=nocheck \
        dpkg-buildpackage -us -uc -b) >"$log" 2>&1; then
  tail -n 60 "$log"
  fail "dpkg-buildpackage"
fi
debs=("$work"/*.deb)
changes=("$work"/*.changes)
step "built $(cd "$work" && echo *.deb)"

lintian_out=$work/lintian.txt
lintian --fail-on error "${changes[@]}" >"$lintian_out" 2>&1 || { cat "$lintian_out"; fail "lintian reports errors"; }
grep -E '^[EWI]:' "$lintian_out" | sed 's/^/   /' || true
step "lintian: $(grep -c '^E:' "$lintian_out" || true) errors, $(grep -c '^W:' "$lintian_out" || true) warnings"

for p in "${packages[@]}"; do installed+=("$p"); done
for d in "${debs[@]}"; do
  case $d in *-dbgsym_*) installed+=("$(dpkg-deb -f "$d" Package)") ;; esac
done
(cd "$work" && apt-get install -y -qq ./*.deb) >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "apt-get install ./*.deb"; }
step "installed: $(dpkg-query -W -f='${Package} ${Version}\n' "${packages[@]}" | paste -sd, | sed 's/,/, /g')"
step "tools: $(dpkg -L vorq-tools | grep '^/usr/bin/' | paste -sd' ')"

# The module's own defaults (vorq.ini sets none) against what vorq.ini
# documents: a setting added to the module, or a default changed, without
# vorq.ini following fails here. A documented setting the module does not
# have (one of a module change still to be merged, or one removed) is only
# named. The base directory the package made must be the module's default.
defaults=$(php -r 'foreach (ini_get_all("vorq") as $k => $v) echo "$k = ", $v["global_value"], "\n";' |
  sed 's/ *$//' | sort)
documented=$(sed -n 's/^;\(vorq\.[a-z_]*\) *= *\(.*\)$/\1 = \2/p' /etc/php/$php_version/mods-available/vorq.ini |
  sed 's/ *$//' | sort)
missing=$(comm -23 <(echo "$defaults") <(echo "$documented"))
if [ -n "$missing" ]; then
  sed 's/^/   the module has, vorq.ini does not document: /' <<<"$missing"
  fail "vorq.ini does not document every setting of the module with its default"
fi
comm -13 <(echo "$defaults") <(echo "$documented") | sed 's/^/   note: vorq.ini documents a setting the module lacks: /'
[ "$(php -r 'echo rtrim(ini_get("vorq.base_dir"), "/");')" = "$base" ] || fail "the module's default base directory is not $base"
step "vorq.ini documents all $(wc -l <<<"$defaults") settings with the module's defaults"

modes=$(stat -c '%U:%G %a %n' "$base" "$base/.vorq-lock")
echo "$modes" | sed 's/^/   /'
[ "$modes" = "root:root 755 $base
root:root 644 $base/.vorq-lock" ] || fail "base directory or lock file: owner or mode"
for sapi in cli fpm; do
  link=/etc/php/$php_version/$sapi/conf.d/30-vorq.ini
  [ "$(readlink "$link" 2>/dev/null)" = /etc/php/$php_version/mods-available/vorq.ini ] ||
    fail "$link does not link to mods-available/vorq.ini"
done
step "base directory and lock file root-owned, pool users read only; enabled for cli and fpm (30-vorq.ini)"

mods=$(php -m 2>&1)
grep -x vorq <<<"$mods" | sed 's/^/   php -m: /' || { echo "$mods"; fail "php -m does not list vorq"; }
if grep -qiE "warning|error" <<<"$mods"; then echo "$mods"; fail "php -m printed a warning"; fi
# Its place in conf.d: after phar and the others, whose functions it watches.
order=$(ls /etc/php/$php_version/cli/conf.d | grep -nE "phar|vorq" | tr '\n' ' ')
step "php -m lists vorq; cli conf.d order: $order"

# The example package compiled by the installed make-storage, published into
# the installed base directory.
pkg=$work/example
cp -r "$src/examples" "$pkg"
(cd "$pkg" && make-storage mkbin >/dev/null)
if command -v vorq-publish >/dev/null; then
  (cd "$pkg" && vorq-publish "$base" >/dev/null)
  how="vorq-publish"
else
  install -o root -g root -m 0644 "$pkg/.rules" "$base/.rules.new"
  mv -f "$base/.rules.new" "$base/.rules"
  how="a rename"
fi
ri=$(php --ri vorq 2>&1)
echo "$ri" | sed 's/^/   /'
grep -q "^rules => $base/.rules" <<<"$ri" || fail "php --ri vorq: the published rules are not loaded"
step "php --ri vorq: the example's rules, published by $how, loaded from $base"

# The tests' FastCGI client copies PHP's own messages of each request to its
# standard error: kept aside, shown when a test fails.
for t in php-fpm-test.sh php-fpm-settings-test.sh; do
  VORQ_FPM_INSTALLED=1 bash "$src/scripts/$t" 2>"$work/fpm-stderr.txt" | sed 's/^/   /' ||
    { cat "$work/fpm-stderr.txt"; fail "$t against the installed module"; }
  step "$t passed against the installed module"
done

# The shipped rotation, run by logrotate itself on a log of the default pool user.
stat -c '%U:%G %a' "$logdir" | grep -qx "www-data:adm 750" || fail "$logdir: owner or mode"
install -o www-data -g adm -m 0640 /dev/null "$logdir/ci.log"
echo '{"event":"ci"}' >>"$logdir/ci.log"
logrotate -f -s "$work/logrotate.state" /etc/logrotate.d/php$php_version-vorq
[ -f "$logdir/ci.log.1" ] && [ "$(stat -c '%U:%G %a %s' "$logdir/ci.log")" = "www-data:adm 640 0" ] ||
  { ls -l "$logdir"; fail "logrotate did not rotate $logdir/ci.log in create mode"; }
step "logrotate: $logdir/ci.log rotated, a new empty one created (www-data:adm 0640)"

# Every file of the packages, as the .debs list them (directories are shared).
files=$work/files.txt
for d in "${debs[@]}"; do dpkg-deb -c "$d"; done | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' >"$files"
apt-get purge -y -qq "${installed[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge"; }
installed=()
left=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv "not-installed" && left+=("dpkg: $p")
done
while read -r f; do [ -e "$f" ] || [ -L "$f" ] && left+=("$f"); done <"$files"
while read -r l; do left+=("$l"); done < <(find /etc/php -name '*vorq*' 2>/dev/null)
while read -r l; do left+=("$l"); done < <(find /var/lib/php/modules -name vorq 2>/dev/null)
for d in "$base" "$logdir" /etc/logrotate.d/php$php_version-vorq; do [ -e "$d" ] && left+=("$d"); done
if [ ${#left[@]} -ne 0 ]; then printf '   left: %s\n' "${left[@]}"; fail "the purge left files behind"; fi
step "purged: no file of the packages, no conf.d link, no module state, base directory and log directory gone"
mods=$(php -m 2>&1)
grep -qx vorq <<<"$mods" && fail "php -m still lists vorq"
step "ok"
