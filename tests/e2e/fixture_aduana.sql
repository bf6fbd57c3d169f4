-- Customs-reference database fixture for the end-to-end tests.
INSERT INTO dua00014 (codigo, nombre) VALUES (15, 'Depósito O''Brien');
INSERT INTO dua00014 (codigo, nombre) VALUES (16, 'Zona Franca');
INSERT INTO dua00003 (codigo, nombre) VALUES (4, 'Carretera');
INSERT INTO dua00078 (codigo, nombre) VALUES (3, 'Importación & consumo');
