// Reading the rows of a query's result: the columns described once, values of bounded size bound
// to buffers kept from row to row, the others read piece by piece (odbc_values.cpp converts
// them).
#include <algorithm>
#include <cstring>

#include "db/odbc.hpp"
#include "db/odbc_detail.hpp"
#include "util/encoding.hpp"
#include "util/invariant.hpp"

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

// UTF-16 units a bound double takes in the bound buffers.
constexpr std::size_t kDoubleUnits = sizeof(double) / sizeof(char16_t);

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
                info.kind = Kind::Floating;
                break;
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
    choose_fetches();
    rows_read_ = 0;
}

SQLSMALLINT Query::c_type(Fetch fetch) {
    switch (fetch) {
        case Fetch::Utf8:
            return SQL_C_CHAR;
        case Fetch::Double:
            return SQL_C_DOUBLE;
        case Fetch::Wide:
            break;
    }
    return SQL_C_WCHAR;
}

void Query::choose_fetches() {
    const Fetch texts = connection_.texts_as_utf8() ? Fetch::Utf8 : Fetch::Wide;
    for (auto& info : columns_) {
        info.fetch = texts;
        if (info.kind == Kind::Floating && !rounded_reals()) {
            info.fetch = Fetch::Double;
            info.piece_units = kDoubleUnits;
        }
    }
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
    // The doubles first, so that each lies on a multiple of its size (the buffer's start does).
    std::size_t units = 0;
    for (const bool doubles : {true, false}) {
        for (auto& info : columns_) {
            if (info.piece_units > 0 && (info.fetch == Fetch::Double) == doubles) {
                info.bound_at = units;
                units += info.piece_units;
            }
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
        check(SQLBindCol(handle_, static_cast<SQLUSMALLINT>(i + 1), c_type(info.fetch),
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
    for (std::size_t i = 0; i < columns_.size(); ++i)
        load_cell(i, row_[i]);
}

void Query::load_cell(std::size_t position, Cell& cell) {
    const ColumnInfo& info = columns_[position];
    const bool bound = info.bound_at != kNotBound;
    cell.is_double = info.fetch == Fetch::Double;
    cell.text_made = !cell.is_double;
    cell.number = 0;
    switch (info.fetch) {
        case Fetch::Wide:
            cell.null = bound ? !take_bound(position, cell.text) : !read_text(position, cell.text);
            break;
        case Fetch::Utf8:
            cell.null = bound ? !take_bound_utf8(position, cell.text)
                              : !read_utf8_text(position, cell.text);
            break;
        case Fetch::Double:
            cell.null = bound ? !take_bound_double(position, cell) : !read_double(position, cell);
            break;
    }
    if (cell.null || cell.is_double)
        cell.text.clear();
    if (cell.null) {
        cell.number = 0;
        cell.text_made = true;
    }
}

bool Query::take_bound_utf8(std::size_t position, std::u16string& text) {
    DOSSIERXML_INVARIANT(position * block_ + row_in_block_ < indicators_.size() &&
                         columns_[position].bound_at != kNotBound);
    const SQLLEN indicator = indicators_[position * block_ + row_in_block_];
    if (indicator == SQL_NULL_DATA)
        return false;
    const ColumnInfo& info = columns_[position];
    const std::size_t room = info.piece_units * sizeof(char16_t) - 1;  // bytes, terminator off
    if (indicator == SQL_NO_TOTAL || static_cast<std::size_t>(indicator) >= room)
        return read_utf8_text(position, text);  // longer than the declared size promised
    const char* data = reinterpret_cast<const char*>(bound_.data() + info.bound_at * block_ +
                                                     row_in_block_ * info.piece_units);
    assign_utf8_as_utf16(text, std::string_view(data, static_cast<std::size_t>(indicator)));
    return true;
}

bool Query::take_bound_double(std::size_t position, Cell& cell) {
    DOSSIERXML_INVARIANT(position * block_ + row_in_block_ < indicators_.size() &&
                         columns_[position].bound_at != kNotBound);
    if (indicators_[position * block_ + row_in_block_] == SQL_NULL_DATA)
        return false;
    const ColumnInfo& info = columns_[position];
    std::memcpy(&cell.number,
                bound_.data() + info.bound_at * block_ + row_in_block_ * info.piece_units,
                sizeof cell.number);
    return true;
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

void Query::position_in_block() {
    if (block_ > 1) {
        // SQLGetData reads the row the cursor is positioned on within the block.
        check(SQLSetPos(handle_, static_cast<SQLSETPOSIROW>(row_in_block_ + 1), SQL_POSITION,
                        SQL_LOCK_NO_CHANGE),
              SQL_HANDLE_STMT, handle_, "positioning on a row of the block");
    }
}

bool Query::read_double(std::size_t position, Cell& cell) {
    position_in_block();
    SQLLEN indicator = 0;
    const SQLRETURN got =
        check(SQLGetData(handle_, static_cast<SQLUSMALLINT>(position + 1), SQL_C_DOUBLE,
                         &cell.number, sizeof cell.number, &indicator),
              SQL_HANDLE_STMT, handle_, "reading a column");
    return got != SQL_NO_DATA && indicator != SQL_NULL_DATA;
}

// SQLite's driver reports each value's length in bytes and fills a piece whole but its
// terminator; a piece may end inside a character, so the bytes are decoded once all are in.
bool Query::read_utf8_text(std::size_t position, std::u16string& text) {
    text.clear();
    utf8_.clear();
    const auto column = static_cast<SQLUSMALLINT>(position + 1);
    position_in_block();
    std::size_t capacity = columns_[position].piece_units * sizeof(char16_t);  // bytes
    if (capacity == 0) {
        SQLLEN length = 0;
        char none[1];
        const SQLRETURN got = check(SQLGetData(handle_, column, SQL_C_CHAR, none, 0, &length),
                                    SQL_HANDLE_STMT, handle_, "reading a column's length");
        if (got == SQL_NO_DATA)
            return true;
        if (length == SQL_NULL_DATA)
            return false;
        capacity = length < 0 ? 2 * kSmallestPiece
                              : std::clamp(static_cast<std::size_t>(length) + 1, 2 * kSmallestPiece,
                                           2 * kLargestPiece);
    }
    if (piece_.size() * sizeof(char16_t) < capacity)
        piece_.resize((capacity + 1) / 2);
    char* data = reinterpret_cast<char*>(piece_.data());
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN got = check(SQLGetData(handle_, column, SQL_C_CHAR, data,
                                               static_cast<SQLLEN>(capacity), &indicator),
                                    SQL_HANDLE_STMT, handle_, "reading a column");
        if (got == SQL_NO_DATA)
            break;
        if (indicator == SQL_NULL_DATA)
            return false;
        const bool whole =
            indicator != SQL_NO_TOTAL && static_cast<std::size_t>(indicator) < capacity;
        // A full piece holds all its room but the terminator.
        utf8_.append(data, whole ? static_cast<std::size_t>(indicator) : capacity - 1);
        if (whole || got != SQL_SUCCESS_WITH_INFO)
            break;
    }
    assign_utf8_as_utf16(text, utf8_);
    return true;
}

bool Query::read_text(std::size_t position, std::u16string& text) {
    text.clear();
    const auto column = static_cast<SQLUSMALLINT>(position + 1);
    position_in_block();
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

}  // namespace dossierxml
