#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that the build, the tests, the
# fuzzers, the benchmarks and the PHP extension (built with phpize, tested
# under the CLI and php-fpm over FastCGI) need, and only those that are missing.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libgtest-dev libyaml-dev libpcre3-dev
          libssl-dev libhyperscan-dev libbenchmark-dev clang libclang-rt-14-dev
          php8.2-cli php8.2-dev php8.2-fpm php8.2-opcache libfcgi-bin
          strace valgrind)
# strace: a .phpt counts the system calls of a child PHP; valgrind:
# bench/php_overhead/per_call.sh counts instructions with CALLGRIND=1.

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
