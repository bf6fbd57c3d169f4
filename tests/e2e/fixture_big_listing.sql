-- A dossier database with a long listing (10,000 dossiers, about 700 KB of rows on the wire),
-- for the tests that drop the server in the middle of the result.
CREATE TABLE digits (d INTEGER NOT NULL);
INSERT INTO digits (d) VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9);
INSERT INTO d0000006 (cod, numero, tipo_oper, importador)
SELECT a.d * 1000 + b.d * 100 + c.d * 10 + e.d, 'N-' || (a.d * 1000 + b.d * 100 + c.d * 10 + e.d),
       '10', 'Cliente con un nombre bastante largo'
FROM digits a, digits b, digits c, digits e;
