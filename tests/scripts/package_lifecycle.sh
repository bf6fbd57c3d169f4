#!/usr/bin/env bash
# The package's life with dpkg itself, on a private copy of this machine (private_system.sh) that
# has only what a fresh Debian 12 has (fresh_system.py; cgi-fcgi, the test's FastCGI client,
# kept) and what the package's Depends and Recommends bring, as apt would: install, upgrade (a
# reinstall is one to dpkg), removal and purge, first as here, where systemd is not the init, then
# as where it is (/run/systemd/system present, its helpers standing in and recording what they
# are asked).
#   package_lifecycle.sh DEB        (run by package_check.sh through private_system.sh)
set -uo pipefail
deb=$1
work=$(mktemp -d)
failures=0
ok() { echo "ok    $*"; }
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }
expect() {  # expect DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@" >"$work/last" 2>&1; then ok "$what"; else fail "$what"; sed 's/^/      /' "$work/last"; fi
}
program=/usr/lib/cgi-bin/dossierxml.cgi
settings=/etc/dossierxml/dossierxml.ini
fcgi_request() {  # fcgi_request SOCKET: the answer of one listing request through it
  env -i REQUEST_METHOD=GET GATEWAY_INTERFACE=CGI/1.1 PATH_INFO=/listar QUERY_STRING=DESDE=0 \
    SCRIPT_NAME= cgi-fcgi -bind -connect "$1"
}

# --- Where systemd is not the init -------------------------------------------------------------
scripts=$(cd "$(dirname "$0")" && pwd)
python3 "$scripts/fresh_system.py" hide "$scripts/debian12-fresh-packages.txt" libfcgi-bin
python3 "$scripts/fresh_system.py" install "$deb" || { fail "what apt brings for the package"; exit 1; }
dpkg -i "$deb" >"$work/install.log" 2>&1 || { fail "dpkg -i"; cat "$work/install.log"; exit 1; }
expect "the copy lacks what the package only suggests (a web server, spawn-fcgi, htpasswd)" bash -c \
  '! command -v spawn-fcgi && ! command -v htpasswd && ! command -v nginx && ! command -v apache2ctl'
expect "... and has what it depends on and recommends (isql, the SQLite driver)" bash -c \
  'command -v isql && test -f "$(dpkg -L libsqliteodbc | grep /libsqlite3odbc.so\$ | head -n 1)"'
expect "/run/dossierxml made at install, www-data 750" \
  test "$(stat -c '%U:%G %a' /run/dossierxml)" = "www-data:www-data 750"
expect "the settings file root:www-data 0640 by a status override" \
  test "$(stat -c '%U:%G %a' "$settings")" = "root:www-data 640"
expect "dpkg-statoverride records it" grep -Eqx "root www-data 0?640 $settings" \
  <(dpkg-statoverride --list "$settings")

# The persistent mode on the socket path of the guide, as www-data, without any systemd unit.
setpriv --reuid=www-data --regid=www-data --clear-groups -- env WINDIR=/etc/dossierxml \
  ODBCSYSINI=/etc "$program" --fastcgi /run/dossierxml/fastcgi.sock >"$work/fastcgi.log" 2>&1 &
serving=$!
for _ in $(seq 100); do [ -S /run/dossierxml/fastcgi.sock ] && break; sleep 0.1; done
expect "--fastcgi /run/dossierxml/fastcgi.sock serves as www-data" \
  bash -c "$(declare -f fcgi_request); fcgi_request /run/dossierxml/fastcgi.sock | grep -q '^Status: 200'"

# An upgrade under load: clients keep asking while dpkg replaces the program and the pool's
# main process gets the signal the upgrade names.
load() {  # load SECONDS: the status line of each answer, one request after another
  local until=$((SECONDS + $1))
  while [ "$SECONDS" -lt "$until" ]; do fcgi_request /run/dossierxml/fastcgi.sock | head -n 1; done
}
load 6 >"$work/load.txt" 2>&1 &
loading=$!
dpkg -i "$deb" >"$work/upgrade.log" 2>&1 || fail "dpkg -i over the installed package"
expect "an upgrade names the pool's main process and the signal that upgrades it, not its workers" \
  grep -Eq "processes still run the replaced program: pid $serving \(a pool of [0-9]+ workers\)\. A reload runs the new one and keeps their connections: kill -HUP $serving " "$work/upgrade.log"
kill -HUP "$serving"
upgraded=
for i in $(seq 30); do
  if [ "$(readlink /proc/$serving/exe)" = "$program" ] &&
     ! grep -qs "(deleted)" <(for child in $(pgrep -P "$serving"); do readlink "/proc/$child/exe"; done); then
    upgraded=$((i * 100)); break
  fi
  sleep 0.1
done
expect "... after which it and its workers run the new program within 3 s (${upgraded:-no} ms)" test -n "$upgraded"
wait "$loading"
expect "... and every answer under load is a 200 ($(grep -c . "$work/load.txt") answers)" bash -c \
  "test -s '$work/load.txt' && ! grep -v '^Status: 200' '$work/load.txt'"
expect "... and it logged the program it runs" grep -q "program upgraded: generation 2 runs $program " "$work/fastcgi.log"

echo 'broker:$2y$05$x' > /etc/dossierxml/htpasswd
dpkg -r dossierxml >"$work/remove.log" 2>&1 || fail "dpkg -r"
expect "removal names the process still serving from the deleted program" \
  grep -Eq "processes of the removed program still serve \(pid( [0-9]+)* $serving( |\))" "$work/remove.log"
kill "$serving"; wait "$serving" 2>/dev/null
expect "removal keeps the settings file" test -f "$settings"
expect "removal takes the program" test ! -e "$program"

dpkg -P dossierxml >"$work/purge.log" 2>&1 || fail "dpkg -P"
expect "purge deletes the settings file and its status override" \
  bash -c "test ! -e '$settings' && ! dpkg-statoverride --list '$settings'"
expect "purge keeps the password file and says why" \
  bash -c "test -f /etc/dossierxml/htpasswd && grep -q '/etc/dossierxml is kept: it holds files the package did not install' '$work/purge.log'"
rm -rf /etc/dossierxml

# --- Where systemd is the init ------------------------------------------------------------------
mkdir -p /run/systemd/system "$work/bin"
for helper in systemctl deb-systemd-invoke deb-systemd-helper; do
  # Queries (is the unit enabled, was it installed by the package) answer no.
  printf '#!/bin/sh\necho "%s $*" >> %s/calls\ncase "$1" in was-enabled|--quiet|debian-installed) exit 1 ;; esac\nexit 0\n' \
    "$helper" "$work" > "$work/bin/$helper"
  chmod +x "$work/bin/$helper"
done
calls() { cat "$work/calls" 2>/dev/null; : > "$work/calls"; }
units="dossierxml-fastcgi.socket dossierxml-fastcgi.service"

PATH=$work/bin:$PATH dpkg -i "$deb" >/dev/null 2>&1 || fail "dpkg -i with systemd"
seen=$(calls)
expect "install: the units' state recorded, systemd reloaded, nothing started" bash -c \
  "grep -q 'deb-systemd-helper update-state dossierxml-fastcgi.service' <<<'$seen' &&
   grep -q 'systemctl --system daemon-reload' <<<'$seen' && ! grep -q 'deb-systemd-invoke' <<<'$seen'"
PATH=$work/bin:$PATH dpkg -i "$deb" >/dev/null 2>&1 || fail "dpkg -i over it with systemd"
expect "upgrade: a running service reloaded, which runs the new program (try-reload-or-restart)" \
  grep -qx "deb-systemd-invoke try-reload-or-restart dossierxml-fastcgi.service" <<<"$(calls)"
PATH=$work/bin:$PATH dpkg -r dossierxml >/dev/null 2>&1 || fail "dpkg -r with systemd"
seen=$(calls)
expect "removal: the service and its socket stopped, the units masked" bash -c \
  "grep -qx 'deb-systemd-invoke stop $units' <<<'$seen' &&
   grep -qx 'deb-systemd-helper mask $units' <<<'$seen'"
PATH=$work/bin:$PATH dpkg -P dossierxml >/dev/null 2>&1 || fail "dpkg -P with systemd"
expect "purge: the units' links forgotten" grep -qx "deb-systemd-helper purge $units" <<<"$(calls)"

rm -rf "$work"
echo "lifecycle checks: $failures failed"
[ "$failures" -eq 0 ]
