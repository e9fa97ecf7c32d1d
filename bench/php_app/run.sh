#!/usr/bin/env bash
# php_app: a real PHP application (the wiki of Debian's "dokuwiki" package,
# which needs no database server) under php-fpm with the code cache on, its
# throughput plain and with the vorq extension holding RULES rules that the
# application's watched calls reach but that never fire, once as the storage
# (".rules") and once as the pattern database (".rules.v2", make-patterndb).
#
# What it does, all in a scratch directory (nothing is installed into the
# system but the packages named below):
#  1. fetches the wiki and its PHP libraries with "apt-get download" (cached
#     in build/php_app/debs) and unpacks them with "dpkg -x" into a scratch
#     root, the package's absolute paths pointed into it; puts the pages of
#     bench/php_app/pages/ into it (a start page and six pages of links,
#     tables, lists and highlighted code) and builds the search index;
#  2. builds fcgi_load.c, the FastCGI load generator (CLIENTS threads, a
#     connection per request, the variables a web server passes);
#  3. finds which watched functions the pages call: a php-fpm master with
#     the extension, "vorq.log_all=1" and a package of the example's function
#     families whose one rule cannot fire; prints the watched calls per
#     request by function;
#  4. writes the package (make_package.php: RULES rules on the letters of
#     those calls, each with a corpus expression that none of their
#     parameters matches), builds ".rules" (make-storage mkbin) and
#     ".rules.v2" (make-patterndb); any rule that fires on a page is left out
#     and the package made again;
#  5. starts three masters of WORKERS static workers each: plain PHP, the
#     extension with the storage, the extension with the database; checks
#     that every page's answer through either extension is byte for byte the
#     plain one and that no verdict line is logged;
#  6. PAIRS rounds: each master in turn gets SECONDS of load from CLIENTS
#     clients over the page mix (page views, two searches), the order
#     rotating from round to round; every answer is compared with the plain
#     one. Prints the median of the per-round ratios (with the extension /
#     plain) with their minimum and maximum, per engine, against the goals
#     (>= 0.97 with the database, >= 0.90 with the storage).
# Needs: scripts/php-ext-build.sh first; php8.2-fpm and gcc, which it
# installs with apt-get when they are missing ("apt-get update" once
# first); the wiki's packages are downloaded, not installed. Takes about
# 3 * PAIRS * SECONDS seconds plus a minute of set-up (make-patterndb).
# Usage: bench/php_app/run.sh [PAIRS [SECONDS]]
#   environment: RULES (1000), WORKERS (8), CLIENTS (8), KEEP=1 (keep and
#   print the scratch directory), LETTERS (the letters the rules use instead
#   of those of every family the pages call, e.g. "i": rules that only the
#   includes reach, to see what each kind of call costs), NO_CHECK_BUF=1
#   (rules that test no parameter: what the parameter tests cost), PROFILE=1 (after
#   the rounds, perf of one worker of each master under load, top symbols)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/bench/php_app
pairs=${1:-7}
seconds=${2:-10}
rules=${RULES:-1000}
workers=${WORKERS:-8}
clients=${CLIENTS:-8}
so=$root/build/php/ext/modules/vorq.so
make_storage=$root/build/php/prefix/bin/make-storage
make_patterndb=$root/build/php/prefix/bin/make-patterndb
corpus=$root/../shared/corpus/crs/regexes.tsv
fpm=$(command -v php-fpm8.2 || echo /usr/sbin/php-fpm8.2)
[ -f "$so" ] && [ -x "$make_patterndb" ] || { echo "run scripts/php-ext-build.sh first" >&2; exit 1; }
[ -f "$corpus" ] || { echo "the shared corpus is missing: $corpus" >&2; exit 1; }
updated=no
need() {  # command, Debian package
  command -v "$1" >/dev/null && return 0
  [ "$(id -u)" -eq 0 ] || { echo "$1 is missing: apt-get install $2" >&2; exit 1; }
  [ "$updated" = yes ] || { apt-get update -q >/dev/null; updated=yes; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$2" >/dev/null
}
[ -x "$fpm" ] || need php-fpm8.2 php8.2-fpm
need gcc gcc
fpm=$(command -v php-fpm8.2 || echo /usr/sbin/php-fpm8.2)
opcache_so=$(php-config8.2 --extension-dir)/opcache.so
work=$(mktemp -d "${TMPDIR:-/tmp}/vorq-app-XXXXXX")
masters=()
stop_all() {
  local p
  for p in "${masters[@]}"; do
    kill -QUIT "$p" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  masters=()
}
cleanup() { stop_all; if [ "${KEEP:-0}" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi; }
trap cleanup EXIT

# 1. The wiki in a scratch root.
debs=$root/build/php_app/debs
mkdir -p "$debs"
if ! ls "$debs"/dokuwiki_*.deb >/dev/null 2>&1; then
  [ "$updated" = yes ] || apt-get update -q >/dev/null 2>&1 || true
  (cd "$debs" && apt-get download dokuwiki php-geshi libphp-simplepie php-phpseclib php-random-compat >/dev/null 2>&1) ||
    { echo "apt-get download of the wiki failed (run apt-get update first)" >&2; exit 1; }
fi
R=$work/root
mkdir -p "$R"
for d in "$debs"/*.deb; do dpkg -x "$d" "$R"; done
# The package's links and paths name /etc/dokuwiki, /var/lib/dokuwiki,
# /usr/share/dokuwiki and /usr/share/php*: all point into the scratch root.
find "$R" -type l | while read -r l; do
  t=$(readlink "$l"); case $t in /*) ln -sfn "$R$t" "$l" ;; esac
done
grep -rlE "/(etc|var/lib|usr/share)/(dokuwiki|php)" "$R/usr/share/dokuwiki" "$R/etc/dokuwiki" | while read -r f; do
  sed -i -E "s#(^|[^A-Za-z0-9_./-])(/etc/dokuwiki|/var/lib/dokuwiki|/usr/share/dokuwiki|/usr/share/php)#\1$R\2#g" "$f"
done
docroot=$R/usr/share/dokuwiki
data=$R/var/lib/dokuwiki/data
# An open wiki (no logins); no trail of visited pages, which would make a
# page's text depend on the visitor's history.
cat >"$R/etc/dokuwiki/local.php" <<'EOF'
<?php
$conf['title'] = 'Field Notes';
$conf['lang'] = 'en';
$conf['useacl'] = 0;
$conf['userewrite'] = 0;
$conf['breadcrumbs'] = 0;
EOF
cp -r "$here/pages/." "$data/pages/"
# Pages last changed long ago: the search shows "N years ago", which does
# not change during a run.
find "$data/pages" -type f -exec touch -d 2024-03-01T12:00:00 {} +
mkdir -p "$work/sessions"
php -n "$docroot/bin/indexer.php" -q >/dev/null 2>&1 || php -n "$docroot/bin/indexer.php" >/dev/null 2>&1

# 2. The load generator.
gcc -O2 -Wall -Wextra -pthread -o "$work/fcgi_load" "$here/fcgi_load.c"
load() { "$work/fcgi_load" -s "$work/$1.sock" -r "$docroot" -u "$work/urls" "${@:2}"; }
# The page mix: page views of every page, each a few times, and two searches.
{
  for _ in 1 2 3; do
    for p in start notes:overview notes:deployment notes:backups notes:monitoring notes:php_tuning notes:incidents \
      wiki:syntax wiki:welcome; do echo "doku.php id=$p"; done
  done
  echo "doku.php do=search&id=start&q=workers"
  echo "doku.php do=search&id=notes:overview&q=restore+drill"
} >"$work/urls"

# A master NAME with the extension's settings ARGS (none: plain PHP).
start_master() {  # name, php -d arguments
  local name=$1
  shift
  printf '[global]\npid = %s\nerror_log = %s\ndaemonize = no\n[%s]\nlisten = %s\npm = static\npm.max_children = %s\nclear_env = yes\ncatch_workers_output = yes\n' \
    "$work/$name.pid" "$work/$name.fpmlog" "$name" "$work/$name.sock" "$workers" >"$work/$name.conf"
  local as_root=()
  [ "$(id -u)" -eq 0 ] && as_root=(-R)
  "$fpm" -n -F "${as_root[@]}" -y "$work/$name.conf" -d zend_extension="$opcache_so" -d opcache.enable=1 \
    -d opcache.validate_timestamps=0 -d opcache.memory_consumption=128 -d opcache.jit=off \
    -d session.save_path="$work/sessions" -d display_errors=1 -d html_errors=0 "$@" >"$work/$name.out" 2>&1 &
  masters+=($!)
  for _ in $(seq 100); do [ -S "$work/$name.sock" ] && break; sleep 0.1; done
  [ -S "$work/$name.sock" ] || { cat "$work/$name.out" "$work/$name.fpmlog" >&2; echo "php-fpm did not start" >&2; exit 1; }
}
ext_args() {  # base directory, log file, more settings
  printf '%s\n' "-d" "extension=$so" "-d" "vorq.base_dir=$1/" "-d" "vorq.log=$2" "${@:3}"
}
install_base() {  # package directory, base directory, with the database (yes/no)
  mkdir -p "$2/sigs/PA_RULES_VERSION"
  touch "$2/.vorq-lock"
  cp "$1/.rules" "$2/.rules"
  rm -f "$2/.rules.v2"
  if [ "$3" = yes ]; then cp "$1/.rules.v2" "$2/.rules.v2"; fi
}

# 3. The watched calls of the pages.
mkdir -p "$work/pkg0" "$work/base0"
php -n "$here/make_package.php" 0 "$work/pkg0"
(cd "$work/pkg0" && "$make_storage" mkbin >/dev/null)
install_base "$work/pkg0" "$work/base0" no
mapfile -t a < <(ext_args "$work/base0" "$work/calls.log" -d vorq.log_all=1)
start_master find "${a[@]}"
mkdir -p "$work/find"
load find -d "$work/find" >/dev/null   # the first answers fill the caches
: >"$work/calls.log"
load find -d "$work/find"
stop_all
n_urls=$(grep -c . "$work/urls")
echo "watched calls per request (mean over the $n_urls requests of the mix, by function):"
php -n -r '
  $c = []; $n = 0;
  foreach (file($argv[1]) as $line) { $l = json_decode($line, true); if (($l["event"] ?? "") !== "verdict") continue;
    if ($l["function"] === "(request start)") { $n++; continue; } $c[$l["function"]] = ($c[$l["function"]] ?? 0) + 1; }
  arsort($c); $t = array_sum($c);
  foreach ($c as $f => $k) printf("  %-22s %7.1f\n", $f, $k / $argv[2]);
  printf("  %-22s %7.1f\n", "all", $t / $argv[2]);' "$work/calls.log" "$n_urls"
# The letters of the families whose functions were called.
letters=$(php -n -r '
  $fam = ["e" => "system exec shell_exec passthru popen proc_open pcntl_exec", "i" => "include include_once require require_once",
    "f" => "fopen file_get_contents file_put_contents fwrite move_uploaded_file symlink",
    "u" => "curl_init curl_exec curl_multi_exec fsockopen pfsockopen stream_socket_client socket_connect", "m" => "mail",
    "v" => "eval assert create_function call_user_func preg_replace", "d" => "base64_decode gzinflate gzuncompress str_rot13 strrev"];
  $seen = [];
  foreach (file($argv[1]) as $line) { $l = json_decode($line, true); foreach ($fam as $k => $names)
    if (in_array($l["function"] ?? "", explode(" ", $names), true)) $seen[$k] = true; }
  echo implode("", array_keys($seen));' "$work/calls.log")
[ -n "$letters" ] || { echo "the pages made no watched call: the benchmark is wrong" >&2; exit 1; }
letters=${LETTERS:-$letters}
echo "letters of the rules: $letters"

# 4. The package; what fires on a page is left out and the package made again.
pkg=$work/pkg
mkdir -p "$pkg"
: >"$work/excluded"
ok=no
for _ in $(seq 10); do
  php -n "$here/make_package.php" "$rules" "$pkg" "$corpus" "$work/calls.log" "$letters" "$work/excluded"
  (cd "$pkg" && "$make_storage" mkbin >/dev/null)
  (cd "$pkg" && "$make_patterndb" >"$work/patterndb.out")
  install_base "$pkg" "$work/base-storage" no
  install_base "$pkg" "$work/base-database" yes
  rm -f "$work"/storage.log "$work"/database.log
  start_master plain
  mapfile -t a < <(ext_args "$work/base-storage" "$work/storage.log")
  start_master storage "${a[@]}"
  mapfile -t a < <(ext_args "$work/base-database" "$work/database.log")
  start_master database "${a[@]}"
  for m in plain storage database; do
    rm -rf "$work/ans-$m"; mkdir -p "$work/ans-$m"
    load "$m" -d "$work/ans-$m" >/dev/null   # caches filled
    load "$m" -d "$work/ans-$m"
  done
  fired=$(cat "$work"/storage.log "$work"/database.log 2>/dev/null | grep -o '"rule_id":[0-9]*' | cut -d: -f2 | sort -u || true)
  if [ -z "$fired" ]; then ok=yes; break; fi
  stop_all
  for id in $fired; do awk -v id="$id" '$1 == id {print $2}' "$pkg/rows"; done >>"$work/excluded"
done
[ "$ok" = yes ] || { echo "rules still fire after leaving out what fired: the benchmark is wrong" >&2; exit 1; }
echo "package: $rules rules, $(wc -l <"$work/excluded") corpus rows left out; make-patterndb: $(tail -1 "$work/patterndb.out")"
# Either extension gives every page byte for byte as plain PHP does, and
# logs nothing but its start (no verdict line).
for m in storage database; do
  diff -r "$work/ans-plain" "$work/ans-$m" >/dev/null || { echo "a page differs with the $m engine" >&2; diff -r "$work/ans-plain" "$work/ans-$m" | head -20 >&2; exit 1; }
done
for m in storage database; do
  if grep -q '"event":"verdict"' "$work/$m.log" 2>/dev/null; then echo "a verdict line with the $m engine" >&2; exit 1; fi
  if grep -q '"event":"unprotected"' "$work/$m.log" 2>/dev/null; then echo "the $m master runs unprotected" >&2; cat "$work/$m.log" >&2; exit 1; fi
done
echo "pages: $n_urls answers of each master identical to plain PHP's; no verdict line"

# 6. Rounds: each master in turn, the order rotating.
for m in plain storage database; do load "$m" -c "$clients" -t 2 >/dev/null; done   # warm-up
order=(plain storage database)
: >"$work/rounds"
# CPU time (user and system, clock ticks) that the workers of master M have used.
cpu_ticks() {
  local t=0 p f
  for p in $(pgrep -P "$(cat "$work/$1.pid")"); do
    f=$(cut -d')' -f2- "/proc/$p/stat" 2>/dev/null) || continue
    set -- $f
    t=$((t + ${12} + ${13}))
  done
  echo "$t"
}
tick_us=$((1000000 / $(getconf CLK_TCK)))
echo "round  plain rps  storage rps  database rps  storage/plain  database/plain  CPU us/request: plain storage database"
for r in $(seq "$pairs"); do
  declare -A rps=() cpu=()
  for k in 0 1 2; do
    m=${order[$(((r + k) % 3))]}
    t0=$(cpu_ticks "$m")
    out=$(load "$m" -c "$clients" -t "$seconds" -e "$work/ans-plain")
    t1=$(cpu_ticks "$m")
    read -r _ n _ _ _ x _ failed _ status _ stderr _ changed <<<"$out"
    if [ "$failed" != 0 ] || [ "$status" != 0 ] || [ "$stderr" != 0 ] || [ "$changed" != 0 ]; then
      echo "$m: $out: an answer failed or changed" >&2; exit 1
    fi
    rps[$m]=$x
    cpu[$m]=$(awk -v t="$((t1 - t0))" -v u="$tick_us" -v n="$n" 'BEGIN { printf "%.0f", t * u / n }')
  done
  s=$(awk -v a="${rps[plain]}" -v b="${rps[storage]}" 'BEGIN { printf "%.4f", b / a }')
  d=$(awk -v a="${rps[plain]}" -v b="${rps[database]}" 'BEGIN { printf "%.4f", b / a }')
  printf "%5d  %9.1f  %11.1f  %12.1f  %13s  %14s  %21s %7s %8s\n" "$r" "${rps[plain]}" "${rps[storage]}" "${rps[database]}" "$s" "$d" \
    "${cpu[plain]}" "${cpu[storage]}" "${cpu[database]}"
  echo "$s $d ${cpu[plain]} ${cpu[storage]} ${cpu[database]}" >>"$work/rounds"
done
for m in storage database; do
  if grep -q '"event":"verdict"' "$work/$m.log" 2>/dev/null; then echo "a verdict line with the $m engine" >&2; exit 1; fi
done
# Median, minimum and maximum of column C of the rounds.
summary() { awk -v c="$1" '{print $c}' "$work/rounds" | sort -g | awk '{a[NR]=$1} END {
  m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.3f [%.3f, %.3f]", m, a[1], a[NR] }'; }
goal() { awk -v m="$1" -v g="$2" 'BEGIN { print (m >= g) ? "met" : "not met" }'; }
sm=$(summary 1) dm=$(summary 2)
echo "storage:  throughput with / plain $sm (goal >= 0.90: $(goal "${sm%% *}" 0.90))"
echo "database: throughput with / plain $dm (goal >= 0.97: $(goal "${dm%% *}" 0.97))"
cpu_ratio() { awk -v c="$1" '{print $c / $3}' "$work/rounds" | sort -g | awk '{a[NR]=$1} END {
  m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.3f [%.3f, %.3f]", m, a[1], a[NR] }'; }
echo "workers' CPU time per request, with / plain: storage $(cpu_ratio 4), database $(cpu_ratio 5)"
echo "($pairs rounds of $seconds s per master, $workers workers, $clients clients, $rules rules; every answer identical to plain PHP's, none blocked)"

if [ "${PROFILE:-0}" = 1 ] && command -v perf >/dev/null; then
  for m in plain storage database; do
    w=$(pgrep -P "$(cat "$work/$m.pid")" | head -1)
    load "$m" -c "$clients" -t 12 >/dev/null &
    lp=$!
    sleep 1
    perf record -q -g -p "$w" -o "$work/$m.perf" -- sleep 10 >/dev/null 2>&1 || true
    wait "$lp"
    echo "-- perf, one worker of the $m master: by object, then by symbol (self, top 25)"
    perf report -q -i "$work/$m.perf" --no-children -g none --sort dso 2>/dev/null | grep -v '^$' | head -8 || true
    perf report -q -i "$work/$m.perf" --no-children -g none --sort dso,symbol 2>/dev/null | grep -v '^$' | head -25 || true
  done
fi
