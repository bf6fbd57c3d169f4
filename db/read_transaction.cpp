// The read transaction of one request on one connection: every statement of the request sees the
// same state of the database, and the transaction ends with the request's database work, so that
// no snapshot or lock outlives it (SQLite's shared lock would keep writers waiting).
#include "db/odbc.hpp"
#include "db/odbc_detail.hpp"
#include "util/encoding.hpp"

#include <utility>

namespace dossierxml {

using odbc_detail::check;
using odbc_detail::wide;

void Connection::execute_setting(const std::string& text, const char* action) {
    std::u16string text16 = utf8_to_utf16(text);
    SQLHSTMT statement = SQL_NULL_HSTMT;
    check(SQLAllocHandle(SQL_HANDLE_STMT, handle_, &statement), SQL_HANDLE_DBC, handle_,
          "allocating a statement");
    const SQLRETURN rc = SQLExecDirectW(statement, wide(text16), SQL_NTS);
    try {
        check(rc, SQL_HANDLE_STMT, statement, action);
    } catch (...) {
        SQLFreeHandle(SQL_HANDLE_STMT, statement);
        throw;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
}

// Set once per session, while autocommit is still on, so that a request's transaction costs no
// round trip to begin. SQLite's driver begins a deferred transaction by itself, which holds a
// shared lock from the first read to the end: a snapshot already.
void Connection::read_only_snapshots() {
    if (dbms_ == "PostgreSQL")
        execute_setting(
            "SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL REPEATABLE "
            "READ, READ ONLY",
            "setting the transactions to read one snapshot");
    else if (dbms_ == "MariaDB" || dbms_ == "MySQL")
        execute_setting("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY",
                        "setting the transactions to read one snapshot");
}

void Connection::begin_reads() {
    if (autocommit_off_)
        return;
    check(SQLSetConnectAttr(handle_, SQL_ATTR_AUTOCOMMIT,
                            reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_AUTOCOMMIT_OFF)),
                            0),
          SQL_HANDLE_DBC, handle_, "beginning a read transaction");
    // Autocommit stays off for the connection's life: each request's statements begin a new
    // transaction, which end_reads() ends.
    autocommit_off_ = true;
}

void Connection::end_reads() {
    if (!transaction_open_)
        return;
    transaction_open_ = false;
    // Nothing was written: a rollback ends the transaction as cheaply as a commit and can never
    // fail on what the transaction did.
    try {
        check(SQLEndTran(SQL_HANDLE_DBC, handle_, SQL_ROLLBACK), SQL_HANDLE_DBC, handle_,
              "ending a read transaction");
    } catch (const OdbcError&) {
        broken_ = true;
        throw;
    }
}

ReadTransaction::ReadTransaction(Connection& connection) : connection_(&connection) {
    connection.begin_reads();
}

ReadTransaction::~ReadTransaction() {
    try {
        done();
    } catch (...) {
        // Marked broken already: the next request connects afresh.
    }
}

void ReadTransaction::done() {
    if (Connection* const connection = std::exchange(connection_, nullptr))
        connection->end_reads();
}

}  // namespace dossierxml
