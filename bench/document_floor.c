/* The document's floor: every statement the dossier document runs for dossier 10001 of the
 * generated benchmark database (bench/generate_dossiers.sh), on the same two data sources, each
 * row read column by column with SQLGetData as Unicode text and written out raw. The lookup
 * values (transport, dispatch type, supplier, warehouse, folder number) are that dossier's.
 *
 *   document_floor          (ODBCSYSINI names the folder of odbc.ini, as for the service) */
#include <stdio.h>

#include "floor_odbc.h"

int main(void) {
    SQLHENV env = SQL_NULL_HENV;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    SQLHDBC dua = floor_connect(env, "DUA");
    SQLHDBC aduana = floor_connect(env, "ADUANA");
    const char* deposito[] = {"Dep\xC3\xB3sito Montevideo"};
    const char* carpeta[] = {"2001-00001"};

    floor_run(dua,
              "select d.cct,d.cttpass from d0000001 d, d0000006 o\nwhere o.cod=10001\n"
              "and o.despachante=d.codigo",
              NULL, 0, 1);
    floor_run(dua, "select * from d0000006\nwhere cod=10001", NULL, 0, 1);
    floor_run(aduana, "select nombre from dua00078\nwhere codigo = 3", NULL, 0, 1);
    floor_run(aduana, "select nombre from dua00003\nwhere codigo = 4", NULL, 0, 1);
    floor_run(dua, "select pais_orige from dua00015\nwhere cod=10001", NULL, 0, 1);
    floor_run(dua, "select nombre,pais from d0000007\nwhere codigo=10", NULL, 0, 1);
    floor_run(dua, "select puer_embar from dua00015\nwhere cod=10001", NULL, 0, 1);
    floor_run(aduana, "select codigo from dua00014\nwhere nombre = ?", deposito, 1, 1);
    floor_run(dua,
              "select f.numero from lg000006 f, lg000007 i\nwhere i.numero=?\n"
              "and i.folio=f.codigo",
              carpeta, 1, 1);
    floor_run(dua, "select sum(cif), sum(vna) from dua00015\nwhere cod=10001", NULL, 0, 1);
    floor_run(dua,
              "select f.numero, f.fecha, f.condicion from d0000002 f, d0000005 a\n"
              "where a.cod=10001\nand a.factura=f.codigo\ngroup by f.numero, f.fecha, f.condicion",
              NULL, 0, -1);
    floor_run(dua, "select * from dua00021\nwhere cod=10001", NULL, 0, -1);
    floor_run(dua,
              "select clase_bultos,sum(cant_bultos) from dua00015\nwhere cod=10001\n"
              "group by clase_bultos",
              NULL, 0, -1);
    floor_run(dua, "select * from dua00015\nwhere cod = 10001\norder by orden", NULL, 0, -1);
    floor_run(dua,
              "select deposito,movimiento,ano_mov,sum(bultos) as bultos from dua00185\n"
              "where cod = 10001\ngroup by deposito,movimiento,ano_mov",
              NULL, 0, -1);
    fflush(stdout);
    SQLDisconnect(dua);
    SQLDisconnect(aduana);
    SQLFreeHandle(SQL_HANDLE_DBC, dua);
    SQLFreeHandle(SQL_HANDLE_DBC, aduana);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return 0;
}
