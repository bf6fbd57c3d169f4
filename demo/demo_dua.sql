-- Demo dossier database: a few clients and dossiers that show every part of the answers.

INSERT INTO d0000001 (codigo, cct, cttpass) VALUES (1, 'demo', 'demo-pass');
INSERT INTO d0000001 (codigo, cct, cttpass) VALUES (2, '', '');

INSERT INTO d0000007 (codigo, nombre, pais) VALUES (10, 'Maquinarias Alemanas GmbH', 276);
INSERT INTO d0000007 (codigo, nombre, pais) VALUES (11, 'Textiles & Algodón S.R.L.', 32);

INSERT INTO dua00004 (codigo, nombre) VALUES ('C001', 'Importadora del Sur S.A.');
INSERT INTO dua00004 (codigo, nombre) VALUES ('C002', 'Pérez & Hijos Ltda.');
INSERT INTO dua00004 (codigo, nombre) VALUES ('C003', 'Compañía Ñandubay');

-- 1001: an import (10) with every section, cleared at customs (the demo services know it).
INSERT INTO d0000006 VALUES (1001, '2019-0451', '10', 'OC-7781', 'Importadora del Sur S.A.', 123,
  '2019-03-15 00:00:00', 1, 4, 10, 3, 'Depósito Montevideo', 'Zona Franca Florida', 0, '',
  1520.5, 1432.25, 'Mercadería en buen estado', 'Control documental', '', 'Sin observaciones', 43.1,
  '2019-02-20 00:00:00', 1);
INSERT INTO d0000002 (codigo, numero, fecha, condicion) VALUES (1, 'INV-2019-88', '2019-02-10 00:00:00', 'CIF');
INSERT INTO d0000002 (codigo, numero, fecha, condicion) VALUES (2, 'INV-2019-89', '2019-02-11 00:00:00', 'CIF');
INSERT INTO d0000005 (cod, factura) VALUES (1001, 1);
INSERT INTO d0000005 (cod, factura) VALUES (1001, 2);
INSERT INTO lg000006 (codigo, numero) VALUES (1, '0815');
INSERT INTO lg000007 (numero, folio) VALUES ('2019-0451', 1);
INSERT INTO dua00021 (cod, marcas, tamano, pre1, pre2, pre3) VALUES (1001, 'MSKU1234565', '40', 'A123', 'B456', '');
INSERT INTO dua00015 VALUES (1001, 0, '8471.30.00', 'Computadoras portátiles', 120, 48000, 49500.5, 51000.125,
  1200, 1250, 'HP', 120, 11, 0.125, 1.5, 2.25, 11220.03, 2000, 0, 1, 'CJ', 60, 156, 858);
INSERT INTO dua00015 VALUES (1001, 1, '01.01', 'Caballos reproductores de raza pura', 2, 20000, 20400, 21000,
  232.25, 270.5, 'S/M', 2, 11, 2.675, 0, 0, 0, 0, 12, 1, 'UN', 2, 156, 858);
INSERT INTO dua00185 (cod, deposito, movimiento, ano_mov, bultos) VALUES (1001, 'Depósito Montevideo', 1234, 2019, 62);

-- 1002: an export (40), not yet numbered, with a supplier name holding an ampersand.
INSERT INTO d0000006 VALUES (1002, '2019-0452', '40', 'EXP-12', 'Pérez & Hijos Ltda.', 77,
  NULL, 1, 1, 11, 5, 'Depósito Montevideo', NULL, NULL, NULL,
  800, 780, 'Carga & descarga en puerto', '', '', '', 42.85, NULL, 2);
INSERT INTO dua00015 VALUES (1002, 0, '5208.11', 'Tejidos de algodón', 1000, 15000, 15300, 15600,
  780, 800, 'PH', 1000, 21, 15.3, 0, 0, 0, 0, 0, 1, 'FA', 20, 858, 32);

-- 1003: a transit (80) without tariff lines, numbered but not cleared.
INSERT INTO d0000006 VALUES (1003, '2019-0453', '80', 'TR-5', 'Compañía Ñandubay', 4567,
  '2019-05-02 00:00:00', 12, 4, 10, 7, 'Zona Franca Florida', 'Depósito Montevideo', 3,
  'Transportes Güemes & Cía', 5000, 4800, 'En tránsito', '', '', '', 39.5, '2019-04-28 00:00:00', 1);
INSERT INTO dua00021 (cod, marcas, tamano, pre1, pre2, pre3) VALUES (1003, 'TGHU7654321', '20', 'S-1', 'S-2', 'S-3');
