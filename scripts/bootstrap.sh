#!/usr/bin/env bash
# Installs the Debian packages that dossierxml needs, in one of two sets:
#   bootstrap.sh demo   building the program and serving the demo (scripts/run.sh)
#   bootstrap.sh test   everything the tests need besides: the other database engines, the other
#                       web servers, clang for the sanitizer and fuzz builds (and clang-format,
#                       whose check is part of the test command), the package checkers
#                       and Prometheus's promtool, which checks the status page's format, and
#                       cgi-fcgi, a FastCGI client for the package's checks, libfcgi's headers,
#                       for the benchmark's fixed-bytes FastCGI responder, and HAProxy, the
#                       balancer of the readiness test (the default)
# Idempotent: runs apt-get only when something is missing.
set -euo pipefail
set_name=${1:-test}

# The demo builds the program and the stand-in services (which share the tests' support code, so
# the test libraries' headers come along; CMake also reads the benchmark library's settings) and
# serves the SQLite demo databases through lighttpd.
demo=(
  build-essential cmake g++ pkg-config
  unixodbc unixodbc-dev libsqliteodbc sqlite3
  libcurl4-openssl-dev libssl-dev libxml2-dev libcpp-httplib-dev libgtest-dev libgmock-dev
  libbenchmark-dev
  lighttpd curl openssl ca-certificates
)
test=(
  "${demo[@]}"
  clang libclang-rt-dev llvm clang-format
  odbc-postgresql postgresql mariadb-server odbc-mariadb
  libxml2-utils apache2 apache2-utils nginx fcgiwrap spawn-fcgi
  locales python3 groff-base bsdextrautils iproute2
  lintian devscripts dpkg-dev
  prometheus
  libfcgi-bin libfcgi-dev
  haproxy
)
case "$set_name" in
  demo) packages=("${demo[@]}") ;;
  test) packages=("${test[@]}") ;;
  *) echo "usage: bootstrap.sh [demo|test]" >&2; exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  # Package scripts must not start system-wide web or database servers: the project runs
  # its own private instances on loopback.
  policy=/usr/sbin/policy-rc.d
  had_policy=0; [ -e "$policy" ] && had_policy=1
  if [ $had_policy -eq 0 ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod +x "$policy"
  fi
  trap '[ $had_policy -eq 0 ] && $SUDO rm -f "$policy"' EXIT
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A comma-decimal locale, so that the tests can prove the output ignores the locale.
if [ "$set_name" = test ] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf8$'; then
  $SUDO sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  $SUDO locale-gen >/dev/null
fi
