/* The database floor of the small listing: its statement prepared once on an open connection,
 * then run COUNT times as a request runs it: executed with its parameter, every column of every
 * row read with SQLGetData as SQL_C_WCHAR, the cursor closed and the read transaction rolled back
 * (autocommit off, as the service's requests read). Prints the CPU microseconds of one run (user
 * and system of this process over the runs only, not its start) and the bytes one run read.
 *
 *   statement_floor DSN COUNT SQL [WHOLE_NUMBER_PARAMETER]
 *
 * Any failure prints the driver's message and exits 1. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "floor_odbc.h"

static double cpu_seconds(void) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/* One run of the prepared statement `stmt`: the bytes of its values. */
static long run_once(SQLHDBC dbc, SQLHSTMT stmt, SQLSMALLINT columns) {
    long bytes = 0;
    SQLWCHAR buffer[1024];
    FLOOR_CHECK(SQLExecute(stmt), SQL_HANDLE_STMT, stmt, "running");
    for (;;) {
        SQLRETURN rc = SQLFetch(stmt);
        if (rc == SQL_NO_DATA)
            break;
        FLOOR_CHECK(rc, SQL_HANDLE_STMT, stmt, "fetching");
        for (SQLUSMALLINT c = 1; c <= (SQLUSMALLINT)columns; ++c) {
            SQLLEN indicator = 0;
            FLOOR_CHECK(SQLGetData(stmt, c, SQL_C_WCHAR, buffer, sizeof buffer, &indicator),
                        SQL_HANDLE_STMT, stmt, "reading");
            if (indicator > 0)
                bytes += indicator;
        }
    }
    FLOOR_CHECK(SQLFreeStmt(stmt, SQL_CLOSE), SQL_HANDLE_STMT, stmt, "closing");
    FLOOR_CHECK(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK), SQL_HANDLE_DBC, dbc, "rolling back");
    return bytes;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: statement_floor DSN COUNT SQL [WHOLE_NUMBER_PARAMETER]\n");
        return 2;
    }
    const long count = atol(argv[2]);
    SQLINTEGER parameter = argc > 4 ? (SQLINTEGER)atol(argv[4]) : 0;
    SQLLEN parameter_length = 0;
    SQLHENV env = SQL_NULL_HENV;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    SQLHDBC dbc = floor_connect(env, argv[1]);
    FLOOR_CHECK(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0),
                SQL_HANDLE_DBC, dbc, "turning autocommit off");
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    FLOOR_CHECK(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_HANDLE_DBC, dbc, "allocating");
    FLOOR_CHECK(SQLPrepare(stmt, (SQLCHAR*)argv[3], SQL_NTS), SQL_HANDLE_STMT, stmt, "preparing");
    if (argc > 4)
        FLOOR_CHECK(SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                     &parameter, 0, &parameter_length),
                    SQL_HANDLE_STMT, stmt, "binding");
    SQLSMALLINT columns = 0;
    FLOOR_CHECK(SQLNumResultCols(stmt, &columns), SQL_HANDLE_STMT, stmt, "counting columns");
    long bytes = run_once(dbc, stmt, columns); /* warm: the driver's first run */
    const double before = cpu_seconds();
    for (long i = 0; i < count; ++i)
        bytes = run_once(dbc, stmt, columns);
    const double per_run = count > 0 ? (cpu_seconds() - before) * 1e6 / (double)count : 0;
    printf("%.2f %ld\n", per_run, bytes);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return 0;
}
