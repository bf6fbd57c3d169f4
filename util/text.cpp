/*
 * Cleans, splits, converts and formats text, and reads and writes numbers in text form. The
 * functions that need whole characters walk UTF-8 through one decoder, which moves on by at least
 * one byte even on bad input, so their loops end. Numbers are written by taking fifteen
 * significant digits, rounding them as a decimal string and then placing point, sign and padding.
 * Numbers are read by a hand-written scan that decides whether the whole text fits before a value
 * is accepted. The only shared data are constant tables, so no call depends on an earlier one.
 */
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace dossierxml {
namespace {

constexpr char32_t kReplacementChar = 0xFFFD;
// A minimum width: longer numbers are written in full.
constexpr std::size_t kFixedPointWidth = 15;

// One character read from UTF-8 bytes. An invalid sequence (its maximal ill-formed prefix, at
// least one byte) reads as U+FFFD with `valid` false.
struct Utf8Char {
    char32_t code;
    // Bytes consumed, at least one and never past the end of the text, so callers can add it to
    // their position without a further check.
    std::size_t length;
    // Tells bad bytes from a U+FFFD that is really in the text: the bytes EF BF BD give the same
    // code but are valid.
    bool valid;
};

// Needs pos < s.size(), which the callers' loop conditions ensure. The lead byte gives the length
// and the top bits, and each continuation byte adds six more. For C3 B1 the lead leaves 3, and 3 *
// 64 + 0x31 is 0xF1, "ñ".
Utf8Char decode_utf8(std::string_view s, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(s[pos]);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    int continuation_bytes = 0;
    char32_t code = 0;
    unsigned char low = 0x80;   // range of the first continuation byte (no overlong forms,
    unsigned char high = 0xBF;  // no surrogates, nothing above U+10FFFF)
    // C0 and C1 are left out because they could only start overlong forms. They end in the last
    // branch together with stray continuation bytes and leads above F4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation_bytes = 1;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation_bytes = 2;
        code = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation_bytes = 3;
        code = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {kReplacementChar, 1, false};
    }
    std::size_t length = 1;
    for (int k = 0; k < continuation_bytes; ++k) {
        // A sequence cut off by the end of the text is one invalid character: E2 82 at the end
        // gives a single U+FFFD of length 2.
        if (pos + length >= s.size()) {
            return {kReplacementChar, length, false};
        }
        const auto byte = static_cast<unsigned char>(s[pos + length]);
        // The offending byte is not counted, so the next read starts on it: C3 41 gives U+FFFD and
        // then "A".
        if (byte < low || byte > high) {
            return {kReplacementChar, length, false};
        }
        // Only the first continuation byte has a narrowed range; the later ones may be anything
        // from 80 to BF.
        low = 0x80;
        high = 0xBF;
        code = (code << 6) | (byte & 0x3F);
        ++length;
    }
    return {code, length, true};
}

// Does not check `code`: callers must not pass a lone surrogate or a value above U+10FFFF. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::size_t utf16_units(char32_t code) {
    return code >= 0x10000 ? 2 : 1;
}

bool is_trimmed_away(char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and multi-byte
    // characters would be trimmed.
    return static_cast<unsigned char>(c) <= 32;
}

// `pattern` must not be empty, or the search would find the same position forever. The search goes
// on in the old text behind each match, so inserted text is not searched again and "&" can become
// "&amp;" without looping.
void replace_all(std::string& s, std::string_view pattern, std::string_view replacement) {
    std::string out;
    out.reserve(s.size());
    std::size_t from = 0;
    for (auto at = s.find(pattern); at != std::string::npos; at = s.find(pattern, from)) {
        out.append(s, from, at - from);
        out.append(replacement);
        from = at + pattern.size();
    }
    out.append(s, from);
    s = std::move(out);
}

// The first `units` UTF-16 code units of `s`; a character that would only fit in half is left out.
std::string_view utf16_prefix(std::string_view s, std::size_t units) {
    std::size_t pos = 0;
    std::size_t counted = 0;
    while (pos < s.size()) {
        const Utf8Char c = decode_utf8(s, pos);
        // Stops at the first character that does not fit instead of trying later ones, so the
        // result is a true prefix. With 2 units, "a", an emoji and "b" give just "a". The view
        // points into `s` and is valid only as long as that text.
        if (counted + utf16_units(c.code) > units) {
            break;
        }
        counted += utf16_units(c.code);
        pos += c.length;
    }
    return s.substr(0, pos);
}

// Counts bytes, which equals characters here because the callers pass ASCII number text.
std::string pad_left(std::string text, std::size_t width) {
    if (text.size() < width) {
        text.insert(0, width - text.size(), ' ');
    }
    return text;
}

// ---- fixed-point text ----

// |value| as 15 significant decimal digits d1 d2 ... d15, d1 weighing 10^exponent.
struct Significand {
    std::string digits;
    int exponent;
};

// Needs a finite, non-negative value, since infinities and NaN have no "e" to split at. Precision
// 14 means one digit before the point and fourteen after it. 1234.5 is written as
// 1.23450000000000e+03 and gives "123450000000000" with exponent 3.
Significand significant_digits(double magnitude) {
    std::array<char, 64> buf{};
    const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude,
                                      std::chars_format::scientific, 14);
    const std::string_view text(buf.data(), static_cast<std::size_t>(result.ptr - buf.data()));
    const auto e = text.find('e');
    Significand s{{}, 0};
    for (char c : text.substr(0, e)) {
        if (c != '.') {
            s.digits += c;
        }
    }
    std::string_view exponent = text.substr(e + 1);
    const bool negative = exponent.front() == '-';
    // from_chars does not accept a plus sign, so the sign is taken off first and put back by hand.
    exponent.remove_prefix(1);  // the sign, always written
    std::from_chars(exponent.data(), exponent.data() + exponent.size(), s.exponent);
    if (negative) {
        s.exponent = -s.exponent;
    }
    return s;
}

// Adds one to a string of decimal digits ("" counts as 0).
void increment_digits(std::string& digits) {
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return;
        }
        *it = '0';
    }
    // Reached only when every digit was 9 or there were none: "99" has become "00" and ends as
    // "100", and "" ends as "1".
    digits.insert(digits.begin(), '1');
}

// Digits of |value| × 10^decimals rounded half away from zero, without leading zeros ("0").
std::string scaled_digits(const Significand& s, int decimals) {
    // Number of leading digits that survive the rounding. For 2.675 with 2 decimals it is 0 + 2 +
    // 1 = 3, so "267" is kept, the next digit 5 rounds it up and the result is "268". The sum is
    // made in long long so that a huge `decimals` cannot overflow it.
    const long long keep = static_cast<long long>(s.exponent) + decimals + 1;
    // Below zero, even the first digit lies past the rounding place. Exactly zero still has to go
    // on, because the first digit then decides: 0.005 with 2 decimals keeps nothing, rounds up and
    // gives "1", which is written as 0.01.
    if (keep < 0) {
        return "0";
    }
    const auto kept = static_cast<std::size_t>(keep);
    std::string out;
    if (kept >= s.digits.size()) {
        // Places beyond the fifteen digits are filled with zeros, not with further digits of the
        // binary value.
        out = s.digits + std::string(kept - s.digits.size(), '0');
    } else {
        out = s.digits.substr(0, kept);
        if (s.digits[kept] >= '5') {
            increment_digits(out);
        }
    }
    const auto first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

// `decimals` must not be negative; both callers turn negative values into 0. For 1234.5 with 2
// decimals the digits are "123450" and the point goes in before the last two, giving "1234.50".
std::string fixed_text(double value, int decimals) {
    if (std::isnan(value)) {
        return "NAN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-INF" : "INF";
    }
    std::string digits = scaled_digits(significant_digits(std::fabs(value)), decimals);
    // Decided after rounding, so that -0.001 with 2 decimals is written as "0.00".
    const bool negative = std::signbit(value) && digits != "0";
    const auto needed = static_cast<std::size_t>(decimals) + 1;
    // Leaves at least one digit before the point: 0.05 with 2 decimals has the digits "5", which
    // become "005" and then "0.05".
    if (digits.size() < needed) {
        digits.insert(0, needed - digits.size(), '0');
    }
    if (decimals > 0) {
        digits.insert(digits.size() - static_cast<std::size_t>(decimals), 1, '.');
    }
    return negative ? "-" + digits : digits;
}

// ---- lenient number readings ----

int digit_value(char c, bool hex) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (hex && c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (hex && c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Skips only U+0020. A tab stays and stops the readers, so lenient_int gives 0 for a tab followed
// by "5".
std::size_t skip_spaces(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    return i;
}

// Length of the hexadecimal prefix ("$", "x", "X", "0x", "0X") at the start of `text`, 0 if none.
std::size_t hex_prefix_length(std::string_view text) {
    if (!text.empty() && (text[0] == '$' || text[0] == 'x' || text[0] == 'X')) {
        return 1;
    }
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return 2;
    }
    return 0;
}

// True when a fully read decimal number (without sign) that does not fit a double is too large
// rather than too small: the weight of its first non-zero digit plus its exponent is positive.
bool overflows(std::string_view number) {
    const auto mantissa_end = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, mantissa_end);
    // Without a point, find gives npos, and the minimum puts the point behind the last digit.
    const auto point = std::min(mantissa.find('.'), mantissa.size());
    const auto first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) {
        return false;
    }
    // The power of ten of the first non-zero digit: 2 for "123" and -3 for "0.001".
    long long weight = first < point ? static_cast<long long>(point - first) - 1
                                     : -static_cast<long long>(first - point);
    if (mantissa_end != std::string_view::npos) {
        std::string_view exponent = number.substr(mantissa_end + 1);
        const bool negative = !exponent.empty() && exponent[0] == '-';
        if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) {
            exponent.remove_prefix(1);
        }
        long long value = 0;
        for (char c : exponent) {
            // The cap keeps a very long exponent from overflowing the sum while leaving it far
            // outside the range of a double.
            value = std::min(value * 10 + (c - '0'), 1'000'000'000LL);
        }
        weight += negative ? -value : value;
    }
    // The sign is enough because the number is already known not to fit: "0.0001e400" weighs -4 +
    // 400 = 396 and is too large.
    return weight > 0;
}

// Takes the number without its sign, already checked by lenient_real. On a range error from_chars
// leaves `value` alone and does not say which end was passed, so `overflows` decides.
double parse_full_real(std::string_view number) {
    double value = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value,
                                        std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        return overflows(number) ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return value;
}

}  // namespace

std::string utf16_cut(std::string_view s, std::size_t units) {
    return std::string(utf16_prefix(s, units));
}

// Both loops stop where begin meets end, so a text of blanks alone gives an empty string.
std::string trim(std::string_view s) {
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && is_trimmed_away(s[begin])) {
        ++begin;
    }
    while (end > begin && is_trimmed_away(s[end - 1])) {
        --end;
    }
    return std::string(s.substr(begin, end - begin));
}

// Working byte by byte is enough, since 0x20 never occurs inside a multi-byte UTF-8 character.
std::string pongo_ceros(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c == ' ') {
            c = '0';
        }
    }
    return out;
}

std::string StrQuoted(std::string_view s, bool /*ReplaceQuote*/, bool /*btrim*/) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    out += '\'';
    return out;
}

// Collects the current field and throws it away at each separator until field `i` is reached. For
// a;"b;c";d and field 2, "a" is dropped at the first ";", the quoted ";" is kept as text, and the
// ";" after the closing quote ends the loop with "b;c".
std::string saco_campo(std::string_view s, int i, char32_t del, char32_t /*escape*/, bool cortar) {
    // Without the test on `i`, a number below 1 would match no field and the last one would come
    // back.
    if (s.empty() || i < 1) {
        return {};
    }
    std::string field;
    int number = 1;
    bool inside_quotes = false;
    for (std::size_t pos = 0; pos < s.size();) {
        const Utf8Char c = decode_utf8(s, pos);
        const std::string_view bytes = s.substr(pos, c.length);
        pos += c.length;
        if (c.valid && c.code == U'"') {
            inside_quotes = !inside_quotes;
        }
        // The test on `valid` keeps broken bytes, which read as U+FFFD, from matching a delimiter
        // of that code.
        const bool separates = c.valid && ((c.code == del && !inside_quotes) || c.code == U'|');
        if (separates) {
            if (number == i) {
                break;
            }
            ++number;
            field.clear();
        } else if (!(c.valid && c.code == U'"')) {
            // Adds the original bytes, so invalid sequences pass through unchanged.
            field += bytes;
        }
    }
    // The loop ran out of fields, and `field` still holds the last one, which must not be
    // returned.
    if (number < i) {
        return {};
    }
    return cortar ? trim(field) : field;
}

std::string NodeName_sin_NS(std::string_view NodeName) {
    // A name without a colon has no second field, so without this test it would come back empty.
    if (NodeName.find(':') == std::string_view::npos) {
        return std::string(NodeName);
    }
    return saco_campo(NodeName, 2, U':', U'\0', false);
}

std::string EscXml(std::string_view source, int largo) {
    // Order matters: the ampersand goes first so that it is escaped exactly once, and the
    // mis-decoded UTF-8 forms (starting with U+00C3) go before the bare U+00C3.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kReplacements{{
        {"&", "&amp;"},
        {"<", ""},
        {">", ""},
        {"\u00C1", "A"},
        {"\u00C9", "E"},
        {"\u00CD", "I"},
        {"\u00D3", "O"},
        {"\u00DA", "U"},
        {"\u00E1", "a"},
        {"\u00E9", "e"},
        {"\u00ED", "i"},
        {"\u00F3", "o"},
        {"\u00FA", "u"},
        {"\u00D1", "N"},
        {"\u00F1", "n"},
        {"\u00C3\u00B1", "n"},
        {"\u00C3\u00B3", "o"},
        {"\u00C3\u00AD", "i"},
        {"\u00C3\u2018", "N"},
        {"\n", ""},
        {"\r", ""},
        {"\u00C3", "A"},
        {"\u0081", ""},
    }};
    std::string text(source);
    // Each pass works on the result of the one before. "<" is gone before the pairs are looked
    // for, so U+00C3, "<", U+00B1 becomes "n". A line break goes only after them, so the same two
    // characters around a CR or LF become "A" and U+00B1.
    for (const auto& [pattern, replacement] : kReplacements) {
        replace_all(text, pattern, replacement);
    }
    // Leading blanks still count here: "  abc" cut to 3 is "  a" and ends as "a".
    if (largo > 0) {
        text = std::string(utf16_prefix(text, static_cast<std::size_t>(largo)));
    }
    return trim(text);
}

// A single pass over the input, so the ampersands it writes are not escaped again. Quotes stay as
// they are, which suits element text but not an attribute value delimited by the same quote.
std::string xml_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::int32_t lenient_int(std::string_view text) {
    std::size_t i = skip_spaces(text);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t prefix = hex_prefix_length(text.substr(i));
    const bool hex = prefix > 0;
    i += prefix;
    // Digits accumulate in 32 bits; a digit that could carry the value past them stops the
    // reading like a character that does not fit.
    const std::uint32_t limit = hex ? 0x0FFFFFFFu : 214748364u;
    std::uint32_t value = 0;
    for (; i < text.size(); ++i) {
        const int digit = digit_value(text[i], hex);
        // The test on `value` comes before the multiplication, so the 32 bits cannot wrap.
        // "99999999999" stops after nine digits and gives 999999999.
        if (digit < 0 || value > limit) {
            break;
        }
        value = value * (hex ? 16u : 10u) + static_cast<std::uint32_t>(digit);
    }
    // Any unread character, even a trailing blank, drops the sign: "-12" gives -12 but "-12 "
    // gives 12.
    if (i < text.size()) {
        return static_cast<std::int32_t>(value);
    }
    // Negating as unsigned avoids signed overflow for "-2147483648".
    return static_cast<std::int32_t>(negative ? 0u - value : value);
}

double lenient_real(std::string_view text) {
    std::size_t i = skip_spaces(text);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t number_start = i;
    double all_digits = 0;  // the value when the text is not fully read
    bool mantissa_has_digits = false;
    // Moves the shared position `i` over a run of digits. Exponent digits also go into all_digits
    // but do not count as mantissa, so "1e5x" gives 15 and "12.5x" gives 125.
    const auto read_digits = [&](bool mantissa) {
        for (; i < text.size() && is_digit(text[i]); ++i) {
            all_digits = all_digits * 10 + (text[i] - '0');
            mantissa_has_digits = mantissa_has_digits || mantissa;
        }
    };
    read_digits(true);
    if (i < text.size() && text[i] == '.') {
        ++i;
        read_digits(true);
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        // Looks ahead with `j` and moves `i` only if a digit follows. In "5e+" the position stays
        // on the "e", the text counts as not fully read and the result is 5.
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
            ++j;
        }
        if (j < text.size() && is_digit(text[j])) {
            i = j;
            read_digits(false);
        }
    }
    if (i < text.size()) {
        return all_digits;
    }
    // Covers empty text, a lone sign and a lone point; for "-" it gives 0 and not minus zero.
    if (!mantissa_has_digits) {
        return 0.0;
    }
    const double value = parse_full_real(text.substr(number_start));
    return negative ? -value : value;
}

std::string right_aligned(std::int64_t value, int width) {
    return pad_left(std::to_string(value), width > 0 ? static_cast<std::size_t>(width) : 0);
}

// The zeros go before a minus sign: -5 in width 4 is "  -5" and becomes "00-5".
std::string zero_padded(std::int64_t value, int width) {
    return pongo_ceros(right_aligned(value, width));
}

std::string fixed_point(double value, int decimals) {
    return pad_left(fixed_text(value, decimals < 0 ? 0 : decimals), kFixedPointWidth);
}

std::string fixed_point_trimmed(double value, int decimals) {
    return fixed_text(value, decimals < 0 ? 0 : decimals);
}

// Counts an invalid sequence as one unit, so the result equals the size of what utf8_to_utf16
// gives for the same text.
std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Char c = decode_utf8(utf8, pos);
        units += utf16_units(c.code);
        pos += c.length;
    }
    return units;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Char c = decode_utf8(utf8, pos);
        pos += c.length;
        if (c.code >= 0x10000) {
            // The 20 bits left after taking off 0x10000 are shared between two surrogates, ten
            // each: U+1F600 leaves 0xF600 and gives D83D DE00.
            const char32_t offset = c.code - 0x10000;
            out += static_cast<char16_t>(0xD800 + (offset >> 10));
            out += static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
        } else {
            out += static_cast<char16_t>(c.code);
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t unit = utf16[i];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        // The size is checked before the next unit is read, so a high surrogate at the very end
        // counts as unpaired.
        if (high && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
            ++i;
        } else if (high || low) {
            append_utf8(out, kReplacementChar);  // unpaired surrogate
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

// The result is valid UTF-8, so a second pass changes nothing. It can be longer than the input, as
// one bad byte becomes three.
std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Utf8Char c = decode_utf8(bytes, pos);
        if (c.valid) {
            out += bytes.substr(pos, c.length);
        } else {
            append_utf8(out, kReplacementChar);
        }
        pos += c.length;
    }
    return out;
}

namespace {

// Characters of Windows-1252 bytes 0x80 to 0x9F. The five positions the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the C1 control of the same number.
constexpr std::array<char32_t, 32> kCp1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Codes 0x80 to 0x9F must skip the direct range and go through the table: U+0081 is there and maps
// to byte 0x81, while U+0080 is not, because byte 0x80 is the euro sign.
std::optional<char> cp1252_byte(char32_t code) {
    if (code < 0x80 || (code >= 0xA0 && code <= 0xFF)) {
        return static_cast<char>(code);
    }
    for (std::size_t k = 0; k < kCp1252High.size(); ++k) {
        if (kCp1252High[k] == code) {
            return static_cast<char>(0x80 + k);
        }
    }
    return std::nullopt;
}

}  // namespace

// Writes one byte per character, and an invalid sequence gives a single "?".
std::string utf8_to_cp1252(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Char c = decode_utf8(utf8, pos);
        pos += c.length;
        const auto byte = c.valid ? cp1252_byte(c.code) : std::nullopt;
        out += byte.value_or('?');
    }
    return out;
}

// No byte is lost: utf8_to_cp1252 turns the result back into the same bytes.
std::string cp1252_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char b : bytes) {
        const auto byte = static_cast<unsigned char>(b);
        append_utf8(out, byte >= 0x80 && byte <= 0x9F ? kCp1252High[byte - 0x80] : char32_t{byte});
    }
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Changes only A to Z, so bytes of accented letters must match exactly and "Ñ" differs
        // from "ñ".
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace dossierxml
