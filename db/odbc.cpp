#include "db/odbc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "db/field_conversion.hpp"
#include "util/text.hpp"

namespace dossierxml {
namespace {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC's SQLWCHAR is UTF-16");

SQLWCHAR* wide(std::u16string& s) {
    return reinterpret_cast<SQLWCHAR*>(s.data());
}

// The first diagnostic record of a handle, as an error.
OdbcError diagnostics(SQLSMALLINT handle_type, SQLHANDLE handle, const char* action) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR text[1024] = {};
    SQLSMALLINT length = 0;
    if (handle != nullptr &&
        SQL_SUCCEEDED(SQLGetDiagRecW(handle_type, handle, 1, state, &native, text,
                                     static_cast<SQLSMALLINT>(std::size(text)), &length))) {
        const auto* state16 = reinterpret_cast<const char16_t*>(state);
        const auto* text16 = reinterpret_cast<const char16_t*>(text);
        std::size_t text_length = std::min<std::size_t>(length, std::size(text) - 1);
        return OdbcError(utf16_to_utf8(std::u16string_view(state16, 5)),
                         utf16_to_utf8(std::u16string_view(text16, text_length)));
    }
    return OdbcError("HY000", std::string(action) + " failed without diagnostics");
}

// Every ODBC call goes through here: success (with or without info) passes, anything else raises
// the handle's diagnostics.
SQLRETURN check(SQLRETURN rc, SQLSMALLINT handle_type, SQLHANDLE handle, const char* action) {
    if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA)
        return rc;
    throw diagnostics(handle_type, handle, action);
}

// Read buffers, in UTF-16 units with the terminator: the smallest, the largest a column's declared
// size may ask for, and the largest for a value of unbounded size (longer ones are read in pieces
// of this size). A buffer is made to hold twice a value's UTF-16 units and two more, because
// MariaDB's driver writes a value whole only into such a buffer (see append_piece).
constexpr std::size_t kSmallestPiece = 1024;
constexpr std::size_t kLargestDeclaredPiece = 32768;
constexpr std::size_t kLargestPiece = std::size_t{1} << 24;

std::string quoted_value(const std::string& text) {
    return "'" + text + "'";
}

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

OdbcError::OdbcError(std::string sqlstate, const std::string& message)
    : std::runtime_error("[" + sqlstate + "] " + message),
      sqlstate_(std::move(sqlstate)),
      message_(message) {}

QueryTimeoutError::QueryTimeoutError(std::chrono::seconds limit)
    : OdbcError("HYT00", "The database did not answer within " + std::to_string(limit.count()) +
                             (limit.count() == 1 ? " second" : " seconds")) {}

Environment::Environment() {
    check(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle_), SQL_HANDLE_ENV, nullptr,
          "allocating the ODBC environment");
    try {
        check(SQLSetEnvAttr(handle_, SQL_ATTR_ODBC_VERSION,
                            reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
              SQL_HANDLE_ENV, handle_, "selecting ODBC 3");
    } catch (...) {
        SQLFreeHandle(SQL_HANDLE_ENV, handle_);
        throw;
    }
}

Environment::~Environment() {
    if (handle_ != SQL_NULL_HENV)
        SQLFreeHandle(SQL_HANDLE_ENV, handle_);
}

Environment::Environment(Environment&& other) noexcept
    : handle_(std::exchange(other.handle_, static_cast<SQLHENV>(SQL_NULL_HENV))) {}

Connection::Connection(Environment& environment) {
    check(SQLAllocHandle(SQL_HANDLE_DBC, environment.handle(), &handle_), SQL_HANDLE_ENV,
          environment.handle(), "allocating a connection");
}

Connection::~Connection() {
    if (connected_)
        SQLDisconnect(handle_);
    if (handle_ != SQL_NULL_HDBC)
        SQLFreeHandle(SQL_HANDLE_DBC, handle_);
}

void Connection::connect(const std::string& dsn, const std::string& user,
                         const std::string& password, const DatabaseTimeLimits& limits) {
    limits_ = limits;
    // PostgreSQL's driver bounds its whole login by this.
    check(SQLSetConnectAttr(handle_, SQL_ATTR_LOGIN_TIMEOUT,
                            reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(limits.connect.count())),
                            0),
          SQL_HANDLE_DBC, handle_, "setting the login timeout");
    std::u16string text = utf8_to_utf16(connection_string(dsn, user, password, limits));
    const ConnectionSockets before = ConnectionSockets::open_now();
    check(SQLDriverConnectW(handle_, nullptr, wide(text), static_cast<SQLSMALLINT>(text.size()),
                            nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
          SQL_HANDLE_DBC, handle_, "connecting");
    watchdog_.watch_sockets(ConnectionSockets::opened_between(before, ConnectionSockets::open_now()));
    engine_keeps_limit_ = false;
    try {
        keep_limit_in_engine();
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
    const std::string dbms = info_text(SQL_DBMS_NAME);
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
    std::u16string text = utf8_to_utf16(setting);
    SQLHSTMT statement = SQL_NULL_HSTMT;
    check(SQLAllocHandle(SQL_HANDLE_STMT, handle_, &statement), SQL_HANDLE_DBC, handle_,
          "allocating a statement");
    const SQLRETURN rc = SQLExecDirectW(statement, wide(text), SQL_NTS);
    try {
        check(rc, SQL_HANDLE_STMT, statement, "setting the engine's time limit");
    } catch (...) {
        SQLFreeHandle(SQL_HANDLE_STMT, statement);
        throw;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
}

std::string Connection::info_text(SQLUSMALLINT info_type) const {
    SQLWCHAR text[512] = {};
    SQLSMALLINT length = 0;
    check(SQLGetInfoW(handle_, info_type, text, sizeof text, &length), SQL_HANDLE_DBC, handle_,
          "reading connection information");
    const std::size_t units = std::min<std::size_t>(
        static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)) / 2, std::size(text) - 1);
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), units));
}

Query::~Query() {
    if (handle_ != SQL_NULL_HSTMT)
        SQLFreeHandle(SQL_HANDLE_STMT, handle_);
}

void Query::close() noexcept {
    if (open_)
        SQLFreeStmt(handle_, SQL_CLOSE);
    open_ = false;
    eof_ = true;
    columns_.clear();
    row_.clear();
}

void Query::clear_sql() {
    lines_.clear();
    parameters_.clear();
    parameter_lengths_.clear();
}

void Query::add(std::string_view line) {
    lines_.emplace_back(line);
}

void Query::bind(std::string_view value) {
    parameters_.push_back(utf8_to_utf16(value));
}

void Query::set_statement(std::initializer_list<std::string> lines) {
    close();
    clear_sql();
    for (const auto& line : lines)
        add(line);
}

void Query::open() {
    close();
    if (handle_ == SQL_NULL_HSTMT)
        allocate_statement();
    time_left_ = connection_.limits().query;
    within_time_limit([this] { run_and_fetch_first(); });
}

void Query::next() {
    if (!open_ || eof_)
        return;
    within_time_limit([this] { fetch(); });
}

void Query::allocate_statement() {
    check(SQLAllocHandle(SQL_HANDLE_STMT, connection_.handle(), &handle_), SQL_HANDLE_DBC,
          connection_.handle(), "allocating a statement");
    // The driver's own limit where it has one (PostgreSQL's makes it the server's statement
    // timeout). MariaDB's refuses it (01S02, left at 0) and SQLite's accepts and ignores it: the
    // value read back tells.
    const auto limit = static_cast<SQLULEN>(connection_.limits().query.count());
    try {
        check(SQLSetStmtAttr(handle_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(limit),
                             0),
              SQL_HANDLE_STMT, handle_, "setting the query timeout");
        SQLULEN taken = 0;
        check(SQLGetStmtAttr(handle_, SQL_ATTR_QUERY_TIMEOUT, &taken, 0, nullptr),
              SQL_HANDLE_STMT, handle_, "reading the query timeout");
        driver_keeps_limit_ = taken == limit;
    } catch (const OdbcError&) {
        driver_keeps_limit_ = false;  // the watchdog alone keeps the limit
    }
}

template <typename Step>
void Query::within_time_limit(Step step) {
    using Clock = StatementWatchdog::Clock;
    StatementWatchdog& watchdog = connection_.watchdog();
    const Clock::time_point started = Clock::now();
    const Clock::time_point deadline = started + time_left_;
    // Only SQLite's cancel (an engine interrupt) never waits on a server: the others are left to
    // their own limit, and to the sockets' shutdown when the server stopped answering.
    watchdog.arm(handle_, deadline, !driver_keeps_limit_ && !connection_.engine_keeps_limit());
    try {
        step();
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

void Query::run_and_fetch_first() {
    std::string sql;
    for (const auto& line : lines_) {
        if (!sql.empty())
            sql += '\n';
        sql += line;
    }
    check(SQLFreeStmt(handle_, SQL_RESET_PARAMS), SQL_HANDLE_STMT, handle_, "resetting parameters");
    parameter_lengths_.assign(parameters_.size(), 0);
    for (std::size_t i = 0; i < parameters_.size(); ++i) {
        auto& value = parameters_[i];
        parameter_lengths_[i] = static_cast<SQLLEN>(value.size() * sizeof(char16_t));
        check(SQLBindParameter(handle_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT,
                               SQL_C_WCHAR, SQL_WVARCHAR, std::max<SQLULEN>(value.size(), 1), 0,
                               wide(value), parameter_lengths_[i], &parameter_lengths_[i]),
              SQL_HANDLE_STMT, handle_, "binding a parameter");
    }
    std::u16string sql16 = utf8_to_utf16(sql);
    check(SQLExecDirectW(handle_, wide(sql16), static_cast<SQLINTEGER>(sql16.size())),
          SQL_HANDLE_STMT, handle_, "running a statement");
    open_ = true;
    describe_columns();
    fetch();
}

void Query::describe_columns() {
    SQLSMALLINT count = 0;
    check(SQLNumResultCols(handle_, &count), SQL_HANDLE_STMT, handle_, "counting columns");
    columns_.resize(static_cast<std::size_t>(count));
    for (SQLSMALLINT i = 0; i < count; ++i) {
        SQLWCHAR name[256] = {};
        SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        check(SQLDescribeColW(handle_, static_cast<SQLUSMALLINT>(i + 1), name,
                              static_cast<SQLSMALLINT>(std::size(name)), &name_length, &type, &size,
                              &digits, &nullable),
              SQL_HANDLE_STMT, handle_, "describing a column");
        auto& info = columns_[static_cast<std::size_t>(i)];
        // A character of the declared size takes at most two units.
        if (size > 0 && size <= (kLargestDeclaredPiece - 2) / 4)
            info.piece_units = std::max(kSmallestPiece, 4 * static_cast<std::size_t>(size) + 2);
        info.name = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(name),
                                                      std::min<std::size_t>(name_length, 255)));
        switch (type) {
            case SQL_CHAR:
            case SQL_VARCHAR:
            case SQL_LONGVARCHAR:
            case SQL_WCHAR:
            case SQL_WVARCHAR:
            case SQL_WLONGVARCHAR:
                info.kind = Kind::Text;
                break;
            case SQL_TINYINT:
            case SQL_SMALLINT:
            case SQL_INTEGER:
            case SQL_BIGINT:
            case SQL_BIT:
                info.kind = Kind::Integer;
                break;
            case SQL_REAL:
            case SQL_FLOAT:
            case SQL_DOUBLE:
            case SQL_NUMERIC:
            case SQL_DECIMAL:
                info.kind = Kind::Number;
                break;
            case SQL_TYPE_DATE:
            case SQL_TYPE_TIME:
            case SQL_TYPE_TIMESTAMP:
            case SQL_DATE:
            case SQL_TIME:
            case SQL_TIMESTAMP:
                info.kind = Kind::DateTime;
                break;
            default:
                info.kind = Kind::Other;
        }
    }
}

void Query::fetch() {
    const SQLRETURN rc = check(SQLFetch(handle_), SQL_HANDLE_STMT, handle_, "fetching a row");
    if (rc == SQL_NO_DATA) {
        eof_ = true;
        row_.clear();
        return;
    }
    eof_ = false;
    row_.resize(columns_.size());
    // Columns are read once each, in order, which every driver supports.
    std::u16string text;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        Cell& cell = row_[i];
        cell.null = !read_text(i, text);
        cell.text = cell.null ? std::string() : utf16_to_utf8(text);
    }
}

bool Query::read_text(std::size_t position, std::u16string& text) {
    text.clear();
    const auto column = static_cast<SQLUSMALLINT>(position + 1);
    std::size_t capacity = columns_[position].piece_units;
    if (capacity == 0) {
        // Nothing bounds the value: ask for its length first (a read into no room takes
        // nothing) and make room for it, so that it comes in one piece. Some drivers count
        // characters where UTF-16 units are meant, or miscount, but never below half the units:
        // the value has at most as many units as the reported bytes.
        SQLLEN length = 0;
        char16_t none[1];
        const SQLRETURN got = check(SQLGetData(handle_, column, SQL_C_WCHAR, none, 0, &length),
                                    SQL_HANDLE_STMT, handle_, "reading a column's length");
        if (got == SQL_NO_DATA)
            return true;
        if (length == SQL_NULL_DATA)
            return false;
        capacity = length < 0 ? kSmallestPiece
                              : std::clamp(2 * static_cast<std::size_t>(length) + 2, kSmallestPiece,
                                           kLargestPiece);
    }
    if (piece_.size() < capacity)
        piece_.resize(capacity);
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN got =
            check(SQLGetData(handle_, column, SQL_C_WCHAR, piece_.data(),
                             static_cast<SQLLEN>(capacity * sizeof(char16_t)), &indicator),
                  SQL_HANDLE_STMT, handle_, "reading a column");
        if (got == SQL_NO_DATA)
            return true;
        if (indicator == SQL_NULL_DATA)
            return false;
        if (!append_piece(got, indicator, capacity, text))
            return true;
    }
}

// A piece is the driver's terminated text in `piece_`. The length the driver reports is not
// always right: MariaDB's driver takes a unit whose low byte is 0xD8-0xDB (such as "Ú") for the
// first half of a surrogate pair and reports one unit less for each such unit that another
// follows. Given a buffer of twice the value's units and two more, it still writes the whole
// value and its terminator (with less room it cuts the value at its own count, and reading a
// longer value in pieces stops there too). Where the reported end is not a terminator, the value
// runs on to the terminator; a reported end that is one is kept, so nothing is read past the
// data.
bool Query::append_piece(SQLRETURN got, SQLLEN indicator, std::size_t capacity,
                         std::u16string& text) {
    const std::size_t room = capacity - 1;
    const char16_t* data = piece_.data();
    const bool whole = indicator != SQL_NO_TOTAL && static_cast<std::size_t>(indicator) / 2 < room;
    if (!whole) {
        // A full piece (01004): the rest follows in the next ones.
        text.append(data, static_cast<std::size_t>(std::find(data, data + room, u'\0') - data));
        return got == SQL_SUCCESS_WITH_INFO;
    }
    const std::size_t reported = static_cast<std::size_t>(indicator) / 2;
    const char16_t* end = std::find(data + reported, data + room, u'\0');
    text.append(data, static_cast<std::size_t>(end - data));
    return got == SQL_SUCCESS_WITH_INFO;
}

const Query::Cell& Query::cell(std::size_t position) const {
    if (eof_ || position >= row_.size()) {
        throw OdbcError("07009", eof_ ? "No current row" : "Column index out of range");
    }
    return row_[position];
}

std::size_t Query::column(std::string_view name) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (equals_ignoring_ascii_case(columns_[i].name, name))
            return i;
    }
    throw OdbcError("42S22", "Field '" + std::string(name) + "' not found");
}

std::int32_t Query::as_int(std::size_t position) const {
    const Cell& c = cell(position);
    if (c.null)
        return 0;
    if (const auto whole = parse_whole_number(c.text)) {
        if (*whole >= std::numeric_limits<std::int32_t>::min() &&
            *whole <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(*whole);
        }
        throw OdbcError("22003", quoted_value(c.text) + " is out of the integer range");
    }
    if (columns_[position].kind == Kind::Number) {
        // A fractional column read as an integer rounds, as a float field does.
        if (const auto number = parse_decimal_number(c.text)) {
            const double rounded = std::nearbyint(*number);
            if (rounded >= std::numeric_limits<std::int32_t>::min() &&
                rounded <= std::numeric_limits<std::int32_t>::max()) {
                return static_cast<std::int32_t>(rounded);
            }
        }
    }
    throw OdbcError("22018", quoted_value(c.text) + " is not a valid integer value");
}

std::string Query::as_text(std::size_t position) const {
    return cell(position).text;
}

double Query::as_double(std::size_t position) const {
    const Cell& c = cell(position);
    if (c.null)
        return 0.0;
    if (const auto number = parse_decimal_number(c.text))
        return *number;
    throw OdbcError("22018", quoted_value(c.text) + " is not a valid floating point value");
}

double Query::as_datetime(std::size_t position) const {
    const Cell& c = cell(position);
    if (c.null)
        return 0.0;
    if (columns_[position].kind == Kind::Number || columns_[position].kind == Kind::Integer) {
        if (const auto number = parse_decimal_number(c.text))
            return *number;
    } else if (const auto days = parse_datetime_text(c.text)) {
        return *days;
    }
    throw OdbcError("22007", quoted_value(c.text) + " is not a valid date and time");
}

}  // namespace dossierxml
