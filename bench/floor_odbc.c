/*
 * Runs SQL text over ODBC and copies the raw UTF-16 column bytes to standard output, with no
 * conversion of its own. A caller sets the ODBC version on the environment, connects, then runs
 * statements one after another on that connection, which it must disconnect and free itself.
 * Statement text and parameters both pass through the same widening step, and a failed call ends
 * the process.
 */
#include "floor_odbc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void floor_fail(SQLSMALLINT type, SQLHANDLE handle, const char* what) {
    /* Zeroed, so the message still prints as empty strings when the driver has no diagnostic
       record. */
    SQLCHAR state[6] = {0}, text[512] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagRec(type, handle, 1, state, &native, text, sizeof text, &length);
    fprintf(stderr, "%s failed: [%s] %s\n", what, state, text);
    exit(1);
}

/* ASCII and Latin-1 text as UTF-16 (the benchmark's parameters need no more). */
static SQLWCHAR* to_wide(const char* utf8, SQLLEN* units) {
    size_t n = strlen(utf8), k = 0;
    /* One unit per input byte is enough, since no byte yields more than one. */
    SQLWCHAR* out = malloc((n + 1) * sizeof(SQLWCHAR));
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)utf8[i];
        if (c >= 0xC0 && c < 0xE0 && i + 1 < n) {
            /* For example C3 B3 gives (3 << 6) | 0x33 = 0xF3, the letter ó. */
            out[k++] = (SQLWCHAR)(((c & 0x1F) << 6) | ((unsigned char)utf8[++i] & 0x3F));
        } else {
            out[k++] = c;
        }
    }
    out[k] = 0;
    *units = (SQLLEN)k;
    return out;
}

SQLHDBC floor_connect(SQLHENV env, const char* dsn) {
    SQLHDBC dbc = SQL_NULL_HDBC;
    /* The environment is the handle to ask here, as no connection exists yet. */
    FLOOR_CHECK(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_HANDLE_ENV, env, "allocating");
    FLOOR_CHECK(SQLConnect(dbc, (SQLCHAR*)dsn, SQL_NTS, (SQLCHAR*)"", 0, (SQLCHAR*)"", 0),
                SQL_HANDLE_DBC, dbc, "connecting");
    return dbc;
}

void floor_run(SQLHDBC dbc, const char* sql, const char* const* params, int param_count,
               long max_rows) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    FLOOR_CHECK(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_HANDLE_DBC, dbc, "allocating");
    SQLWCHAR* values[8];
    SQLLEN lengths[8];
    for (int p = 0; p < param_count && p < 8; ++p) {
        values[p] = to_wide(params[p], &lengths[p]);
        /* ODBC wants this length in bytes: "2001-00001" is 10 units, so 20. The driver reads
           values and lengths only at execution, so both must outlive the binding. */
        lengths[p] *= (SQLLEN)sizeof(SQLWCHAR);
        FLOOR_CHECK(SQLBindParameter(stmt, (SQLUSMALLINT)(p + 1), SQL_PARAM_INPUT, SQL_C_WCHAR,
                                     SQL_WVARCHAR, (SQLULEN)(lengths[p] / 2 + 1), 0, values[p],
                                     lengths[p], &lengths[p]),
                    SQL_HANDLE_STMT, stmt, "binding");
    }
    SQLLEN sql_units = 0;
    SQLWCHAR* sql16 = to_wide(sql, &sql_units);
    FLOOR_CHECK(SQLExecDirectW(stmt, sql16, (SQLINTEGER)sql_units), SQL_HANDLE_STMT, stmt,
                "running");
    SQLSMALLINT columns = 0;
    FLOOR_CHECK(SQLNumResultCols(stmt, &columns), SQL_HANDLE_STMT, stmt, "counting columns");
    SQLWCHAR buffer[1024];
    for (long row = 0; max_rows < 0 || row < max_rows; ++row) {
        SQLRETURN rc = SQLFetch(stmt);
        /* Tested first because FLOOR_CHECK lets SQL_NO_DATA pass. */
        if (rc == SQL_NO_DATA)
            break;
        FLOOR_CHECK(rc, SQL_HANDLE_STMT, stmt, "fetching");
        for (SQLUSMALLINT c = 1; c <= (SQLUSMALLINT)columns; ++c) {
            SQLLEN indicator = 0;
            rc = SQLGetData(stmt, c, SQL_C_WCHAR, buffer, sizeof buffer, &indicator);
            FLOOR_CHECK(rc, SQL_HANDLE_STMT, stmt, "reading");
            /* NULL gives a negative indicator and an empty string 0, so neither writes anything. */
            if (indicator > 0) {
                size_t bytes =
                    (size_t)indicator < sizeof buffer - 2 ? (size_t)indicator : sizeof buffer - 2;
                fwrite(buffer, 1, bytes, stdout);
            }
        }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    free(sql16);
    for (int p = 0; p < param_count && p < 8; ++p)
        free(values[p]);
}
