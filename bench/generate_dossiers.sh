#!/usr/bin/env bash
# Builds the SQLite databases of the big-answer benchmarks: the demo data plus COUNT generated
# dossiers (codes 10001 upward) in DIR/dua.db, the demo reference data in DIR/aduana.db. Dossier
# 10001 is the big document: 2,000 tariff lines, 500 containers and 200 stock movements, and a
# broker without credentials, so that its document calls no outside service.
#
#   bash bench/generate_dossiers.sh COUNT DIR
set -euo pipefail

count=${1:?usage: generate_dossiers.sh COUNT DIR}
dir=${2:?usage: generate_dossiers.sh COUNT DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
[[ $count =~ ^[0-9]+$ ]] || { echo "COUNT must be a number" >&2; exit 2; }

mkdir -p "$dir"
rm -f "$dir/dua.db.new" "$dir/aduana.db.new"

sqlite3 -bail "$dir/aduana.db.new" < "$root/schema/sqlite/aduana.sql"
sqlite3 -bail "$dir/aduana.db.new" < "$root/demo/demo_aduana.sql"

{
  cat "$root/schema/sqlite/dua.sql" "$root/demo/demo_dua.sql"
  cat <<SQL
BEGIN;
-- Dossiers: the clients of the demo in turn (their names need escaping and cleaning), the three
-- kinds of operation, folder numbers of varying length.
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $count)
INSERT INTO d0000006
SELECT 10000 + i, printf('%d-%05d', 2000 + i % 25, i),
       CASE i % 3 WHEN 0 THEN '10' WHEN 1 THEN '40' ELSE '80' END,
       'OC-' || i,
       CASE i % 4 WHEN 0 THEN 'Importadora del Sur S.A.' WHEN 1 THEN 'Pérez & Hijos Ltda.'
                  WHEN 2 THEN 'Compañía Ñandubay' ELSE 'Textiles <Norte> S.R.L.' END,
       i, '2019-03-15 00:00:00', 1, 4, 10, 3, 'Depósito Montevideo', 'Zona Franca Florida', 0,
       'Transportes Güemes & Cía', 1520.5, 1432.25, 'Mercadería en buen estado', '', '', '',
       43.1, '2019-02-20 00:00:00', 2
FROM n;

-- The big document.
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)
INSERT INTO dua00015
SELECT 10001, i, printf('%04d.%02d.%02d', 8400 + i % 99, i % 90, i % 7),
       'Partida ' || i || ' de máquinas & repuestos <varios>', i * 1.5, 1000 + i, 1010.25 + i,
       1020.125 + i, 10 + i % 50, 11 + i % 50, 'S/M ' || i, i % 30, 11, 0.125, 1.5, 2.25,
       220.03 + i, 20, 0, 1, CASE i % 3 WHEN 0 THEN 'CJ' WHEN 1 THEN 'UN' ELSE 'FA' END,
       1 + i % 10, 156, 858
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
INSERT INTO dua00021 SELECT 10001, printf('MSKU%07d', i), CASE i % 2 WHEN 0 THEN '40' ELSE '20' END,
       'A' || i, 'B' || i, '' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
INSERT INTO dua00185 SELECT 10001, 'Depósito Montevideo', 1000 + i, 2019, 10 + i FROM n;
INSERT INTO d0000002 (codigo, numero, fecha, condicion) VALUES (9001, 'INV-BIG-1', '2019-02-10 00:00:00', 'CIF');
INSERT INTO d0000005 (cod, factura) VALUES (10001, 9001);
COMMIT;
SQL
} | sqlite3 -bail "$dir/dua.db.new"

mv "$dir/dua.db.new" "$dir/dua.db"
mv "$dir/aduana.db.new" "$dir/aduana.db"
