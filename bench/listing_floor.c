/* The listing's floor: the listing's statement on the same data source, its four columns read
 * with SQLGetData as Unicode text and written out raw; no XML, no conversion.
 *
 *   listing_floor DESDE     (ODBCSYSINI names the folder of odbc.ini, as for the service) */
#include <stdio.h>
#include <stdlib.h>

#include "floor_odbc.h"

int main(int argc, char** argv) {
    char sql[160];
    snprintf(sql, sizeof sql,
             "select numero,cod,tipo_oper,importador from d0000006\nwhere cod>=%ld\norder by cod",
             argc > 1 ? strtol(argv[1], NULL, 10) : 0L);
    SQLHENV env = SQL_NULL_HENV;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    SQLHDBC dua = floor_connect(env, "DUA");
    floor_run(dua, sql, NULL, 0, -1);
    fflush(stdout);
    SQLDisconnect(dua);
    SQLFreeHandle(SQL_HANDLE_DBC, dua);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return 0;
}
