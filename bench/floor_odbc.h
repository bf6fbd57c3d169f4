/* The little the floor programs share: connecting to a data source and running a statement whose
 * rows are read with SQLGetData as SQL_C_WCHAR and written out raw, which is what any program
 * serving these rows has to do at the least. Any failure prints the driver's message and exits. */
#ifndef DOSSIERXML_BENCH_FLOOR_ODBC_H
#define DOSSIERXML_BENCH_FLOOR_ODBC_H

#include <sql.h>
#include <sqlext.h>

/* Prints `what` and the driver's first message for `handle`, then exits 1. */
void floor_fail(SQLSMALLINT type, SQLHANDLE handle, const char* what);

/* Runs an ODBC call; any result but success or no data fails with `what`. */
#define FLOOR_CHECK(call, type, handle, what)          \
    do {                                               \
        SQLRETURN rc_ = (call);                        \
        if (!SQL_SUCCEEDED(rc_) && rc_ != SQL_NO_DATA) \
            floor_fail(type, handle, what);            \
    } while (0)

/* A connection to data source `dsn` without user name and password. */
SQLHDBC floor_connect(SQLHENV env, const char* dsn);

/* Runs `sql` (UTF-8, ASCII in practice) on `dbc` with the text parameters `params` (UTF-8, bound
 * as Unicode text), reads every column of at most `max_rows` rows (all when negative) and writes
 * their UTF-16 bytes to standard output. */
void floor_run(SQLHDBC dbc, const char* sql, const char* const* params, int param_count,
               long max_rows);

#endif
