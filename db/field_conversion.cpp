/*
 * Turns column text into integers, doubles and day counts, giving nullopt for text it does not
 * accept. Each public function trims blanks first. The number parsers then hand the text to
 * std::from_chars and require it to be read to the end; the date parser walks it with a position
 * that digits, expect and parse_time share and move forward. Dates end in encode_datetime, while a
 * time alone becomes a fraction of a day here.
 */
#include "db/field_conversion.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/datetime.hpp"
#include "util/strings.hpp"

namespace dossierxml {
namespace {

// Counts every byte up to 32 as blank, so tabs and line ends go too. Without the cast, bytes from
// 128 up would be negative where char is signed, and would be trimmed as well.
std::string_view strip_blanks(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32)
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32)
        s.remove_suffix(1);
    return s;
}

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

}  // namespace

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
    text = strip_blanks(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use: "12abc" gives 12 with `end` at "a",
    // which is refused here. A value beyond 64 bits comes back as an error.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> parse_decimal_number(std::string_view text) {
    text = strip_blanks(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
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
        // from_chars would also read words such as "nan(1)"; the accepted words were handled
        // above, so any other letter except the exponent's is refused.
        if (!is_digit(c) && c != '.' && c != '-' && c != '+' && c != 'e' && c != 'E') {
            return std::nullopt;
        }
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Tested before the range error, because from_chars also sets `end` when the value is out of
    // range: trailing characters are refused in both cases.
    if (end != text.data() + text.size())
        return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // A NUMERIC beyond the double range: as large or as small as a double gets.
        const bool tiny = text.find_first_of("eE") != std::string_view::npos &&
                          text[text.find_first_of("eE") + 1] == '-';
        if (tiny)
            return negative ? -0.0 : 0.0;
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    if (error != std::errc())
        return std::nullopt;
    return value;
}

std::optional<double> parse_datetime_text(std::string_view text) {
    text = strip_blanks(text);
    CivilDateTime t;
    std::size_t pos = 0;
    // A colon at index 2 marks a time alone; a date has its third year digit there.
    if (text.size() >= 3 && text[2] == ':') {
        if (!parse_time(text, pos, t))
            return std::nullopt;
        // For "18:00:00" this is 64800 / 86400 = 0.75. A result of a whole day or more is refused,
        // since a time alone must stay below 1.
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
    // Only the digits and separators of the date were checked so far; whether the month has such a
    // day is left to encode_datetime.
    return encode_datetime(t);
}

}  // namespace dossierxml
