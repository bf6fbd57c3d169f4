#!/usr/bin/env bash
# Lays out one demo in RUN_DIR: the SQLite demo databases, the ODBC data sources, the TLS files of
# the stand-in services and the settings file that points the program at them.
#   scripts/demo_setup.sh RUN_DIR HISTORY_PORT STUBS_PORT
# Used by scripts/run.sh and by the test that checks the README's samples against the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
run=$1 history_port=$2 stubs_port=$3

mkdir -p "$run/htdocs" "$run/odbc" "$run/settings" "$run/db"

# Demo databases from the reference schema and the demo data.
rm -f "$run/db/dua.db" "$run/db/aduana.db"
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

bash scripts/make_test_ca.sh "$run/tls" >/dev/null
cat > "$run/settings/dossierxml.ini" <<INI
[DUA]
User=
Password=

[ADUANA]
User=
Password=

[Services]
HistoryUrl=https://localhost:$history_port
TaxStubUrl=http://127.0.0.1:$stubs_port
CAFile=$run/tls/ca.crt
ConnectTimeout=5
Timeout=15
INI
