// The time limits of connections and statements: the connect limit of each driver, the
// statement limit kept by the driver or the engine where they can, and the watchdog elsewhere.
#include <chrono>
#include <string>

#include "db/odbc.hpp"
#include "db/odbc_detail.hpp"
#include "util/encoding.hpp"

namespace dossierxml {

using odbc_detail::check;
using odbc_detail::wide;

namespace {

// A value in a connection string: as it is when plain, else in braces with "}" doubled.
std::string connection_value(const std::string& value) {
    const bool plain = value.find_first_of(";{}") == std::string::npos &&
                       (value.empty() || (value.front() != ' ' && value.back() != ' '));
    if (plain)
        return value;
    std::string braced = "{";
    for (char c : value) {
        braced += c;
        if (c == '}')
            braced += '}';
    }
    return braced + "}";
}

// The connection string for a data source: the credentials, and each driver's own name for a
// connect limit that the login time limit alone does not give. MariaDB's driver bounds only the
// TCP connect by the login limit, not the wait for the server's greeting (CONN_TIMEOUT does), and
// without READ_TIMEOUT a server that stops answering holds a read forever. SQLite's driver waits
// on a locked file already while connecting, as long as its busy timeout ("Timeout", in ms).
// Each driver ignores the others' names.
std::string connection_string(const std::string& dsn, const std::string& user,
                              const std::string& password, const DatabaseTimeLimits& limits) {
    const auto connect_s = limits.connect.count();
    // A read that outlives the statement's limit by this much is a server gone silent.
    const auto read_s = limits.query.count() + 1;
    std::string text = "DSN=" + dsn;
    // Empty credentials leave the data source's own, as a plain connect by name does.
    if (!user.empty())
        text += ";UID=" + connection_value(user);
    if (!password.empty())
        text += ";PWD=" + connection_value(password);
    // PostgreSQL's driver (13.02) crashes in SQLFetch when the server goes away in the middle of
    // a result read through a cursor (UseDeclareFetch=1): it reads every result whole instead.
    return text + ";CONN_TIMEOUT=" + std::to_string(connect_s) +
           ";READ_TIMEOUT=" + std::to_string(read_s) + ";WRITE_TIMEOUT=" + std::to_string(read_s) +
           ";Timeout=" + std::to_string(connect_s * 1000) + ";UseDeclareFetch=0";
}

}  // namespace

QueryTimeoutError::QueryTimeoutError(std::chrono::seconds limit)
    : OdbcError("HYT00", "The database did not answer within " + std::to_string(limit.count()) +
                             (limit.count() == 1 ? " second" : " seconds")) {}

void Connection::connect(const std::string& dsn, const std::string& user,
                         const std::string& password, const DatabaseTimeLimits& limits) {
    limits_ = limits;
    // PostgreSQL's driver bounds its whole login by this.
    check(SQLSetConnectAttr(
              handle_, SQL_ATTR_LOGIN_TIMEOUT,
              reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(limits.connect.count())), 0),
          SQL_HANDLE_DBC, handle_, "setting the login timeout");
    std::u16string text = utf8_to_utf16(connection_string(dsn, user, password, limits));
    const ConnectionSockets before = ConnectionSockets::open_now();
    check(SQLDriverConnectW(handle_, nullptr, wide(text), static_cast<SQLSMALLINT>(text.size()),
                            nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
          SQL_HANDLE_DBC, handle_, "connecting");
    watchdog_.watch_sockets(
        ConnectionSockets::opened_between(before, ConnectionSockets::open_now()));
    engine_keeps_limit_ = false;
    autocommit_off_ = false;
    transaction_open_ = false;
    try {
        dbms_ = info_text(SQL_DBMS_NAME);
        keep_limit_in_engine();
        read_only_snapshots();
    } catch (...) {
        SQLDisconnect(handle_);
        throw;
    }
    connected_ = true;
}

// Where the driver does not take the statement limit, the engine is told its own: SQLite's busy
// timeout (a cancel does not end its wait on a locked file), a little after the statement's
// limit so that the failure reads as that limit; MariaDB's max_statement_time, which also ends
// lock waits (its driver refuses the query timeout, and its cancel opens a new connection that
// would wait forever on a server that stopped answering). The connect limit set SQLite's busy
// timeout while connecting.
void Connection::keep_limit_in_engine() {
    const std::string& dbms = dbms_;
    std::string setting;
    if (dbms == "SQLite") {
        const auto busy_ms = std::chrono::milliseconds(limits_.query).count() + 500;
        setting = "PRAGMA busy_timeout = " + std::to_string(busy_ms);
    } else if (dbms == "MariaDB") {
        setting = "SET SESSION max_statement_time = " + std::to_string(limits_.query.count());
        engine_keeps_limit_ = true;
    } else {
        return;
    }
    execute_setting(setting, "setting the engine's time limit");
}

void Query::allocate_statement() {
    check(SQLAllocHandle(SQL_HANDLE_STMT, connection_.handle(), &handle_), SQL_HANDLE_DBC,
          connection_.handle(), "allocating a statement");
    // The driver's own limit where it has one (PostgreSQL's makes it the server's statement
    // timeout). MariaDB's refuses it (01S02, left at 0) and SQLite's accepts and ignores it: the
    // value read back tells.
    const auto limit = static_cast<SQLULEN>(connection_.limits().query.count());
    try {
        check(
            SQLSetStmtAttr(handle_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(limit), 0),
            SQL_HANDLE_STMT, handle_, "setting the query timeout");
        SQLULEN taken = 0;
        check(SQLGetStmtAttr(handle_, SQL_ATTR_QUERY_TIMEOUT, &taken, 0, nullptr), SQL_HANDLE_STMT,
              handle_, "reading the query timeout");
        driver_keeps_limit_ = taken == limit;
    } catch (const OdbcError&) {
        driver_keeps_limit_ = false;  // the watchdog alone keeps the limit
    }
}

void Query::within_time_limit(void (Query::*step)()) {
    using Clock = StatementWatchdog::Clock;
    StatementWatchdog& watchdog = connection_.watchdog();
    const Clock::time_point started = Clock::now();
    const Clock::time_point deadline = started + time_left_;
    // Only SQLite's cancel (an engine interrupt) never waits on a server: the others are left to
    // their own limit, and to the sockets' shutdown when the server stopped answering.
    watchdog.arm(handle_, deadline, !driver_keeps_limit_ && !connection_.engine_keeps_limit());
    try {
        (this->*step)();
    } catch (const OdbcError&) {
        // Whatever the driver reports once the limit has passed (cancelled, the server's own
        // statement timeout, a busy file, a lost connection) is the limit.
        const bool cancelled = watchdog.disarm();
        if (cancelled || Clock::now() >= deadline)
            throw QueryTimeoutError(connection_.limits().query);
        throw;
    } catch (...) {
        watchdog.disarm();
        throw;
    }
    const bool cancelled = watchdog.disarm();
    time_left_ -= Clock::now() - started;
    if (cancelled)
        throw QueryTimeoutError(connection_.limits().query);
}

}  // namespace dossierxml
