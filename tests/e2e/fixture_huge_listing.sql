-- A dossier database with a very long listing (100,000 dossiers, an answer of about 15 MiB), for
-- the tests of a web server that stops reading the answer.
CREATE TABLE digits (d INTEGER NOT NULL);
INSERT INTO digits (d) VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9);
INSERT INTO d0000006 (cod, numero, tipo_oper, importador)
SELECT a.d * 10000 + b.d * 1000 + c.d * 100 + e.d * 10 + f.d,
       'N-' || (a.d * 10000 + b.d * 1000 + c.d * 100 + e.d * 10 + f.d),
       '10', 'Cliente con un nombre bastante largo'
FROM digits a, digits b, digits c, digits e, digits f;
