#!/usr/bin/env bash
# Builds dossierxml, makes the demo databases, starts the stand-in outside services and serves
# the program through lighttpd on http://127.0.0.1:8080 in the foreground (Ctrl-C stops all).
# PORT picks another port; each port has its own run folder (.run/PORT) and its own free ports
# for the stand-ins, so several demos can run side by side and stop one by one. BUILD_DIR names a
# folder with the program already built, which is then used as it is, and RUN_ROOT the folder of
# the run folders (the tests set both).
# MODE=fastcgi serves the same demo through the persistent FastCGI mode instead of CGI: one
# process that lighttpd keeps, a supervised pool of workers, with its status page at /status.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
port=${PORT:-8080}
run=${RUN_ROOT:-$root/.run}/$port
case "${MODE:-cgi}" in
  cgi) template=demo/lighttpd.conf.in ;;
  fastcgi) template=demo/lighttpd-fastcgi.conf.in ;;
  *) echo "MODE must be cgi or fastcgi" >&2; exit 2 ;;
esac

# A demo already serving on this port keeps its folder.
if [ -f "$run/lighttpd.pid" ] && kill -0 "$(cat "$run/lighttpd.pid")" 2>/dev/null; then
  echo "run.sh: a demo already serves on port $port (folder $run); stop it or set PORT" >&2
  exit 1
fi

if [ -n "${BUILD_DIR:-}" ]; then
  build=$(cd "$BUILD_DIR" && pwd)
else
  build=$root/build
  bash scripts/bootstrap.sh demo   # only what the demo needs; scripts/test.sh adds the rest
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$(nproc)" --target dossierxml_cgi dossierxml_outbound dossierxml_standins
fi

source tests/scripts/free_port.sh
history_port=$(free_port)
stubs_port=$(free_port)
while [ "$stubs_port" = "$history_port" ] || [ "$stubs_port" = "$port" ]; do stubs_port=$(free_port); done

rm -rf "$run"
bash scripts/demo_setup.sh "$run" "$history_port" "$stubs_port"
if [ "${MODE:-cgi}" = fastcgi ]; then
  # The pool's own page; keep it behind the same access control as the dossiers in production.
  printf '\n[FastCGI]\nStatusPath=/status\n' >> "$run/settings/dossierxml.ini"
fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

# Stand-in versions of the customs history and tax payment stub services.
"$build/dossierxml_standins" --demo --tls-dir "$run/tls" --history-port "$history_port" \
  --stubs-port "$stubs_port" >"$run/standins.log" 2>&1 &
pids+=($!)

cp "$build/dossierxml.cgi" "$run/htdocs/dossierxml.cgi"
sed -e "s|@DIR@|$run|g" -e "s|@PORT@|$port|g" -e "s|@ODBCSYSINI@|$run/odbc|g" \
    -e "s|@WINDIR@|$run/settings|g" -e "s|@ALLOW_ROOT@|$([ "$(id -u)" = 0 ] && echo ' --allow-root')|g" \
    "$template" > "$run/lighttpd.conf"
lighttpd -tt -f "$run/lighttpd.conf"

cat <<MSG

dossierxml is served on http://127.0.0.1:$port (Ctrl-C stops it; files in $run). Try:
  curl -i 'http://127.0.0.1:$port/listar?DESDE=0'
  curl 'http://127.0.0.1:$port/listar?DESDE=1000&ID=C002'
  curl 'http://127.0.0.1:$port/Datos?CODIGO=1001' | iconv -f windows-1252 -t utf-8
  curl 'http://127.0.0.1:$port/Datos?CODIGO=1002'
  curl 'http://127.0.0.1:$port/Datos?CODIGO=1003'
and the self-check:
  ODBCSYSINI=$run/odbc WINDIR=$run/settings $build/dossierxml.cgi --check --services
MSG
if [ "${MODE:-cgi}" = fastcgi ]; then
  cat <<MSG
and, served by one pool of 4 workers that lighttpd keeps:
  curl 'http://127.0.0.1:$port/status'                       # workers, counters
  curl 'http://127.0.0.1:$port/status?format=prometheus'
  pkill -HUP -P "\$(cat $run/lighttpd.pid)" -x dossierxml.cgi  # reload the settings
  curl 'http://127.0.0.1:$port/status'                       # generation: 2
  (the pool's events, such as "settings reloaded", appear below, on lighttpd's standard error)
MSG
fi
echo

lighttpd -D -f "$run/lighttpd.conf" &
pids+=($!)
wait "${pids[-1]}"
