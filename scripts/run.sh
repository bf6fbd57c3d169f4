#!/usr/bin/env bash
# Builds dossierxml, makes the demo databases, starts the stand-in outside services and serves
# the program through lighttpd on http://127.0.0.1:8080 in the foreground (Ctrl-C stops all).
# MODE=fastcgi serves the same demo through the persistent FastCGI mode instead of CGI.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
port=${PORT:-8080}
run=$root/.run
case "${MODE:-cgi}" in
  cgi) template=demo/lighttpd.conf.in ;;
  fastcgi) template=demo/lighttpd-fastcgi.conf.in ;;
  *) echo "MODE must be cgi or fastcgi" >&2; exit 2 ;;
esac

bash scripts/bootstrap.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target dossierxml_cgi dossierxml_outbound dossierxml_standins

rm -rf "$run"
mkdir -p "$run/htdocs" "$run/odbc" "$run/settings" "$run/db"

# Demo databases from the reference schema and the demo data.
sqlite3 -bail "$run/db/dua.db" < schema/sqlite/dua.sql
sqlite3 -bail "$run/db/dua.db" < demo/demo_dua.sql
sqlite3 -bail "$run/db/aduana.db" < schema/sqlite/aduana.sql
sqlite3 -bail "$run/db/aduana.db" < demo/demo_aduana.sql

cat > "$run/odbc/odbcinst.ini" <<INI
[SQLite3]
Driver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so
INI
cat > "$run/odbc/odbc.ini" <<INI
[DUA]
Driver=SQLite3
Database=$run/db/dua.db
NoCreat=1

[ADUANA]
Driver=SQLite3
Database=$run/db/aduana.db
NoCreat=1
INI

settings="$run/settings/dossierxml.ini"
cat > "$settings" <<INI
[DUA]
User=
Password=

[ADUANA]
User=
Password=
INI

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

# Stand-in versions of the customs history and tax payment stub services.
if [ -x build/dossierxml_standins ]; then
  bash scripts/make_test_ca.sh "$run/tls" >/dev/null
  build/dossierxml_standins --demo --tls-dir "$run/tls" --history-port 8443 --stubs-port 8081 \
    >"$run/standins.log" 2>&1 &
  pids+=($!)
  cat >> "$settings" <<INI

[Services]
HistoryUrl=https://localhost:8443
TaxStubUrl=http://127.0.0.1:8081
CAFile=$run/tls/ca.crt
ConnectTimeout=5
Timeout=15
INI
fi

cp build/dossierxml.cgi "$run/htdocs/dossierxml.cgi"
sed -e "s|@DIR@|$run|g" -e "s|@PORT@|$port|g" -e "s|@ODBCSYSINI@|$run/odbc|g" \
    -e "s|@WINDIR@|$run/settings|g" "$template" > "$run/lighttpd.conf"
lighttpd -tt -f "$run/lighttpd.conf"

cat <<MSG

dossierxml is served on http://127.0.0.1:$port (Ctrl-C stops it). Try:
  curl -i 'http://127.0.0.1:$port/listar?DESDE=0'
  curl 'http://127.0.0.1:$port/listar?DESDE=0&ID=C002'
  curl 'http://127.0.0.1:$port/Datos?CODIGO=1001' | iconv -f windows-1252 -t utf-8
  curl 'http://127.0.0.1:$port/Datos?CODIGO=1002'
  curl 'http://127.0.0.1:$port/Datos?CODIGO=1003'

MSG
lighttpd -D -f "$run/lighttpd.conf" &
pids+=($!)
wait "${pids[-1]}"
