-- The broker's dossier database (data source "DUA"): the tables and columns the service reads.
-- MariaDB. Dates are DATETIME: a TIMESTAMP column updates itself and ends in 2038. Text is
-- utf8mb4 with the binary collation, so it compares, groups and sorts by its bytes.

-- Dossiers, one row per customs declaration.
CREATE TABLE d0000006 (
    cod           INTEGER NOT NULL PRIMARY KEY,
    numero        VARCHAR(20),
    tipo_oper     VARCHAR(4),
    carpeta       VARCHAR(30),
    importador    VARCHAR(120),
    dua           INTEGER,
    numerado      DATETIME,
    aduana        INTEGER,
    transporte    INTEGER,
    proveedor     INTEGER,
    tipo_despacho INTEGER,
    deposito      VARCHAR(80),
    calmdest      VARCHAR(80),
    receptoria    INTEGER,
    emp_transp    VARCHAR(120),
    bruto         DOUBLE,
    neto          DOUBLE,
    obs1          VARCHAR(250),
    obs2          VARCHAR(250),
    obs3          VARCHAR(250),
    obs4          VARCHAR(250),
    tipo_camb     DOUBLE,
    embarque      DATETIME,
    despachante   INTEGER
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

-- Customs brokers, with their credentials for the customs authority's services.
CREATE TABLE d0000001 (
    codigo  INTEGER NOT NULL PRIMARY KEY,
    cct     VARCHAR(60),
    cttpass VARCHAR(60)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

-- Suppliers.
CREATE TABLE d0000007 (
    codigo INTEGER NOT NULL PRIMARY KEY,
    nombre VARCHAR(120),
    pais   INTEGER
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

-- Invoices, and the links between invoices and dossiers.
CREATE TABLE d0000002 (
    codigo    INTEGER NOT NULL PRIMARY KEY,
    numero    VARCHAR(30),
    fecha     DATETIME,
    condicion VARCHAR(10)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

CREATE TABLE d0000005 (
    cod     INTEGER NOT NULL,
    factura INTEGER NOT NULL
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

-- Folios, and the folders they belong to.
CREATE TABLE lg000006 (
    codigo INTEGER NOT NULL PRIMARY KEY,
    numero VARCHAR(20)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

CREATE TABLE lg000007 (
    numero VARCHAR(20) NOT NULL,
    folio  INTEGER NOT NULL
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

-- Tariff lines of the declarations.
CREATE TABLE dua00015 (
    cod          INTEGER NOT NULL,
    orden        INTEGER NOT NULL,
    posicion     VARCHAR(20),
    desc1        VARCHAR(250),
    cant_com     DOUBLE,
    fas          DOUBLE,
    cif          DOUBLE,
    vna          DOUBLE,
    netos        DOUBLE,
    brutos       DOUBLE,
    marcas_a     VARCHAR(120),
    cant_uvf     DOUBLE,
    cod_uvf      INTEGER,
    tima         DOUBLE,
    TRMI         DOUBLE,
    trad         DOUBLE,
    iva          DOUBLE,
    ant          DOUBLE,
    cod_exo      INTEGER,
    ESTADO       INTEGER,
    clase_bultos VARCHAR(10),
    cant_bultos  DOUBLE,
    pais_orige   INTEGER,
    puer_embar   INTEGER,
    PRIMARY KEY (cod, orden)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

-- Containers.
CREATE TABLE dua00021 (
    cod    INTEGER NOT NULL,
    marcas VARCHAR(30),
    tamano VARCHAR(10), -- the size as the broker's software keeps it, in text
    pre1   VARCHAR(30),
    pre2   VARCHAR(30),
    pre3   VARCHAR(30)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

-- Warehouse stock movements.
CREATE TABLE dua00185 (
    cod        INTEGER NOT NULL,
    deposito   VARCHAR(80),
    movimiento DOUBLE,
    ano_mov    INTEGER,
    bultos     DOUBLE
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

-- Clients (importers).
CREATE TABLE dua00004 (
    codigo VARCHAR(20) NOT NULL PRIMARY KEY,
    nombre VARCHAR(120)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;
