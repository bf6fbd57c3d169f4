/*
 * Runs queries over ODBC so that a statement text is prepared and described once per connection,
 * then executed again with new values. Opening a query closes its previous result, borrows a kept
 * statement from the connection and swaps its buffers in; then, under the time limit, it prepares
 * if needed, copies the parameters, executes and fetches the first row. Closing swaps the buffers
 * back and ends the loan. check() turns a failing return code into an OdbcError, from which the
 * connection learns whether it is lost. A query must end before its connection, and a connection
 * before its environment.
 */
#include "db/odbc.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <utility>

#include "config/request_stage.hpp"
#include "db/odbc_detail.hpp"
#include "util/encoding.hpp"
#include "util/invariant.hpp"
#include "util/strings.hpp"

namespace dossierxml {

using odbc_detail::check;
using odbc_detail::wide;

namespace {

// The pointer casts between SQLWCHAR and char16_t below depend on equal sizes.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC's SQLWCHAR is UTF-16");

// The first diagnostic record of a handle, as an error.
OdbcError diagnostics(SQLSMALLINT handle_type, SQLHANDLE handle, const char* action) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR text[1024] = {};
    SQLSMALLINT length = 0;
    // The handle is null when allocating the environment itself failed: there is nothing to ask
    // for a record then.
    if (handle != nullptr &&
        SQL_SUCCEEDED(SQLGetDiagRecW(handle_type, handle, 1, state, &native, text,
                                     static_cast<SQLSMALLINT>(std::size(text)), &length))) {
        const auto* state16 = reinterpret_cast<const char16_t*>(state);
        const auto* text16 = reinterpret_cast<const char16_t*>(text);
        // The driver manager reports the full length of the message even when it had to cut it:
        // for 3000 characters, the 1023 that fit before the terminator are taken.
        std::size_t text_length = std::min<std::size_t>(length, std::size(text) - 1);
        return OdbcError(utf16_to_utf8(std::u16string_view(state16, 5)),
                         utf16_to_utf8(std::u16string_view(text16, text_length)));
    }
    return OdbcError("HY000", std::string(action) + " failed without diagnostics");
}

}  // namespace

// The pointer leads into `s` itself, so it holds only until `s` is changed or destroyed.
SQLWCHAR* odbc_detail::wide(std::u16string& s) {
    return reinterpret_cast<SQLWCHAR*>(s.data());
}

SQLRETURN odbc_detail::check(SQLRETURN rc, SQLSMALLINT handle_type, SQLHANDLE handle,
                             const char* action) {
    // SQL_NO_DATA is returned rather than thrown, since the end of a result is no failure; the
    // caller must tell it from success. Success with a warning passes too.
    if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA)
        return rc;
    throw diagnostics(handle_type, handle, action);
}

// The base is initialised before the members, so what() is built from `sqlstate` before the text
// is moved away.
OdbcError::OdbcError(std::string sqlstate, const std::string& message)
    : std::runtime_error("[" + sqlstate + "] " + message),
      sqlstate_(std::move(sqlstate)),
      message_(message) {}

Environment::Environment() {
    check(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle_), SQL_HANDLE_ENV, nullptr,
          "allocating the ODBC environment");
    // The destructor does not run for an object whose constructor throws, so the handle is freed
    // here. The version must be set before a connection can be allocated on the environment.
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

// The source is left with a null handle, so its destructor frees nothing.
Environment::Environment(Environment&& other) noexcept
    : handle_(std::exchange(other.handle_, static_cast<SQLHENV>(SQL_NULL_HENV))) {}

Connection::Connection(Environment& environment) {
    // On failure there is no connection handle yet, so the diagnostics are read from the
    // environment.
    check(SQLAllocHandle(SQL_HANDLE_DBC, environment.handle(), &handle_), SQL_HANDLE_ENV,
          environment.handle(), "allocating a connection");
}

Connection::~Connection() {
    // ODBC refuses to free a connection handle that is still connected, so this comes first.
    disconnect();
    if (handle_ != SQL_NULL_HDBC)
        SQLFreeHandle(SQL_HANDLE_DBC, handle_);
}

bool Connection::usable() const {
    if (!connected_ || broken_)
        return false;
    SQLUINTEGER dead = SQL_CD_FALSE;
    const SQLRETURN rc = SQLGetConnectAttr(handle_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
    // A driver that cannot tell is taken at its word that nothing failed so far.
    return !SQL_SUCCEEDED(rc) || dead != SQL_CD_TRUE;
}

void Connection::disconnect() noexcept {
    // Statement handles go before the connection they belong to. An entry has no handle when
    // allocating it failed.
    for (const auto& kept : kept_)
        if (kept->handle != SQL_NULL_HSTMT)
            SQLFreeHandle(SQL_HANDLE_STMT, kept->handle);
    kept_.clear();
    if (connected_) {
        // A driver may refuse to disconnect in the middle of a transaction (one left when the
        // connection broke while ending it).
        if (autocommit_off_)
            SQLEndTran(SQL_HANDLE_DBC, handle_, SQL_ROLLBACK);
        SQLDisconnect(handle_);
    }
    // The state of the ended session is reset, so that a later connect() does not inherit its
    // broken mark or its transaction.
    connected_ = false;
    broken_ = false;
    autocommit_off_ = false;
    transaction_open_ = false;
}

void Connection::note_failure(const std::string& sqlstate) noexcept {
    // The connection-exception class, and PostgreSQL's "the server ended this session"
    // (administrator command, crash, starting up), which its driver reports as they come.
    const bool connection_class = sqlstate.size() >= 2 && sqlstate[0] == '0' && sqlstate[1] == '8';
    // The mark stays until disconnect(), even if a later statement succeeds. "08S01", for example,
    // matches by its first two characters.
    if (connection_class || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03")
        broken_ = true;
}

std::string Connection::info_text(SQLUSMALLINT info_type) const {
    SQLWCHAR text[512] = {};
    SQLSMALLINT length = 0;
    // This call takes and returns lengths in bytes, unlike SQLGetDiagRecW, which counts
    // characters. A reported length of 20 is therefore 10 units below, and a longer value is cut
    // at 511.
    check(SQLGetInfoW(handle_, info_type, text, sizeof text, &length), SQL_HANDLE_DBC, handle_,
          "reading connection information");
    const std::size_t units = std::min<std::size_t>(
        static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)) / 2, std::size(text) - 1);
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), units));
}

KeptStatement& Connection::lend_statement(const std::u16string& sql) {
    // An entry already lent is passed over, so two queries open on the same text get separate
    // handles and cursors. Texts are compared exactly: a different line break makes another entry.
    for (const auto& kept : kept_) {
        if (!kept->lent && kept->sql == sql) {
            kept->lent = true;
            return *kept;
        }
    }
    // The statement texts come from the program, so a connection keeps a few dozen at most.
    auto kept = std::make_unique<KeptStatement>();
    kept->sql = sql;
    kept->lent = true;
    // The vector may move its pointers as it grows, but the statement behind each one stays in
    // place, so references already lent remain valid.
    kept_.push_back(std::move(kept));
    return *kept_.back();
}

Query::~Query() {
    // This reaches into the connection through a reference, so the connection must still exist.
    close();
}

void Query::close() noexcept {
    // SQL_CLOSE discards the cursor but keeps the prepared text and the bindings.
    if (open_)
        SQLFreeStmt(handle_, SQL_CLOSE);
    // The bindings stay with the kept statement, for its next execution.
    if (statement_ != nullptr) {
        // The buffers must be back in the statement before another query can borrow it.
        swap_buffers();
        connection_.give_back(*statement_);
    }
    statement_ = nullptr;
    handle_ = SQL_NULL_HSTMT;
    open_ = false;
    eof_ = true;
    block_ = 1;
    row_in_block_ = 0;
    // After the swap these are the query's own vectors. Clearing them earlier would empty the kept
    // column descriptions while `described` stayed true.
    columns_.clear();
    row_.clear();
}

// The swap is its own inverse: take_statement() uses it to take the buffers and close() to return
// them. Swapping vectors exchanges their storage without moving elements. The parameter buffers
// are not exchanged; binding works on them inside the statement.
void Query::swap_buffers() noexcept {
    DOSSIERXML_INVARIANT(statement_ != nullptr);
    columns_.swap(statement_->columns);
    bound_.swap(statement_->bound);
    indicators_.swap(statement_->indicators);
    row_status_.swap(statement_->row_status);
    row_.swap(statement_->row);
    piece_.swap(statement_->piece);
}

void Query::clear_sql() {
    lines_.clear();
    parameters_.clear();
    // A request for blocks belongs to one statement and must not carry over to the next.
    block_rows_wanted_ = 1;
}

void Query::add(std::string_view line) {
    lines_.emplace_back(line);
}

bool can_equal_stored_text(std::string_view value) noexcept {
    return value.find('\0') == std::string_view::npos;
}

void Query::bind(std::string_view value) {
    if (!can_equal_stored_text(value))
        throw std::invalid_argument("a text parameter holds a NUL, which no driver compares whole");
    // Both encodings are stored, because bind_parameter() chooses between them only when the
    // statement runs.
    parameters_.push_back({utf8_to_utf16(value), std::string(value), 0, false, 0});
}

void Query::bind_int(std::int32_t value) {
    parameters_.push_back({{}, {}, static_cast<SQLINTEGER>(value), true, 0});
}

// Parameters must be bound after this call, since it drops the earlier ones.
void Query::set_statement(std::initializer_list<std::string> lines) {
    close();
    clear_sql();
    for (const auto& line : lines)
        add(line);
}

namespace {

// Runs `step` of a statement on `connection`; a failure that says the connection is lost also
// marks it so.
template <typename Step>
void noting_connection_failures(Connection& connection, Step&& step) {
    try {
        step();
    } catch (const OdbcError& e) {
        connection.note_failure(e.sqlstate());
        // Rethrowing the caught object keeps its real type, such as QueryTimeoutError, for the
        // caller.
        throw;
    }
}

}  // namespace

void Query::open() {
    enter_stage(RequestStage::Statement);
    noting_connection_failures(connection_, [this] { run(false); });
}

void Query::open_continuing() {
    noting_connection_failures(connection_, [this] { run(true); });
}

void Query::run(bool continuing) {
    // Closing first returns the statement held so far, so that running the same text again finds
    // it free instead of making a second handle.
    close();
    take_statement();
    // With a limit of 30 seconds, a first part that used them all makes the next part throw here,
    // before it reaches the database.
    if (!continuing)
        time_left_ = connection_.limits().query;
    else if (time_left_ <= std::chrono::steady_clock::duration::zero())
        throw QueryTimeoutError(connection_.limits().query);
    // Noted before the execution, so that with autocommit off even a statement that fails counts
    // as having opened a transaction.
    connection_.statement_starting();
    within_time_limit(&Query::run_and_fetch_first);
}

void Query::next() {
    if (!open_ || eof_)
        return;
    DOSSIERXML_INVARIANT(handle_ != SQL_NULL_HSTMT);
    // The next row of a block already fetched: no call into the driver.
    if (row_in_block_ + 1 < statement_->rows_fetched) {
        ++row_in_block_;
        ++rows_read_;
        noting_connection_failures(connection_, [this] { load_row(); });
        return;
    }
    noting_connection_failures(connection_, [this] { within_time_limit(&Query::fetch); });
}

void Query::take_statement() {
    std::string sql;
    for (const auto& line : lines_) {
        // The break keeps the last word of one line apart from the first word of the next.
        if (!sql.empty())
            sql += '\n';
        sql += line;
    }
    statement_ = &connection_.lend_statement(utf8_to_utf16(sql));
    if (statement_->handle == SQL_NULL_HSTMT) {
        // On failure the entry is given back without a handle, so a later open() can try again.
        // Clearing `statement_` keeps close() from swapping buffers that were never taken.
        try {
            allocate_statement();
        } catch (...) {
            connection_.give_back(*statement_);
            statement_ = nullptr;
            throw;
        }
        statement_->handle = handle_;
        statement_->driver_keeps_limit = driver_keeps_limit_;
    }
    handle_ = statement_->handle;
    driver_keeps_limit_ = statement_->driver_keeps_limit;
    block_ = statement_->block;
    // Comes last, once nothing more can throw: from here on close() has to undo it.
    swap_buffers();
}

// A text parameter's buffer has room for longer values than the first, so that the next ones
// seldom bind again.
constexpr std::size_t kLeastParameterRoom = 32;

void Query::bind_parameters() {
    std::vector<BoundParameter>& bound = statement_->parameters;
    if (bound.size() != parameters_.size()) {
        // The same text has the same markers: this is its first execution (or one that failed
        // while binding).
        check(SQLFreeStmt(handle_, SQL_RESET_PARAMS), SQL_HANDLE_STMT, handle_,
              "resetting parameters");
        // Clearing before resizing makes every entry start as unbound. The final size is set at
        // once because the driver keeps the addresses of fields inside these entries, and later
        // growth would move them.
        bound.clear();
        bound.resize(parameters_.size());
    }
    for (std::size_t i = 0; i < parameters_.size(); ++i)
        bind_parameter(i);
}

void Query::bind_parameter(std::size_t index) {
    const Parameter& value = parameters_[index];
    BoundParameter& kept = statement_->parameters[index];
    // ODBC counts parameters from 1.
    const auto position = static_cast<SQLUSMALLINT>(index + 1);
    if (value.is_number) {
        // The driver reads this address at execution, so for a number already bound storing the
        // new value is enough.
        kept.number = value.number;
        kept.length = 0;
        if (kept.bound && kept.is_number)
            return;
        // Marked unbound until the call succeeds, so that a failed binding is repeated at the next
        // execution instead of being trusted.
        kept.bound = false;
        kept.is_number = true;
        check(SQLBindParameter(handle_, position, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                               &kept.number, 0, &kept.length),
              SQL_HANDLE_STMT, handle_, "binding a parameter");
        kept.bound = true;
        return;
    }
    if (connection_.texts_as_utf8()) {
        bind_utf8_parameter(index);
        return;
    }
    const std::size_t units = value.text.size();
    // Room is the next power of two, at least 32 units: a value of 3 gets 32, one of 50 gets 64,
    // one of 300 gets 512. A shorter value later reuses the buffer. Growing it moves the storage,
    // hence the new binding.
    if (!kept.bound || kept.is_number || kept.text.size() < std::max<std::size_t>(units, 1)) {
        kept.bound = false;
        kept.is_number = false;
        kept.text.assign(std::bit_ceil(std::max(units, kLeastParameterRoom)), u'\0');
        check(SQLBindParameter(handle_, position, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                               kept.text.size(), 0, kept.text.data(),
                               static_cast<SQLLEN>(kept.text.size() * sizeof(char16_t)),
                               &kept.length),
              SQL_HANDLE_STMT, handle_, "binding a parameter");
        kept.bound = true;
    }
    std::copy(value.text.begin(), value.text.end(), kept.text.begin());
    // The length is in bytes, so 3 units give 6. It also keeps the driver from reading what a
    // longer earlier value left behind, as no terminator is written.
    kept.length = static_cast<SQLLEN>(units * sizeof(char16_t));
}

void Query::bind_utf8_parameter(std::size_t index) {
    const Parameter& value = parameters_[index];
    BoundParameter& kept = statement_->parameters[index];
    const auto position = static_cast<SQLUSMALLINT>(index + 1);
    // Counted in bytes, not characters: "Ñandú" needs 7 here but 5 units as UTF-16.
    const std::size_t bytes = value.utf8.size();
    if (!kept.bound || kept.is_number || kept.utf8.size() < std::max<std::size_t>(bytes, 1)) {
        kept.bound = false;
        kept.is_number = false;
        kept.utf8.assign(std::bit_ceil(std::max(bytes, kLeastParameterRoom)), '\0');
        check(SQLBindParameter(handle_, position, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                               kept.utf8.size(), 0, kept.utf8.data(),
                               static_cast<SQLLEN>(kept.utf8.size()), &kept.length),
              SQL_HANDLE_STMT, handle_, "binding a parameter");
        kept.bound = true;
    }
    std::copy(value.utf8.begin(), value.utf8.end(), kept.utf8.begin());
    kept.length = static_cast<SQLLEN>(bytes);
}

void Query::run_and_fetch_first() {
    DOSSIERXML_INVARIANT(handle_ != SQL_NULL_HSTMT && statement_ != nullptr && !open_);
    if (!statement_->prepared) {
        check(SQLPrepareW(handle_, wide(statement_->sql),
                          static_cast<SQLINTEGER>(statement_->sql.size())),
              SQL_HANDLE_STMT, handle_, "preparing a statement");
        // Set only after success, so a text that failed to prepare is prepared again next time.
        statement_->prepared = true;
    }
    bind_parameters();
    check(SQLExecute(handle_), SQL_HANDLE_STMT, handle_, "running a statement");
    // Set before describing and fetching, so that if either throws, close() still closes the
    // cursor.
    open_ = true;
    // A prepared statement's result has the same columns at every execution.
    if (!statement_->described) {
        describe_columns();
        statement_->described = true;
    }
    rows_read_ = 0;
    // Binding pays from a second row or a second execution on: a CGI request runs each statement
    // once, and most lookups read one row. A block is bound before its first fetch.
    const bool worth_binding = block_rows_wanted_ > 1 || statement_->executed_before;
    statement_->executed_before = true;
    // With one row wanted, the first execution skips this; the second finds `bound_for_rows` still
    // 0 and binds. A change in the number of rows wanted binds anew.
    if (worth_binding && statement_->bound_for_rows != block_rows_wanted_)
        rebind_columns(block_rows_wanted_);
    fetch();
}

}  // namespace dossierxml
