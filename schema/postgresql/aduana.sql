-- The customs-reference database (data source "ADUANA"): names behind the codes.
-- PostgreSQL.

-- Warehouses.
CREATE TABLE dua00014 (
    codigo INTEGER NOT NULL PRIMARY KEY,
    nombre VARCHAR(80)
);

-- Transport modes.
CREATE TABLE dua00003 (
    codigo INTEGER NOT NULL PRIMARY KEY,
    nombre VARCHAR(80)
);

-- Dispatch types.
CREATE TABLE dua00078 (
    codigo INTEGER NOT NULL PRIMARY KEY,
    nombre VARCHAR(80)
);
