// Reading the rows of a query's result: the columns described once, values of bounded size bound
// to buffers kept from row to row, the others read piece by piece, and each value converted on
// demand, strictly, to what the caller asks for.
#include <algorithm>
#include <cmath>
#include <limits>

#include "db/field_conversion.hpp"
#include "db/odbc.hpp"
#include "db/odbc_detail.hpp"
#include "util/encoding.hpp"
#include "util/invariant.hpp"
#include "util/strings.hpp"

namespace dossierxml {

using odbc_detail::check;

namespace {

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

}  // namespace

void Query::describe_columns() {
    DOSSIERXML_INVARIANT(handle_ != SQL_NULL_HSTMT);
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
    rows_read_ = 0;
}

SQLUINTEGER Query::getdata_extensions() {
    DOSSIERXML_INVARIANT(statement_ != nullptr);
    std::optional<SQLUINTEGER>& known = statement_->getdata_extensions;
    if (!known) {
        SQLUINTEGER extensions = 0;
        check(SQLGetInfo(connection_.handle(), SQL_GETDATA_EXTENSIONS, &extensions,
                         sizeof extensions, nullptr),
              SQL_HANDLE_DBC, connection_.handle(), "asking what SQLGetData allows");
        known = extensions;
    }
    return *known;
}

bool Query::driver_mixes_bound_and_read_columns() {
    const SQLUINTEGER needed = SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER | SQL_GD_BOUND;
    return (getdata_extensions() & needed) == needed;
}

void Query::bind_columns() {
    std::size_t units = 0;
    for (auto& info : columns_) {
        if (info.piece_units > 0) {
            info.bound_at = units;
            units += info.piece_units;
        }
    }
    if (units == 0 || !driver_mixes_bound_and_read_columns()) {
        for (auto& info : columns_)
            info.bound_at = kNotBound;
        return;
    }
    bound_.resize(units * block_);
    indicators_.assign(columns_.size() * block_, 0);
    statement_->columns_bound = true;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const ColumnInfo& info = columns_[i];
        if (info.bound_at == kNotBound)
            continue;
        // Column-wise: the column's values of a block one after the other.
        check(SQLBindCol(handle_, static_cast<SQLUSMALLINT>(i + 1), SQL_C_WCHAR,
                         bound_.data() + info.bound_at * block_,
                         static_cast<SQLLEN>(info.piece_units * sizeof(char16_t)),
                         &indicators_[i * block_]),
              SQL_HANDLE_STMT, handle_, "binding a column");
    }
}

// A block needs every column bound (a value longer than its buffer is read again with SQLGetData
// at its row, which SQL_GD_BLOCK allows); a driver or a column that does not allow it reads row
// by row.
bool Query::bind_block(std::size_t rows) {
    const bool every_column_bounded =
        std::all_of(columns_.begin(), columns_.end(),
                    [](const ColumnInfo& info) { return info.piece_units > 0; });
    if (!every_column_bounded || !driver_mixes_bound_and_read_columns() ||
        (getdata_extensions() & SQL_GD_BLOCK) == 0)
        return false;
    const SQLRETURN set =
        SQLSetStmtAttr(handle_, SQL_ATTR_ROW_ARRAY_SIZE,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(rows)), 0);
    if (set != SQL_SUCCESS) {  // refused, or changed to another size (01S02): row by row
        unbind_block();
        return false;
    }
    block_ = statement_->block = rows;
    row_status_.assign(rows, SQL_ROW_SUCCESS);
    check(SQLSetStmtAttr(handle_, SQL_ATTR_ROWS_FETCHED_PTR, &statement_->rows_fetched, 0),
          SQL_HANDLE_STMT, handle_, "setting the fetched rows' counter");
    check(SQLSetStmtAttr(handle_, SQL_ATTR_ROW_STATUS_PTR, row_status_.data(), 0), SQL_HANDLE_STMT,
          handle_, "setting the rows' status array");
    bind_columns();
    return true;
}

void Query::unbind_block() noexcept {
    SQLSetStmtAttr(handle_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN{1}), 0);
    SQLSetStmtAttr(handle_, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
    SQLSetStmtAttr(handle_, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
    block_ = statement_->block = 1;
    statement_->rows_fetched = 0;
    row_in_block_ = 0;
}

void Query::rebind_columns(std::size_t rows) {
    DOSSIERXML_INVARIANT(statement_ != nullptr);
    statement_->bound_for_rows = 0;
    if (statement_->columns_bound) {
        check(SQLFreeStmt(handle_, SQL_UNBIND), SQL_HANDLE_STMT, handle_, "unbinding columns");
        statement_->columns_bound = false;
    }
    if (block_ > 1)
        unbind_block();
    try {
        if (rows <= 1 || !bind_block(rows))
            bind_columns();
    } catch (...) {
        // Half bound: nothing stays bound, and the next execution tries again.
        SQLFreeStmt(handle_, SQL_UNBIND);
        statement_->columns_bound = false;
        if (block_ > 1)
            unbind_block();
        for (auto& info : columns_)
            info.bound_at = kNotBound;
        throw;
    }
    statement_->bound_for_rows = rows;
}

void Query::fetch() {
    DOSSIERXML_INVARIANT(open_ && handle_ != SQL_NULL_HSTMT && statement_ != nullptr);
    if (rows_read_ == 1 && statement_->bound_for_rows == 0)
        rebind_columns(1);  // a second row: binding pays (see run_and_fetch_first)
    SQLULEN& rows_in_block = statement_->rows_fetched;
    const SQLRETURN rc = check(SQLFetch(handle_), SQL_HANDLE_STMT, handle_, "fetching a row");
    if (rc == SQL_NO_DATA || (block_ > 1 && rows_in_block == 0)) {
        eof_ = true;  // the row's cells keep their buffers for the next execution
        rows_in_block = 0;
        return;
    }
    eof_ = false;
    row_in_block_ = 0;
    if (block_ == 1)
        rows_in_block = 0;  // not counted by the driver: nothing left in a block
    ++rows_read_;
    load_row();
}

void Query::load_row() {
    if (block_ > 1 && row_status_[row_in_block_] == SQL_ROW_ERROR)
        throw OdbcError("HY000", "The driver failed to read a row");
    row_.resize(columns_.size());
    // Columns are read once each, in order, which every driver supports.
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        Cell& cell = row_[i];
        cell.null = columns_[i].bound_at == kNotBound ? !read_text(i, cell.text)
                                                      : !take_bound(i, cell.text);
        if (cell.null)
            cell.text.clear();
    }
}

bool Query::take_bound(std::size_t position, std::u16string& text) {
    DOSSIERXML_INVARIANT(position * block_ + row_in_block_ < indicators_.size() &&
                         columns_[position].bound_at != kNotBound);
    const SQLLEN indicator = indicators_[position * block_ + row_in_block_];
    if (indicator == SQL_NULL_DATA)
        return false;
    const ColumnInfo& info = columns_[position];
    const std::size_t room = info.piece_units - 1;  // one unit is the terminator
    if (indicator == SQL_NO_TOTAL || static_cast<std::size_t>(indicator) / 2 >= room) {
        // Longer than the declared size promised (SQLite does not hold texts to it): read the
        // value whole, as an unbound one.
        return read_text(position, text);
    }
    // As in append_piece: the reported end, or the terminator after it where the driver
    // reported too little.
    const char16_t* data =
        bound_.data() + info.bound_at * block_ + row_in_block_ * info.piece_units;
    const char16_t* end =
        std::find(data + static_cast<std::size_t>(indicator) / 2, data + room, u'\0');
    text.assign(data, static_cast<std::size_t>(end - data));
    return true;
}

bool Query::read_text(std::size_t position, std::u16string& text) {
    text.clear();
    const auto column = static_cast<SQLUSMALLINT>(position + 1);
    if (block_ > 1) {
        // SQLGetData reads the row the cursor is positioned on within the block.
        check(SQLSetPos(handle_, static_cast<SQLSETPOSIROW>(row_in_block_ + 1), SQL_POSITION,
                        SQL_LOCK_NO_CHANGE),
              SQL_HANDLE_STMT, handle_, "positioning on a row of the block");
    }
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

std::string Query::cell_text(std::size_t position) const {
    return utf16_to_utf8(cell(position).text);
}

std::int32_t Query::as_int(std::size_t position) const {
    if (cell(position).null)
        return 0;
    const std::string text = cell_text(position);
    if (const auto whole = parse_whole_number(text)) {
        if (*whole >= std::numeric_limits<std::int32_t>::min() &&
            *whole <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(*whole);
        }
        throw OdbcError("22003", quoted_value(text) + " is out of the integer range");
    }
    if (columns_[position].kind == Kind::Number) {
        // A fractional column read as an integer rounds, as a float field does.
        if (const auto number = parse_decimal_number(text)) {
            const double rounded = std::nearbyint(*number);
            if (rounded >= std::numeric_limits<std::int32_t>::min() &&
                rounded <= std::numeric_limits<std::int32_t>::max()) {
                return static_cast<std::int32_t>(rounded);
            }
        }
    }
    throw OdbcError("22018", quoted_value(text) + " is not a valid integer value");
}

std::string Query::as_text(std::size_t position) const {
    return cell_text(position);
}

std::u16string_view Query::as_utf16(std::size_t position) const {
    return cell(position).text;
}

double Query::as_double(std::size_t position) const {
    if (cell(position).null)
        return 0.0;
    const std::string text = cell_text(position);
    if (const auto number = parse_decimal_number(text))
        return *number;
    throw OdbcError("22018", quoted_value(text) + " is not a valid floating point value");
}

double Query::as_datetime(std::size_t position) const {
    if (cell(position).null)
        return 0.0;
    const std::string text = cell_text(position);
    if (columns_[position].kind == Kind::Number || columns_[position].kind == Kind::Integer) {
        if (const auto number = parse_decimal_number(text))
            return *number;
    } else if (const auto days = parse_datetime_text(text)) {
        return *days;
    }
    throw OdbcError("22007", quoted_value(text) + " is not a valid date and time");
}

}  // namespace dossierxml
