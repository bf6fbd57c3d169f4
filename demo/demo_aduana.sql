-- Demo customs-reference database.
INSERT INTO dua00014 (codigo, nombre) VALUES (1, 'Depósito Montevideo');
INSERT INTO dua00014 (codigo, nombre) VALUES (22, 'Zona Franca Florida');
INSERT INTO dua00003 (codigo, nombre) VALUES (1, 'Marítimo');
INSERT INTO dua00003 (codigo, nombre) VALUES (4, 'Carretera');
INSERT INTO dua00078 (codigo, nombre) VALUES (3, 'Importación a consumo');
INSERT INTO dua00078 (codigo, nombre) VALUES (5, 'Exportación definitiva');
INSERT INTO dua00078 (codigo, nombre) VALUES (7, 'Tránsito');
