-- Dossier database fixture for the end-to-end tests (plain SQL that every engine takes).

INSERT INTO d0000001 (codigo, cct, cttpass) VALUES (1, 'broker1', 'pa:ss word');
INSERT INTO d0000001 (codigo, cct, cttpass) VALUES (2, '', '');

INSERT INTO d0000007 (codigo, nombre, pais) VALUES (50, 'Proveedor & Hijos <Ltda>', 220);
INSERT INTO d0000007 (codigo, nombre, pais) VALUES (51, NULL, NULL);

INSERT INTO dua00004 (codigo, nombre) VALUES ('C1', 'Perez & Cia');
INSERT INTO dua00004 (codigo, nombre) VALUES ('C2', 'Gómez <Hnos>');
INSERT INTO dua00004 (codigo, nombre) VALUES ('O''1', 'Ñandú S.A.');

-- Listing-only dossiers.
INSERT INTO d0000006 (cod, numero, tipo_oper, importador) VALUES (7, 'L-7', '10', 'Perez & Cia');
INSERT INTO d0000006 (cod, numero, tipo_oper, importador) VALUES (9, 'L&9', '4<0', 'Gómez <Hnos>');
INSERT INTO d0000006 (cod, numero, tipo_oper, importador) VALUES (-3, 'L-3', '10', 'Perez & Cia');
INSERT INTO d0000006 (cod, numero, tipo_oper, importador) VALUES (12, NULL, NULL, NULL);

-- 100: every section populated, operation type 10, broker without credentials.
INSERT INTO d0000006 VALUES (100, 'F-100', '10', 'CLI/100', 'Perez & Cia', 123,
  '2019-03-15 00:00:00', 1, 4, 50, 3, 'Depósito O''Brien', 'Zona Franca', 7, 'Trans <Sur>',
  12.5, -2.5, 'A', '', '', 'B', 43.1, '2019-02-01 10:30:00', 2);
INSERT INTO d0000002 (codigo, numero, fecha, condicion) VALUES (1, 'FAC-1', '2019-01-10 00:00:00', 'FOB');
INSERT INTO d0000002 (codigo, numero, fecha, condicion) VALUES (2, 'FAC-2', NULL, 'CIF');
INSERT INTO d0000005 (cod, factura) VALUES (100, 1);
INSERT INTO d0000005 (cod, factura) VALUES (100, 1);
INSERT INTO d0000005 (cod, factura) VALUES (100, 2);
INSERT INTO lg000006 (codigo, numero) VALUES (10, '0042');
INSERT INTO lg000007 (numero, folio) VALUES ('F-100', 10);
INSERT INTO dua00021 (cod, marcas, tamano, pre1, pre2, pre3) VALUES (100, 'MSKU1234567', '40', 'P1', 'P2', 'P3');
INSERT INTO dua00021 (cod, marcas, tamano, pre1, pre2, pre3) VALUES (100, 'MSKU7654321', '20', 'Q1', NULL, '');
INSERT INTO dua00021 (cod, marcas, tamano, pre1, pre2, pre3) VALUES (100, 'TGHU0000001', NULL, NULL, NULL, NULL);
INSERT INTO dua00015 VALUES (100, 2, '', 'Tercera línea', 1, 2, 3, 4, 5, 6, 'S/M', 7, 8, 9,
  NULL, NULL, 10, 11, 0, 0, 'PL', 2.5, 76, 858);
INSERT INTO dua00015 VALUES (100, 0, '84.71', 'Computadoras & <partes>', 10, 1000.1, 1000.1, 1100.125,
  50.5, 55.25, 'MARCA 1', 10, 11, 0.125, 1.5, 2.25, 220.02, 55.5, 12, 1, 'CJ', 4, 76, 858);
INSERT INTO dua00015 VALUES (100, 1, '01.01', 'Caballos', 2, 200.2, 200.2, 210.005, 300, 310,
  NULL, 2, 11, 2.675, 0, 0, 44, 11, 0, 0, 'CJ', 6, 76, 858);
INSERT INTO dua00185 (cod, deposito, movimiento, ano_mov, bultos) VALUES (100, 'Depósito Central', 1234, 2019, 4);
INSERT INTO dua00185 (cod, deposito, movimiento, ano_mov, bultos) VALUES (100, 'Depósito Central', 1234, 2019, 6);
INSERT INTO dua00185 (cod, deposito, movimiento, ano_mov, bultos) VALUES (100, 'Zona', 5, 19, 2.5);

-- 101: transit (80), missing supplier, no tariff lines, broker without credentials.
INSERT INTO d0000006 VALUES (101, 'T-101', '80', 'CLI/101', 'Gómez <Hnos>', 1234567,
  '2019-05-02 00:00:00', 12, 99, 999, 99, 'Zona Franca', 'Depósito O''Brien', 5,
  'Transportes del Sur', 1000, 900, '', '', '', '', 1, NULL, 2);

-- 102: operation 40, no numbering date, no shipment date, supplier with nulls, no broker row.
INSERT INTO d0000006 VALUES (102, 'X-102', '40', '', 'Ñandú S.A.', 5,
  NULL, 3, 4, 51, 3, 'Nowhere', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 77);
INSERT INTO dua00015 (cod, orden, posicion, cif, vna, cant_bultos, clase_bultos, pais_orige, puer_embar)
  VALUES (102, 0, '1234567890', 1, 2, 1, 'BX', 5, 6);

-- 103 and 104: the date presence boundary (1900-01-09 is absent, 1900-01-10 present).
INSERT INTO d0000006 (cod, numero, tipo_oper, importador, dua, numerado, aduana, embarque, despachante)
  VALUES (103, 'B-103', '080', 'Boundary', 1, '1900-01-09 00:00:00', 1, '1900-01-10 00:00:00', 2);
INSERT INTO d0000006 (cod, numero, tipo_oper, importador, dua, numerado, aduana, embarque, despachante)
  VALUES (104, 'B-104', '80 ', 'Boundary', 2, '1900-01-10 00:00:00', 1, '1900-01-09 00:00:00', 2);

-- 105: a container size that is not a number.
INSERT INTO d0000006 (cod, numero, tipo_oper, importador, dua, despachante)
  VALUES (105, 'E-105', '10', 'Broken', 6, 2);
INSERT INTO dua00021 (cod, marcas, tamano) VALUES (105, 'BAD', 'grande');

-- 200-203: dossiers of brokers with credentials for the outside services (the outbound suite
-- answers for them with stand-ins). 200: office 1, declaration 123; 201: a seven-digit
-- declaration; 202: no numbering date; 203: a broker whose password holds a letter beyond ASCII.
INSERT INTO d0000001 (codigo, cct, cttpass) VALUES (3, 'agente', 'contraseña');
INSERT INTO d0000006 (cod, numero, tipo_oper, importador, dua, numerado, aduana, despachante)
  VALUES (200, 'H-200', '10', 'Historia', 123, '2019-03-15 00:00:00', 1, 1);
INSERT INTO d0000006 (cod, numero, tipo_oper, importador, dua, numerado, aduana, despachante)
  VALUES (201, 'H-201', '10', 'Historia', 1234567, '2019-05-02 00:00:00', 12, 1);
INSERT INTO d0000006 (cod, numero, tipo_oper, importador, dua, numerado, aduana, despachante)
  VALUES (202, 'H-202', '10', 'Historia', 123, NULL, 1, 1);
INSERT INTO d0000006 (cod, numero, tipo_oper, importador, dua, numerado, aduana, despachante)
  VALUES (203, 'H-203', '10', 'Historia', 123, '2019-03-15 00:00:00', 1, 3);
