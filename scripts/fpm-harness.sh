#!/usr/bin/env bash
# Sourced by the php-fpm end-to-end tests: a php-fpm master of their own with
# the built extension in a scratch directory (Unix socket there), FastCGI
# requests through cgi-fcgi, and the ok/FAIL bookkeeping.
#   fpm_init                 scratch directory in $work, cleanup on exit
#   fpm_start POOLS ARGS...  writes $work/fpm.conf from POOLS (the text of the
#                            pool sections) and starts the master with the
#                            extension, the code cache when PHP has it, and
#                            ARGS (more -d settings); waits for every socket
#                            named "listen = ..." in POOLS
#   fpm_pool NAME [LINES]    a pool section: one static worker on
#                            $work/NAME.sock, clear_env, plus LINES
#   fpm_package BASE         compiles the rules read from standard input (the
#                            items of the "rules" section) with the test
#                            letters and one enabled group, and installs the
#                            storage with its lock file in the directory BASE
#   request SOCK SCRIPT QS [VAR=VALUE...]  one GET request, its output
#   check NAME yes|no, has TEXT NEEDLE, hasnt TEXT NEEDLE, fpm_finish
# By default the extension and make-storage are those of the build tree
# (scripts/php-ext-build.sh). VORQ_FPM_INSTALLED=1 tests the installed
# packages instead: make-storage from PATH, and php-fpm with PHP's own
# php.ini and conf.d, which must load the module (and the code cache) by
# themselves.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fpm=$(command -v php-fpm8.2 || echo /usr/sbin/php-fpm8.2)
fpm_installed=${VORQ_FPM_INSTALLED:-0}
if [ "$fpm_installed" = 1 ]; then
  make_storage=$(command -v make-storage) || { echo "fpm-harness: make-storage is not installed" >&2; exit 1; }
  # The list is read whole first: grep -q would stop reading at its match,
  # and php-fpm writing the rest into the closed pipe fails the pipeline.
  fpm_modules=$("$fpm" -m 2>/dev/null || true)
  grep -qx vorq <<<"$fpm_modules" || { echo "fpm-harness: PHP's fpm configuration does not load vorq" >&2; exit 1; }
else
  so=$root/build/php/ext/modules/vorq.so
  make_storage=$root/build/php/prefix/bin/make-storage
  [ -f "$so" ] || { echo "fpm-harness: $so missing: run scripts/php-ext-build.sh" >&2; exit 1; }
fi

fpm_pid=
passed=0 failed=0

fpm_stop() {
  if [ -n "$fpm_pid" ] && kill -0 "$fpm_pid" 2>/dev/null; then
    kill -QUIT "$fpm_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$fpm_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$fpm_pid" 2>/dev/null || true
  fi
  fpm_pid=
}

fpm_init() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/vorq-fpm-XXXXXX")
  trap 'fpm_stop; rm -rf "$work"' EXIT
}

fpm_pool() {  # name, extra lines
  printf '[%s]\nlisten = %s\npm = static\npm.max_children = 1\nclear_env = yes\ncatch_workers_output = yes\n%s\n' \
    "$1" "$work/$1.sock" "${2:-}"
}

fpm_package() {  # base directory; the rules on standard input
  local pkg
  pkg=$(mktemp -d "$work/pkg-XXXXXX")
  { cat <<'Y'
preffix:
  - e: [system, exec, shell_exec, passthru]
  - i: [include, include_once, require, require_once]
  - f: [fopen, file_get_contents, file_put_contents]
  - v: [eval]
  - d: [strrev, base64_decode, str_repeat]
  - n: [round, max]
rules_group:
  - group:
      group_id: 1
      group_name: main
      app_name_id: 0
      enabled: yes
rules:
Y
    cat; } >"$pkg/rules.yaml"
  (cd "$pkg" && "$make_storage" mkbin >/dev/null)
  mkdir -p "$1/sigs/PA_RULES_VERSION"
  cp "$pkg/.rules" "$1/.rules"
  touch "$1/.vorq-lock"
}

fpm_start() {  # pool sections, more php-fpm arguments
  local pools=$1
  shift
  printf '[global]\npid = %s\nerror_log = %s\ndaemonize = no\n%s\n' "$work/fpm.pid" "$work/fpm.log" "$pools" \
    >"$work/fpm.conf"
  local opcache=() opcache_so load=()
  local cache=(-d opcache.enable=1 -d opcache.validate_timestamps=0 -d opcache.file_update_protection=0)
  if [ "$fpm_installed" = 1 ]; then
    # php.ini and conf.d load the module and, when it is installed, the cache.
    grep -qx "Zend OPcache" <<<"$fpm_modules" && opcache=("${cache[@]}")
  else
    load=(-n -d extension="$so")
    opcache_so=$(php-config8.2 --extension-dir)/opcache.so
    [ -f "$opcache_so" ] && opcache=(-d zend_extension="$opcache_so" "${cache[@]}")
  fi
  fpm_opcache=${#opcache[@]}
  local as_root=()
  [ "$(id -u)" -eq 0 ] && as_root=(-R)  # FPM refuses root workers without it
  # The master's own environment holds a host name that must not be reported.
  HTTP_HOST=process.example "$fpm" "${load[@]}" -F "${as_root[@]}" -y "$work/fpm.conf" \
    "${opcache[@]}" -d display_errors=1 -d html_errors=0 "$@" >"$work/fpm.out" 2>&1 &
  fpm_pid=$!
  local sock
  for sock in $(sed -n 's/^listen = //p' "$work/fpm.conf"); do
    for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.1; done
    [ -S "$sock" ] || { cat "$work/fpm.out" "$work/fpm.log" 2>/dev/null; echo "php-fpm did not start" >&2; exit 1; }
  done
}

request() {  # socket, script, query string, more VAR=VALUE
  local sock=$1 script=$2 qs=$3
  shift 3
  env -i SCRIPT_FILENAME="$work/www/$script" SCRIPT_NAME="/$script" REQUEST_METHOD=GET QUERY_STRING="$qs" \
    REQUEST_URI="/$script?$qs" HTTP_HOST=site.example SERVER_NAME=site.example HTTP_X_OTHER=other "$@" \
    timeout 10 cgi-fcgi -bind -connect "$sock"
}

check() {  # name, yes|no
  if [ "$2" = yes ]; then passed=$((passed + 1)); echo "ok   $1"
  else failed=$((failed + 1)); echo "FAIL $1"; fi
}
has() { if grep -qF -- "$2" <<<"$1"; then echo yes; else echo no; fi; }
hasnt() { if grep -qF -- "$2" <<<"$1"; then echo no; else echo yes; fi; }

fpm_finish() {  # prints the logs on failure; the status of the whole test
  if [ "$failed" -ne 0 ]; then
    echo "--- php-fpm log"; cat "$work/fpm.log" "$work/fpm.out" 2>/dev/null || true
    echo "--- vorq log"; cat "$work"/*.log 2>/dev/null || true
  fi
  echo "php-fpm: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
