#!/usr/bin/env bash
# Runs one deployment of docs/deploy/README.md as an operator would, on a private copy of this
# Debian machine (private_system.sh) that has only the packages a fresh Debian 12 has
# (fresh_system.py): the guide's own marked blocks, in order, as written, each package they use
# brought by their own apt install lines or by the package's Depends and Recommends. Only
# what a person does by hand stands in: typing the password (htpasswd, curl), editing
# /etc/odbc.ini (the demo's SQLite data sources), and systemctl, which starts the stock server the
# way its unit would (there is no systemd inside). Then it fails when
#   - a block fails, or the guide has a shell block that is neither run nor says why not;
#   - a configuration file the steps wrote still holds a @...@ placeholder;
#   - anything listens on an address other than loopback;
#   - the listing through the server, with the password, is not the program's own answer, or
#     one without the password is not refused with 401;
#   - (FastCGI) a line of each kind does not go where the guide's log table says: a request's
#     failure to the web server's error log, the events (a reload, a slow request, a pause of calls
#     to a service) to the program's own standard error, each there alone.
#   deploy_recipes.sh BUILD_DIR SOURCE_DIR DEPLOYMENT
# DEPLOYMENT: apache, lighttpd, nginx, apache-fastcgi, lighttpd-fastcgi or nginx-fastcgi. The
# package comes from BUILD_DIR/recipes (the webserver_recipes_package fixture builds it).
set -euo pipefail
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd) deployment=$3
guide=$source/docs/deploy/README.md
here=$(cd "$(dirname "$0")" && pwd)

case "$deployment" in
  apache|lighttpd|nginx) blocks="common fill $deployment check" ;;
  apache-fastcgi|lighttpd-fastcgi|nginx-fastcgi) blocks="common fill $deployment check" ;;
  *) echo "unknown deployment $deployment"; exit 2 ;;
esac

# Every shell block of the guide is run by some deployment or says why not.
awk '/^```sh/ && prev !~ /^<!-- (recipe: [a-z-]+|not run: .*) -->$/ { print FILENAME ":" NR ": unmarked shell block"; bad = 1 }
     { prev = $0 } END { exit bad }' "$guide"

work=$(mktemp -d /tmp/recipe-"$deployment".XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/blocks" "$work/cwd"
for name in $blocks; do
  awk -v marker="<!-- recipe: $name -->" '
    $0 == marker { found = 1; next }
    found == 1 && /^```sh/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 2 { print }' "$guide" > "$work/blocks/$name.sh"
  [ -s "$work/blocks/$name.sh" ] || { echo "the guide has no block marked 'recipe: $name'"; exit 1; }
done

deb=$(ls "$build"/recipes/dossierxml_*.deb)
# The guide installs the package by the file name it gives; it must be the one CPack makes.
named=$(sed -n 's|^apt install \./\(dossierxml_[^ ]*\.deb\).*|\1|p' "$work/blocks/common.sh")
[ "$named" = "$(basename "$deb")" ] || { echo "the guide installs '$named', CPack makes $(basename "$deb")"; exit 1; }
ln -s "$deb" "$work/cwd/$named"

# The demo databases, readable by www-data, for the data sources the operator writes.
bash "$source/scripts/demo_setup.sh" "$work/demo" 1 2 >/dev/null
chmod -R a+rX "$work/demo"

cat > "$work/run.sh" <<'RUN'
set -e
work=$1 password='recipe pass:1'
cd "$work/cwd"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

# --- Stand-ins for the operator's hands and for systemd --------------------------------------
apt() {  # what apt brings on a fresh Debian 12, from this machine's packages; dpkg installs the file
  [ "$1" = install ] || { echo "apt $*: only install is expected" >&2; return 1; }
  shift
  python3 "$SCRIPTS/fresh_system.py" install "$@" || return 1
  local p
  for p; do case $p in ./*.deb) dpkg -i "$p" ;; esac; done
}
editor() {  # what the operator types: the demo's data sources and the services' addresses
  case $1 in
    /etc/dossierxml/dossierxml.ini)
      sed -i -e 's|^HistoryUrl=$|HistoryUrl=https://127.0.0.1:9443|' \
             -e 's|^TaxStubUrl=$|TaxStubUrl=http://127.0.0.1:9081|' /etc/dossierxml/dossierxml.ini ;;
    /etc/odbc.ini) printf '[DUA]\nDriver=SQLite3\nDatabase=%s\nNoCreat=1\n\n[ADUANA]\nDriver=SQLite3\nDatabase=%s\nNoCreat=1\n' \
                     "$work/demo/db/dua.db" "$work/demo/db/aduana.db" >> /etc/odbc.ini ;;
  esac
}
htpasswd() { command htpasswd -i "$@" <<<"$password"; }
curl() {  # "-u broker" asks for the password on the terminal; here it is typed in
  local args=() a
  for a; do [ "$a" = broker ] && a="broker:$password"; args+=("$a"); done
  command curl --max-time 20 "${args[@]}"
}
systemctl() {  # the stock servers started as their units would
  case "$*" in
    "restart apache2") apache2ctl stop >/dev/null 2>&1 || true; apache2ctl start ;;
    "restart lighttpd")  # in the foreground as the unit runs it, its standard error the journal
      [ ! -f /run/lighttpd.pid ] || { kill "$(cat /run/lighttpd.pid)"; sleep 1; }
      lighttpd -D -f /etc/lighttpd/lighttpd.conf </dev/null >/dev/null 2>>"$work/journal-lighttpd" & ;;
    "reload nginx")  # nginx -t leaves an empty pid file behind
      if [ -s /run/nginx.pid ] && kill -0 "$(cat /run/nginx.pid)"; then nginx -s reload; else nginx; fi ;;
    "enable --now fcgiwrap.socket")  # Debian's fcgiwrap.socket and .service: the socket on its
      python3 -c 'import grp, os, pwd, socket, sys   # standard input, run as www-data
s = socket.socket(socket.AF_UNIX); s.bind("/run/fcgiwrap.socket"); s.listen(128)
user = pwd.getpwnam("www-data"); os.chown("/run/fcgiwrap.socket", user.pw_uid, user.pw_gid)
os.chmod("/run/fcgiwrap.socket", 0o660); os.dup2(s.fileno(), 0); os.setgroups([])
os.setgid(user.pw_gid); os.setuid(user.pw_uid); os.execv(sys.argv[1], sys.argv[1:])' \
        /usr/sbin/fcgiwrap -f </dev/null >/dev/null & ;;
    *) echo "systemctl $*: not expected in this recipe" >&2; return 1 ;;
  esac
}
serving() {
  for _ in $(seq 100); do command curl -s -o /dev/null http://127.0.0.1:8080/ && return 0; sleep 0.1; done
  return 1
}

# --- The guide's blocks, as written -----------------------------------------------------------
failures=0
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }
# What a fresh Debian 12 lacks is not here either, unless a block installs it (or the package
# brings it: its Depends and Recommends, as apt does; never its Suggests).
python3 "$SCRIPTS/fresh_system.py" hide "$SCRIPTS/debian12-fresh-packages.txt"
for name in $BLOCKS; do
  echo "--- block $name"
  if [ "$name" = check ] && ! serving; then fail "nothing serves on 127.0.0.1:8080"; break; fi
  . "$work/blocks/$name.sh"
done
echo "--- checks"

left=$(grep -rlE '@[A-Z_]+@' "$work/upper-etc" || true)
[ -z "$left" ] || fail "placeholders left in: $(echo $left | sed "s|$work/upper-etc|/etc|g")"
[ -n "$left" ] || echo "ok    no placeholder left in /etc"

outside=$(ss -Hltn | awk '{ print $4 }' | grep -Ev '^(127\.[0-9.]+|\[::1\]):[0-9]+$' || true)
[ -z "$outside" ] || fail "listening beyond loopback: $(echo $outside)"
[ -n "$outside" ] || echo "ok    every listener on loopback: $(ss -Hltn | awk '{ print $4 }' | sort -u | tr '\n' ' ')"

expected=$(runuser -u www-data -- env GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET PATH_INFO=/listar \
             QUERY_STRING=DESDE=0 /usr/lib/cgi-bin/dossierxml.cgi | sed '1,/^\r$/d')
code=$(command curl -s -o "$work/body" -w '%{http_code}' -u "broker:$password" \
         'http://127.0.0.1:8080/listar?DESDE=0' || true)
if [ "$code" = 200 ] && [ "$(cat "$work/body")" = "$expected" ] && grep -q '<Codigo>1001</Codigo>' "$work/body"; then
  echo "ok    the listing with the password is the program's own, demo dossiers included"
else
  fail "the listing with the password: status $code, body $(head -c 300 "$work/body")"
fi
code=$(command curl -s -o "$work/body" -w '%{http_code}' 'http://127.0.0.1:8080/listar?DESDE=0' || true)
if [ "$code" = 401 ] && ! grep -q '<Root>' "$work/body"; then echo "ok    refused without the password"
else fail "without the password: status $code"; fi
# The guide's log table, for each kind of line: a request's failure goes to the web server's error
# log; the process's events (a reload, a slow request, a pause of calls to a service) to its own
# standard error, as the recipe keeps it. The settings make them happen: diagnostics on, a history
# service that accepts and never answers (a listener here), 2 s for a call, a pause after 2
# failures, SlowLog 1 s (under the sample's [FastCGI] header); SIGHUP applies them.
case $DEPLOYMENT in
  lighttpd-fastcgi) events="$work/journal-lighttpd" failure_log=/var/log/lighttpd/error.log ;;
  nginx-fastcgi) events=/var/log/dossierxml/fastcgi.log failure_log=/var/log/nginx/error.log ;;
  apache-fastcgi) events=/var/log/dossierxml/fastcgi.log failure_log=/var/log/apache2/error.log ;;
  *) events= ;;
esac
in_log() {  # in_log FILE TEXT: waits up to 10 s for TEXT in FILE
  for _ in $(seq 100); do grep -qsF -- "$2" "$1" && return 0; sleep 0.1; done
  return 1
}
expect_line() {  # expect_line WHAT TEXT: TEXT in the events and not the failures, or the reverse
  local where=$events elsewhere=$failure_log
  [ "$1" = failure ] && { where=$failure_log; elsewhere=$events; }
  if in_log "$where" "$2" && ! grep -qsF -- "$2" "$elsewhere"; then echo "ok    the $1 line is in $where only"
  else fail "the $1 line ('$2') is not in $where alone: $(grep -F -- "$2" "$where" "$elsewhere" 2>&1 | tail -n 3)"; fi
}
if [ -n "$events" ]; then
  python3 -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 9443)); s.listen(64); held = []
while True: held.append(s.accept())' &
  silent=$!
  sed -i -e 's|^Errors=0$|Errors=1|' -e 's|^Timeout=30$|Timeout=2|' \
      -e 's|^FailuresBeforePause=5$|FailuresBeforePause=2|' /etc/dossierxml/dossierxml.ini
  sed -i 's|^\[FastCGI\]$|&\nSlowLog=1|' /etc/dossierxml/dossierxml.ini
  pkill -HUP -o -x dossierxml.cgi
  expect_line event 'settings reloaded'
  sleep 1  # the new generation serves
  for _ in 1 2; do command curl -s -o /dev/null -u "broker:$password" 'http://127.0.0.1:8080/Datos?CODIGO=1001'; done
  expect_line failure '/Datos?CODIGO=1001: the request failed: '
  expect_line "slow request" '/Datos?CODIGO=1001: slow request: '
  expect_line pause 'calls to https://127.0.0.1:9443 paused for 30 s after 2 calls in a row'
  kill "$silent"
fi
[ "$failures" -eq 0 ] || { tail -n 20 /var/log/apache2/error.log /var/log/lighttpd/error.log \
                             /var/log/nginx/error.log 2>/dev/null || true; }
exit "$failures"
RUN

SCRIPTS=$here BLOCKS=$blocks DEPLOYMENT=$deployment bash "$here/private_system.sh" "$work" bash "$work/run.sh" "$work"
