// The values of a query's current row, converted on demand, strictly, to what the caller asks
// for: whole numbers, numbers, date-times and texts.
#include <charconv>
#include <cmath>
#include <limits>

#include "db/field_conversion.hpp"
#include "db/odbc.hpp"
#include "util/encoding.hpp"
#include "util/invariant.hpp"
#include "util/strings.hpp"

namespace dossierxml {
namespace {

std::string quoted_value(const std::string& text) {
    return "'" + text + "'";
}

// The shortest text that reads back as `value` ("1.7976931348623157e+308", "0.1", "inf").
std::string shortest_text(double value) {
    // The longest shortest form of a double, such as "-2.2250738585072014e-308", takes 24
    // characters, so 32 leave room. to_chars writes no closing NUL, which is why the string is
    // built from the two pointers.
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    DOSSIERXML_INVARIANT(error == std::errc());
    return std::string(text, end);
}

}  // namespace

// The by-position readers below come through here, so reading past the last row or column throws
// 07009 instead of indexing outside row_.
const Query::Cell& Query::cell(std::size_t position) const {
    if (eof_ || position >= row_.size()) {
        throw OdbcError("07009", eof_ ? "No current row" : "Column index out of range");
    }
    return row_[position];
}

// When two columns share a name, as a join can give, the leftmost wins. Only ASCII letters are
// matched without regard to case.
std::size_t Query::column(std::string_view name) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (equals_ignoring_ascii_case(columns_[i].name, name))
            return i;
    }
    throw OdbcError("42S22", "Field '" + std::string(name) + "' not found");
}

std::string Query::cell_text(std::size_t position) const {
    const Cell& c = cell(position);
    if (c.is_double)
        return c.null ? std::string() : shortest_text(c.number);
    return utf16_to_utf8(c.text);
}

double Query::number_of_text(const std::string& text) const {
    const auto number = rounded_reals() ? parse_rounded_real(text) : parse_decimal_number(text);
    if (!number)
        throw OdbcError("22018", quoted_value(text) + " is not a valid floating point value");
    return *number;
}

// A null reads as 0, so the caller cannot tell it from a stored zero.
std::int32_t Query::as_int(std::size_t position) const {
    const Cell& c = cell(position);
    if (c.null)
        return 0;
    const std::string text = cell_text(position);
    if (c.is_double) {
        // A fractional column read as an integer rounds, as a float field does.
        const double rounded = std::nearbyint(c.number);
        // The range is tested before the cast because casting a double that does not fit is
        // undefined behaviour. A NaN fails both comparisons and ends in the error. In the default
        // rounding mode ties go to the even number: 2.5 gives 2 and 3.5 gives 4.
        if (rounded >= std::numeric_limits<std::int32_t>::min() &&
            rounded <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(rounded);
        }
        throw OdbcError("22018", quoted_value(text) + " is not a valid integer value");
    }
    if (const auto whole = parse_whole_number(text)) {
        if (*whole >= std::numeric_limits<std::int32_t>::min() &&
            *whole <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(*whole);
        }
        throw OdbcError("22003", quoted_value(text) + " is out of the integer range");
    }
    // Only numeric columns round: "2.6" gives 3 there, but in a text column it is an error. A
    // rounded value outside the range falls through to the same 22018, not the 22003 used for
    // whole numbers.
    const Kind kind = columns_[position].kind;
    if (kind == Kind::Number || kind == Kind::Floating) {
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

// A number's text is made on the first call and kept in the cell for later ones. The view points
// into that cell, so it must not be used once the cell's text changes or is destroyed.
std::u16string_view Query::as_utf16(std::size_t position) const {
    const Cell& c = cell(position);
    if (!c.text_made) {
        assign_utf8_as_utf16(c.text, shortest_text(c.number));
        c.text_made = true;
    }
    return c.text;
}

double Query::as_double(std::size_t position) const {
    const Cell& c = cell(position);
    if (c.null)
        return 0.0;
    if (c.is_double)
        return c.number;
    return number_of_text(cell_text(position));
}

double Query::as_datetime(std::size_t position) const {
    const Cell& c = cell(position);
    if (c.null)
        return 0.0;
    if (c.is_double)
        return c.number;
    const std::string text = cell_text(position);
    const Kind kind = columns_[position].kind;
    // Numeric columns hold the day number itself, so their text is never tried as a date; other
    // kinds must parse as a date-time.
    if (kind == Kind::Number || kind == Kind::Integer || kind == Kind::Floating) {
        if (const auto number = parse_decimal_number(text))
            return *number;
    } else if (const auto days = parse_datetime_text(text)) {
        return *days;
    }
    throw OdbcError("22007", quoted_value(text) + " is not a valid date and time");
}

}  // namespace dossierxml
