// The ODBC layer: one environment, connections by data source name, and query objects that are
// closed, given their statement line by line with bound text parameters, opened, and read row by
// row by column position or by name (matched without regard to case).
//
// Values are fetched as text and converted here, strictly: the drivers convert character data to
// numbers and dates silently ('12abc' as 12, 'abc' as 0, a bad date as NULL or today), and the
// service must fail instead. The text is Unicode (SQL_C_WCHAR), except on SQLite, whose driver
// loses the top bit of plane-16 characters (U+10004A comes as U+004A) when it gives UTF-16: there
// texts are read, and text parameters bound, as the UTF-8 bytes the engine holds (SQL_C_CHAR),
// decoded here. Floating-point columns (REAL, FLOAT, DOUBLE) are read as doubles (SQL_C_DOUBLE),
// except on SQLite, whose driver holds them as text of 15 significant digits whatever the C type
// asked for (see parse_rounded_real). A NULL reads as 0, 0.0 or the empty text.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/setting_numbers.hpp"
#include "db/statement_watchdog.hpp"

namespace dossierxml {

// Every failure of this layer: the driver's diagnostics (SQLSTATE and message) or a value that
// does not convert. what() is "[SQLSTATE] message".
class OdbcError : public std::runtime_error {
  public:
    OdbcError(std::string sqlstate, const std::string& message);
    const std::string& sqlstate() const { return sqlstate_; }
    // The message without the SQLSTATE prefix.
    const std::string& message() const { return message_; }

  private:
    std::string sqlstate_;
    std::string message_;
};

// A statement that ran past its time limit (SQLSTATE HYT00, "timeout expired"): its message says
// that the database did not answer within the limit.
class QueryTimeoutError : public OdbcError {
  public:
    explicit QueryTimeoutError(std::chrono::seconds limit);
};

// The ODBC environment (ODBC 3). Owns its handle; move-only.
class Environment {
  public:
    // Throws OdbcError when the driver manager cannot give an environment.
    Environment();
    ~Environment();
    Environment(Environment&& other) noexcept;
    Environment& operator=(Environment&&) = delete;
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    SQLHENV handle() const { return handle_; }

  private:
    SQLHENV handle_ = SQL_NULL_HENV;
};

// What a kept statement keeps of its result and its parameters from one execution to the next
// (see KeptStatement): the query that holds the statement works on them.
// Number: NUMERIC and DECIMAL; Floating: REAL, FLOAT and DOUBLE.
enum class ColumnKind { Text, Integer, Number, Floating, DateTime, Other };
// How a column's values are fetched: as UTF-16 text, as UTF-8 text, or as a double.
enum class ColumnFetch { Wide, Utf8, Double };
inline constexpr std::size_t kColumnNotBound = static_cast<std::size_t>(-1);
struct ResultColumn {
    std::string name;
    ColumnKind kind = ColumnKind::Other;
    ColumnFetch fetch = ColumnFetch::Wide;
    // UTF-16 units (terminator included) that hold any value of the column in one piece, as its
    // declared size promises; 0 when the size is unknown or too large to trust, and the driver is
    // asked for each value's length first.
    std::size_t piece_units = 0;
    // Where the column is bound in the bound buffer (UTF-16 units from its start), or
    // kColumnNotBound when its values are read with SQLGetData.
    std::size_t bound_at = kColumnNotBound;
};
// One value of the current row as the driver gave it. Its buffer is kept from row to row, so
// that reading a row allocates nothing once the longest values have been seen.
struct ResultCell {
    bool null = true;
    // The value fetched as a double; its text is made at the first as_utf16().
    bool is_double = false;
    double number = 0;
    mutable bool text_made = false;
    mutable std::u16string text;
};
// A parameter's buffer bound to the statement: the next value is copied in and the statement
// runs again without binding, unless the value is longer than the buffer or of the other kind.
struct BoundParameter {
    std::vector<char16_t> text;  // its size is the room bound (UTF-16 text)
    std::vector<char> utf8;      // the same for a text bound as UTF-8 bytes
    SQLINTEGER number = 0;
    SQLLEN length = 0;
    bool is_number = false;
    bool bound = false;
};

// A statement handle that a connection keeps for its life, its text prepared once, lent to one
// query at a time (see Connection::lend_statement). Its columns are described at its first
// execution and bound once, its parameters bound once: each later execution copies the new
// values into the bound buffers and runs. The query that holds it takes the buffers (swapped,
// so that the addresses the driver holds stay valid) and gives them back when it closes.
struct KeptStatement {
    std::u16string sql;
    SQLHSTMT handle = SQL_NULL_HSTMT;
    bool prepared = false;
    bool lent = false;
    // The driver keeps the statement's time limit itself (it took the query timeout attribute).
    bool driver_keeps_limit = false;
    bool described = false;
    bool executed_before = false;
    // The rows a fetch was asked to bring when the columns were bound (0: not bound yet), the
    // rows it brings (the row array's size), and whether any column is bound.
    std::size_t bound_for_rows = 0;
    std::size_t block = 1;
    bool columns_bound = false;
    SQLULEN rows_fetched = 0;  // the driver's count of the rows of a block, bound
    std::optional<SQLUINTEGER> getdata_extensions;
    std::vector<ResultColumn> columns;
    std::vector<char16_t> bound;
    std::vector<SQLLEN> indicators;
    std::vector<SQLUSMALLINT> row_status;
    std::vector<ResultCell> row;
    std::vector<char16_t> piece;
    std::vector<BoundParameter> parameters;
};

// One database connection by data source name, with user name and password and no prompt.
class Connection {
  public:
    explicit Connection(Environment& environment);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to the data source named `dsn` (a plain name: no ";", "{" or "}"), giving up
    // after limits.connect; the statements of its queries keep to limits.query. Throws OdbcError
    // with the driver's diagnostics on failure (the connection then stays closed). The password
    // never appears in the error.
    void connect(const std::string& dsn, const std::string& user, const std::string& password,
                 const DatabaseTimeLimits& limits = {});
    bool connected() const { return connected_; }
    SQLHDBC handle() const { return handle_; }
    const DatabaseTimeLimits& limits() const { return limits_; }
    StatementWatchdog& watchdog() { return watchdog_; }
    // The engine ends a statement past the query limit itself (set up at connect).
    bool engine_keeps_limit() const { return engine_keeps_limit_; }

    // True when the connection is open and neither a statement on it failed with a
    // connection-class SQLSTATE (08xxx, or PostgreSQL's 57P01-57P03: the server ended the
    // session) nor the driver reports it dead. Never throws.
    bool usable() const;
    // Closes the connection if it is open, freeing its kept statements; afterwards connect() may
    // be called again. No query may have a statement of it open. Never throws.
    void disconnect() noexcept;
    // The kept statement for `sql` that no query holds, made (without a handle yet) when there is
    // none: a persistent process prepares each statement text once per connection. Marked lent
    // until give_back(). Throws std::bad_alloc only.
    KeptStatement& lend_statement(const std::u16string& sql);
    void give_back(KeptStatement& statement) noexcept { statement.lent = false; }
    // Records the SQLSTATE of a statement that failed on this connection.
    void note_failure(const std::string& sqlstate) noexcept;
    // A text item of SQLGetInfo (SQL_DRIVER_NAME, SQL_DBMS_VER, SQL_DM_VER, ...); empty text when
    // the driver has none. Throws OdbcError when the call fails.
    std::string info_text(SQLUSMALLINT info_type) const;

    // The engine's driver reads and binds texts as UTF-8 bytes (SQLite's; see the file's head).
    bool texts_as_utf8() const { return dbms_ == "SQLite"; }
    // The engine's driver gives floating-point columns' values as doubles whole (all but SQLite's).
    bool reals_as_doubles() const { return dbms_ != "SQLite"; }

    // Called by a query that is about to run a statement on this connection.
    void statement_starting() noexcept { transaction_open_ = transaction_open_ || autocommit_off_; }

  private:
    friend class ReadTransaction;
    // The steps of a ReadTransaction: autocommit off (once per session), and the end of the
    // transaction the statements since then opened, if any.
    void begin_reads();
    void end_reads();

    void keep_limit_in_engine();
    // The engine's snapshot isolation and read-only mode for every transaction of the session.
    void read_only_snapshots();
    // Runs a statement without a result on a statement handle of its own; throws OdbcError
    // naming `action` when it fails.
    void execute_setting(const std::string& text, const char* action);

    SQLHDBC handle_ = SQL_NULL_HDBC;
    bool connected_ = false;
    bool broken_ = false;
    DatabaseTimeLimits limits_;
    bool engine_keeps_limit_ = false;
    // SQL_DBMS_NAME, read at connect.
    std::string dbms_;
    bool autocommit_off_ = false;
    bool transaction_open_ = false;
    // Pointers stay valid while the statements are kept: a query holds one while it is open.
    std::vector<std::unique_ptr<KeptStatement>> kept_;
    StatementWatchdog watchdog_;
};

// Whether a stored text can equal `value`: false when it holds a NUL. No engine the service reads
// compares such a value whole (SQLite's driver cuts a bound Unicode text at its first NUL whatever
// length it is given, PostgreSQL's text cannot hold a NUL), and a cut value would match the text
// before the NUL; so a caller answers "nothing matches" without asking. Never throws.
bool can_equal_stored_text(std::string_view value) noexcept;

// The read transaction of one request on one connection, as a scope: the statements that follow
// its start on the connection form one read-only transaction that sees one state of the database
// (autocommit off; the isolation is set for the session at connect). done() ends it once the
// reads are done; the destructor ends it when they were not, and a failure then only marks the
// connection broken. Nothing is ever written, so ending it is a rollback, which costs no more
// than a commit and cannot fail on what the transaction did.
class ReadTransaction {
  public:
    // Throws OdbcError when the driver refuses to turn autocommit off.
    explicit ReadTransaction(Connection& connection);
    ~ReadTransaction();
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

    // Ends the transaction now (the statements of the connection's queries must be closed);
    // nothing when it is ended already. Throws OdbcError when the driver fails to end it; the
    // connection is then taken as broken, so that no transaction outlives the request.
    void done();

  private:
    Connection* connection_;
};

// A query object on one connection, used as: close(), clear_sql(), add() each line, bind() each
// text parameter (for the "?" markers, in order), open(), then read rows until eof().
class Query {
  public:
    // The statement handle is made at the first open(), once the connection is up.
    explicit Query(Connection& connection) : connection_(connection) {}
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // Closes the open result, if any. Never throws.
    void close() noexcept;
    // Forgets the statement text and the parameters.
    void clear_sql();
    // Appends one statement line; lines are joined with line breaks.
    void add(std::string_view line);
    // Adds the next text parameter value (UTF-8), bound as Unicode text (as UTF-8 bytes where the
    // connection's driver reads texts so, so that a stored text matches itself). Throws
    // std::invalid_argument when can_equal_stored_text(value) is false: a driver would compare
    // the value cut at its NUL.
    void bind(std::string_view value);
    // Adds the next parameter value as a whole number (SQL INTEGER).
    void bind_int(std::int32_t value);
    // Asks the next open() to fetch `rows` rows per call into bound buffers, for a statement
    // with many rows: where the driver allows it (bound columns of bounded size, SQLGetData
    // within a block), else row by row as always. Until clear_sql().
    void fetch_in_blocks(std::size_t rows) { block_rows_wanted_ = std::max<std::size_t>(rows, 1); }
    // close(), clear_sql() and add() of each line: a new statement without parameters yet.
    void set_statement(std::initializer_list<std::string> lines);
    // Runs the statement and moves to the first row. Throws OdbcError on failure, and
    // QueryTimeoutError once the statement has spent more than the connection's query limit in
    // the database (execution and fetches together). A connection-class failure also marks the
    // connection as no longer usable.
    void open();
    // open() for the next part of one reading split into several statements (a listing read in
    // chunks): the query limit is not renewed, so that all the parts together keep to it, as
    // one statement would.
    void open_continuing();

    bool eof() const { return eof_; }
    // Whether the connection's driver hands floating-point values over whole (all but SQLite's,
    // which rounds them to 15 digits): where it does not, a sum of two stored values is the
    // engine's to compute.
    bool reals_whole() const { return connection_.reals_as_doubles(); }
    // The driver gives floating-point values only as rounded text (see parse_rounded_real).
    bool rounded_reals() const { return !connection_.reals_as_doubles(); }
    // Moves to the next row; throws as open() does.
    void next();

    // Position (0 first) of the column named `name`, compared without regard to ASCII case.
    // Throws OdbcError when the result has no such column.
    std::size_t column(std::string_view name) const;

    // The current row's value at `position`. Null gives 0 / empty text. A value that does not
    // convert (text that is not a whole number, not a number, not a date) throws OdbcError.
    std::int32_t as_int(std::size_t position) const;
    std::string as_text(std::size_t position) const;
    // The text in UTF-16, valid until the next row is read; empty for NULL. For writing the value
    // straight into an answer without an intermediate string. A floating-point column read as a
    // double gives the shortest text that reads back as it.
    std::u16string_view as_utf16(std::size_t position) const;
    double as_double(std::size_t position) const;
    double as_datetime(std::size_t position) const;

    // The same, by column name (see column()).
    std::int32_t int_field(std::string_view name) const { return as_int(column(name)); }
    std::string text_field(std::string_view name) const { return as_text(column(name)); }
    double double_field(std::string_view name) const { return as_double(column(name)); }
    double datetime_field(std::string_view name) const { return as_datetime(column(name)); }

  private:
    using Kind = ColumnKind;
    using Fetch = ColumnFetch;
    using ColumnInfo = ResultColumn;
    using Cell = ResultCell;
    static constexpr std::size_t kNotBound = kColumnNotBound;

    // open() without the bookkeeping of connection failures; the time left of the limit starts
    // afresh unless `continuing`.
    void run(bool continuing);
    // Borrows the connection's kept statement for the statement text, making its handle at
    // first use, and takes its buffers.
    void take_statement();
    // Exchanges the query's buffers with those the kept statement holds.
    void swap_buffers() noexcept;
    void allocate_statement();
    // Copies the parameters' values into the statement's bound buffers, binding those not bound
    // yet, grown or of another kind.
    void bind_parameters();
    void bind_parameter(std::size_t index);
    // The same for a text bound as UTF-8 bytes (see texts_as_utf8).
    void bind_utf8_parameter(std::size_t index);
    // Binds the columns anew for `rows` rows a fetch (block or not), undoing the binding before.
    void rebind_columns(std::size_t rows);
    void run_and_fetch_first();
    void describe_columns();
    // Binds the columns of bounded size, where the driver allows reading the others with
    // SQLGetData, so that fetching a row delivers them in one call. Done once per kept statement.
    void bind_columns();
    // Binds every column for `rows` rows a fetch and sets the row array, when the statement
    // asked for blocks and the driver and the columns allow; false when not.
    bool bind_block(std::size_t rows);
    // Puts the row array back to one row.
    void unbind_block() noexcept;
    // What SQLGetData allows beside bound columns (SQL_GETDATA_EXTENSIONS, asked once).
    SQLUINTEGER getdata_extensions();
    // Whether the driver reads unbound columns with SQLGetData after bound ones, in any order,
    // and bound ones too.
    bool driver_mixes_bound_and_read_columns();
    void fetch();
    // Takes the current row (of the block fetched) into `row_`.
    void load_row();
    // Runs `step` (calls into the driver for this statement) under the statement's time limit.
    void within_time_limit(void (Query::*step)());
    // Takes bound column `position` of the current row into `text`; false when it is NULL.
    bool take_bound(std::size_t position, std::u16string& text);
    // Reads column `position` of the current row into `text`; false when it is NULL.
    bool read_text(std::size_t position, std::u16string& text);
    // The same for a column fetched as UTF-8 text, decoded into `text` once whole (a piece may
    // end inside a character).
    bool read_utf8_text(std::size_t position, std::u16string& text);
    // Reads column `position` of the current row as a double into `cell`; false when it is NULL.
    bool read_double(std::size_t position, Cell& cell);
    // Takes bound UTF-8 or double column `position` of the current row into `cell`; false when
    // it is NULL.
    bool take_bound_utf8(std::size_t position, std::u16string& text);
    bool take_bound_double(std::size_t position, Cell& cell);
    // Moves the cursor to the current row of a block for SQLGetData.
    void position_in_block();
    // Loads column `position` of the current row into `cell`.
    void load_cell(std::size_t position, Cell& cell);
    // Sets each column's Fetch from its kind and the connection's driver.
    void choose_fetches();
    // The ODBC C type of a Fetch.
    static SQLSMALLINT c_type(Fetch fetch);
    // Appends the value in `piece_` to `text` and tells whether the value goes on in another
    // piece; see the definition for how a driver's misreported length is handled.
    bool append_piece(SQLRETURN got, SQLLEN indicator, std::size_t capacity, std::u16string& text);
    const Cell& cell(std::size_t position) const;
    // The value's text in UTF-8, for the conversions to numbers and dates.
    std::string cell_text(std::size_t position) const;
    // The number a value's text holds; throws OdbcError when it holds none.
    double number_of_text(const std::string& text) const;

    // A parameter: Unicode text (and its UTF-8 bytes, bound instead where the driver reads texts
    // so), or a whole number when `is_number`.
    struct Parameter {
        std::u16string text;
        std::string utf8;
        SQLINTEGER number = 0;
        bool is_number = false;
        SQLLEN length = 0;
    };

    Connection& connection_;
    // The connection's statement this query holds while it is open (null when closed), and its
    // handle.
    KeptStatement* statement_ = nullptr;
    SQLHSTMT handle_ = SQL_NULL_HSTMT;
    std::vector<std::string> lines_;
    std::vector<Parameter> parameters_;
    std::vector<ColumnInfo> columns_;
    std::vector<Cell> row_;
    std::vector<char16_t> piece_;  // read buffer, reused for every value
    std::string utf8_;             // a UTF-8 value read in pieces, before it is decoded
    std::vector<char16_t> bound_;  // the bound columns' buffers, one after the other
    std::vector<SQLLEN> indicators_;
    // Rows a fetch brings: 1, or the block's size once bind_block() set the row array (the kept
    // statement's `block`). The bound buffers and indicators are column-wise: a column's
    // `block_` values in a row.
    std::size_t block_ = 1;
    std::size_t block_rows_wanted_ = 1;
    std::size_t row_in_block_ = 0;
    std::vector<SQLUSMALLINT> row_status_;
    std::size_t rows_read_ = 0;  // of the open result
    bool open_ = false;
    bool eof_ = true;
    // What is left of the statement's time limit.
    std::chrono::steady_clock::duration time_left_{};
    // The driver keeps the limit itself (it took the query timeout attribute).
    bool driver_keeps_limit_ = false;
};

}  // namespace dossierxml
