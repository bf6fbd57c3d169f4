#!/usr/bin/env bash
# Installs every Debian package that building, running and testing dossierxml needs.
# Idempotent: runs apt-get only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake g++ pkg-config
  clang libclang-rt-dev llvm
  unixodbc unixodbc-dev libsqliteodbc sqlite3 odbc-postgresql postgresql
  mariadb-server odbc-mariadb
  libcurl4-openssl-dev libssl-dev libxml2-dev libxml2-utils libcpp-httplib-dev libgtest-dev libgmock-dev
  libbenchmark-dev
  lighttpd apache2 apache2-utils nginx fcgiwrap
  curl openssl ca-certificates locales python3 groff-base
  libfcgi-dev libfcgi-bin spawn-fcgi
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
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
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf8$'; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  $SUDO locale-gen >/dev/null
fi
