#include "db/field_conversion.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "util/datetime.hpp"
#include "util/strings.hpp"

namespace dossierxml {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads exactly `count` digits at `pos`, advancing it.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t count) {
    // Checked before any character is read, so short text gives nullopt instead of a read past the
    // end. On failure `pos` stays where it was.
    if (pos + count > s.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = s[pos + i];
        if (!is_digit(c))
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

// Moves `pos` only on a match, so a caller can also use it to test for an optional part, as
// parse_time does for seconds and fraction.
bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// "hh:mm[:ss[.fraction]]" from `pos` to the end of `s`.
bool parse_time(std::string_view s, std::size_t& pos, CivilDateTime& t) {
    const auto hour = digits(s, pos, 2);
    if (!hour || !expect(s, pos, ':'))
        return false;
    const auto minute = digits(s, pos, 2);
    if (!minute)
        return false;
    if (*hour > 23 || *minute > 59)
        return false;
    t.hour = *hour;
    t.minute = *minute;
    if (expect(s, pos, ':')) {
        const auto second = digits(s, pos, 2);
        if (!second)
            return false;
        t.second = *second;
        if (expect(s, pos, '.')) {
            // The first digit counts hundreds of milliseconds, the second tens, the third ones.
            // After that the scale is 0, so further digits are read but add nothing: ".5" gives
            // 500 and ".1239" gives 123.
            int scale = 100;
            int millis = 0;
            const std::size_t start = pos;
            while (pos < s.size() && is_digit(s[pos])) {
                millis += (s[pos] - '0') * scale;
                scale /= 10;
                ++pos;
            }
            if (pos == start)
                return false;
            t.millisecond = millis;
        }
    }
    // A time-zone offset ("+00", "+01:00", "Z") may follow; the value is taken as written.
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-' || s[pos] == 'Z'))
        pos = s.size();
    return pos == s.size();
}

// Removes a leading "+"; false when a second sign follows the first ("+-40", "-+4", "--4").
bool drop_plus_sign(std::string_view& text) {
    if (text.empty() || (text.front() != '+' && text.front() != '-'))
        return true;
    if (text.size() > 1 && (text[1] == '+' || text[1] == '-'))
        return false;
    if (text.front() == '+')
        text.remove_prefix(1);
    return true;
}

// True when the decimal text `number` (digits, one ".", an optional exponent; already known to
// lie beyond the double range) is closer to zero than 1, so too small rather than too large.
// The exponent is read saturated, since it may hold any number of digits.
bool below_one(std::string_view number) {
    if (!number.empty() && (number.front() == '-' || number.front() == '+'))
        number.remove_prefix(1);
    const std::size_t e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits_part = number.substr(e + 1);
        const bool negative = !digits_part.empty() && digits_part.front() == '-';
        if (!digits_part.empty() && (digits_part.front() == '-' || digits_part.front() == '+'))
            digits_part.remove_prefix(1);
        for (const char c : digits_part) {
            exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
        }
        if (negative)
            exponent = -exponent;
    }
    // The position of the first significant digit relative to the point: 1 for "5", 0 for
    // ".5", -2 for ".005". The value is 0.d × 10^(position + exponent).
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos)
        return true;
    const long long position = first < point ? static_cast<long long>(point - first)
                                             : -static_cast<long long>(first - point - 1);
    return position + exponent <= 0;
}

}  // namespace

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
    text = trimmed(text);
    if (!drop_plus_sign(text) || text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> parse_decimal_number(std::string_view text) {
    text = trimmed(text);
    if (!drop_plus_sign(text) || text.empty())
        return std::nullopt;
    // Databases print infinities and "not a number" as words (SQLite "Inf", PostgreSQL
    // "Infinity", "NaN"); they are values, not malformed text.
    const bool negative = text.front() == '-';
    const std::string_view word = negative ? text.substr(1) : text;
    if (equals_ignoring_ascii_case(word, "inf") || equals_ignoring_ascii_case(word, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_ascii_case(word, "nan"))
        return std::numeric_limits<double>::quiet_NaN();
    // Otherwise only digits, one point, sign and exponent.
    for (char c : text) {
        if (!is_digit(c) && c != '.' && c != '-' && c != '+' && c != 'e' && c != 'E') {
            return std::nullopt;
        }
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size())
        return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // A NUMERIC beyond the double range: as large as a double gets, or, too small for one,
        // zero (without a sign, which a zero amount never shows).
        if (below_one(text))
            return 0.0;
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    if (error != std::errc())
        return std::nullopt;
    return value;
}

std::optional<double> parse_rounded_real(std::string_view text) {
    const auto number = parse_decimal_number(text);
    if (!number || !std::isinf(*number))
        return number;
    // "Inf", "Infinity": a stored infinity.
    if (trimmed(text).find_first_of("iI") != std::string_view::npos)
        return number;
    return std::copysign(std::numeric_limits<double>::max(), *number);
}

std::optional<double> parse_datetime_text(std::string_view text) {
    text = trimmed(text);
    CivilDateTime t;
    std::size_t pos = 0;
    if (text.size() >= 3 && text[2] == ':') {
        if (!parse_time(text, pos, t))
            return std::nullopt;
        const double day_fraction =
            (t.hour * 3600.0 + t.minute * 60.0 + t.second + t.millisecond / 1000.0) / 86400.0;
        return day_fraction < 1.0 ? std::optional<double>(day_fraction) : std::nullopt;
    }
    const auto year = digits(text, pos, 4);
    if (!year || !expect(text, pos, '-'))
        return std::nullopt;
    const auto month = digits(text, pos, 2);
    if (!month || !expect(text, pos, '-'))
        return std::nullopt;
    const auto day = digits(text, pos, 2);
    if (!day)
        return std::nullopt;
    // MariaDB and MySQL keep "no date" as the zero date: it reads as a missing date.
    if (*year == 0 && *month == 0 && *day == 0)
        return 0.0;
    t.year = *year;
    t.month = *month;
    t.day = *day;
    if (pos < text.size()) {
        if (text[pos] != ' ' && text[pos] != 'T')
            return std::nullopt;
        ++pos;
        if (!parse_time(text, pos, t))
            return std::nullopt;
    }
    return encode_datetime(t);
}

}  // namespace dossierxml
