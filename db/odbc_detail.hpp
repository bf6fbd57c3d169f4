// What the ODBC layer's source files share and nothing else uses: the one check through which
// every ODBC call goes.
#pragma once

#include <sql.h>

#include <string>

namespace dossierxml::odbc_detail {

// `s` as the driver manager's wide-text pointer (unixODBC's SQLWCHAR is UTF-16).
SQLWCHAR* wide(std::u16string& s);

// Passes success (with or without info) and SQL_NO_DATA, returning `rc`; anything else throws
// OdbcError with the first diagnostic record of `handle` (or, without one, a text naming
// `action`).
SQLRETURN check(SQLRETURN rc, SQLSMALLINT handle_type, SQLHANDLE handle, const char* action);

}  // namespace dossierxml::odbc_detail
