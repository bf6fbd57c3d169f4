-- The customs-reference database (data source "ADUANA"): names behind the codes.
-- MariaDB. Dates are DATETIME: a TIMESTAMP column updates itself and ends in 2038. Text is
-- utf8mb4 with the binary collation, so it compares, groups and sorts by its bytes.

-- Warehouses.
CREATE TABLE dua00014 (
    codigo INTEGER NOT NULL PRIMARY KEY,
    nombre VARCHAR(80)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

-- Transport modes.
CREATE TABLE dua00003 (
    codigo INTEGER NOT NULL PRIMARY KEY,
    nombre VARCHAR(80)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

-- Dispatch types.
CREATE TABLE dua00078 (
    codigo INTEGER NOT NULL PRIMARY KEY,
    nombre VARCHAR(80)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;
