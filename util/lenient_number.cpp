/*
 * Turns loosely written number texts into an int32 or a double without reporting errors. Both
 * readers move one index over the text, past blanks and a sign and then over the digits, and where
 * that index ends decides the result. If it reached the end, the sign counts, and the real reader
 * passes the unsigned text to std::from_chars for a correctly rounded value. If it stopped
 * earlier, the digits gathered on the way are the answer, without the sign.
 */
#include "util/lenient_number.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace dossierxml {
namespace {

// The result -1 makes lenient_int stop. With `hex` false a letter ends the number, so "1e5" reads
// as the integer 1.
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

// Only U+0020 is skipped; a leading tab stays and stops the reading with 0.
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
    // A zero without an "x" after it is an ordinary digit, so "007" stays decimal.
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
    // Without a point find gives npos, and the minimum places the point just after the last
    // mantissa digit.
    const auto point = std::min(mantissa.find('.'), mantissa.size());
    const auto first = mantissa.find_first_of("123456789");
    // A mantissa of zeros is zero whatever its exponent, so it cannot be too large.
    if (first == std::string_view::npos) {
        return false;
    }
    // The power of ten of the first non-zero digit: "123.4" gives 3 - 0 - 1 = 2, ".05" gives -(2 -
    // 0) = -2.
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
    return weight > 0;
}

double parse_full_real(std::string_view number) {
    double value = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value,
                                        std::chars_format::general);
    // from_chars reports too large and too small with the same error and leaves `value` unchanged,
    // so overflows() has to tell them apart: "1e400" has weight 400, "1e-400" has -400.
    if (result.ec == std::errc::result_out_of_range) {
        return overflows(number) ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return value;
}

}  // namespace

std::int32_t lenient_int(std::string_view text) {
    std::size_t i = skip_spaces(text);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The prefix is looked for after the sign, so "-$10" is hexadecimal and gives -16.
    const std::size_t prefix = hex_prefix_length(text.substr(i));
    const bool hex = prefix > 0;
    i += prefix;
    // Digits accumulate in 32 bits; a digit that could carry the value past them stops the
    // reading like a character that does not fit.
    const std::uint32_t limit = hex ? 0x0FFFFFFFu : 214748364u;
    std::uint32_t value = 0;
    for (; i < text.size(); ++i) {
        const int digit = digit_value(text[i], hex);
        // The limit is tested before the multiplication: a decimal value of at most 214748364
        // becomes at most 2147483649, and a hexadecimal one of at most 0x0FFFFFFF becomes at most
        // 0xFFFFFFFF, both within the unsigned 32 bits.
        if (digit < 0 || value > limit) {
            break;
        }
        value = value * (hex ? 16u : 10u) + static_cast<std::uint32_t>(digit);
    }
    if (i < text.size()) {
        return static_cast<std::int32_t>(value);
    }
    // Negating in unsigned arithmetic is defined for every value, so "-2147483648" reaches the
    // lowest int32 without a signed overflow.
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
    // Mantissa and exponent digits go into the same total, so "1.5E3x" gives 153. Only mantissa
    // digits set the flag, because an exponent alone makes no number.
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
        // `j` looks ahead and `i` follows only when a digit is there. In "1.5E+" `i` therefore
        // stays on the "E", the text counts as not fully read and the result is 15.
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
    // Texts such as "", "-" and "." reach the end without a digit and give a plain 0.
    if (!mantissa_has_digits) {
        return 0.0;
    }
    // The sign is left out because from_chars does not accept a "+"; it is put back on the result,
    // so "-1e400" gives minus infinity.
    const double value = parse_full_real(text.substr(number_start));
    return negative ? -value : value;
}

}  // namespace dossierxml
