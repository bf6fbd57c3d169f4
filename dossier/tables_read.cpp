/*
 * Holds the fixed list of tables and columns the answers depend on, grouped by data source, with
 * DUA before ADUANA. The order is part of the contract: the test compares it with the schema files
 * position by position, for tables and columns alike. A column newly read by a query therefore has
 * to be added here and in the schema at the same place.
 */
#include "dossier/tables_read.hpp"

namespace dossierxml {

// The list is built on the first call, and the returned reference stays valid for later callers.
const std::vector<TableRead>& tables_read() {
    // Columns used only to filter or join are listed too, such as cod and factura of d0000005.
    static const std::vector<TableRead> tables = {
        {"DUA", "d0000006", {"cod",           "numero",    "tipo_oper", "carpeta",    "importador",
                             "dua",           "numerado",  "aduana",    "transporte", "proveedor",
                             "tipo_despacho", "deposito",  "calmdest",  "receptoria", "emp_transp",
                             "bruto",         "neto",      "obs1",      "obs2",       "obs3",
                             "obs4",          "tipo_camb", "embarque",  "despachante"}},
        {"DUA", "d0000001", {"codigo", "cct", "cttpass"}},
        {"DUA", "d0000007", {"codigo", "nombre", "pais"}},
        {"DUA", "d0000002", {"codigo", "numero", "fecha", "condicion"}},
        {"DUA", "d0000005", {"cod", "factura"}},
        {"DUA", "lg000006", {"codigo", "numero"}},
        {"DUA", "lg000007", {"numero", "folio"}},
        {"DUA", "dua00015", {"cod",          "orden",       "posicion",   "desc1",     "cant_com",
                             "fas",          "cif",         "vna",        "netos",     "brutos",
                             "marcas_a",     "cant_uvf",    "cod_uvf",    "tima",      "TRMI",
                             "trad",         "iva",         "ant",        "cod_exo",   "ESTADO",
                             "clase_bultos", "cant_bultos", "pais_orige", "puer_embar"}},
        {"DUA", "dua00021", {"cod", "marcas", "tamano", "pre1", "pre2", "pre3"}},
        {"DUA", "dua00185", {"cod", "deposito", "movimiento", "ano_mov", "bultos"}},
        {"DUA", "dua00004", {"codigo", "nombre"}},
        {"ADUANA", "dua00014", {"codigo", "nombre"}},
        {"ADUANA", "dua00003", {"codigo", "nombre"}},
        {"ADUANA", "dua00078", {"codigo", "nombre"}},
    };
    return tables;
}

}  // namespace dossierxml
