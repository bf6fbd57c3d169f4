/*
 * Builds the decimal texts of integers and doubles for the XML answers. A double is first reduced
 * to 15 significant digits and an exponent, and rounding, zero filling and placing of the point
 * then work on that digit string, not on the binary value. The sign is set aside at the start and
 * put back once the rounded digits are known. Padding comes last, so it cannot affect the digits.
 */
#include "util/number_format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "util/strings.hpp"

namespace dossierxml {
namespace {

constexpr std::size_t kFixedPointWidth = 15;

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

// Scientific form with 14 digits after the point gives 15 in all: 1234.5 becomes
// "1.23450000000000e+03", that is the digits 123450000000000 and exponent 3. The magnitude must be
// finite and not negative, as the parsing expects a leading digit and an exponent.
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
    exponent.remove_prefix(1);  // the sign, always written
    // from_chars does not accept a "+", so the sign is read apart and applied afterwards.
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
    // Reached when every digit was 9 or there was none: "999" becomes "1000" and "" becomes "1".
    digits.insert(digits.begin(), '1');
}

// Digits of |value| × 10^decimals rounded half away from zero, without leading zeros ("0").
std::string scaled_digits(const Significand& s, int decimals) {
    // How many leading digits survive the rounding. For 2.675 with 2 decimals it is 0 + 2 + 1 = 3:
    // "267" is kept, the next digit is 5, and the result is "268".
    const long long keep = static_cast<long long>(s.exponent) + decimals + 1;
    // Below zero the value is less than a tenth of the last decimal place and cannot round up.
    // Zero must go on, because the first digit then decides: 0.005 with 2 decimals keeps nothing,
    // sees the 5 and gives "1".
    if (keep < 0) {
        return "0";
    }
    const auto kept = static_cast<std::size_t>(keep);
    std::string out;
    if (kept >= s.digits.size()) {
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

std::string fixed_text(double value, int decimals) {
    // NaN and the infinities have no digits or exponent to take apart, so they must leave before
    // significant_digits.
    if (std::isnan(value)) {
        return "NAN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-INF" : "INF";
    }
    std::string digits = scaled_digits(significant_digits(std::fabs(value)), decimals);
    // Judged after rounding, so -0.001 with 2 decimals loses its minus.
    const bool negative = std::signbit(value) && digits != "0";
    const auto needed = static_cast<std::size_t>(decimals) + 1;
    // Ensures a digit before the point: 0.125 with 2 decimals gives "13", filled to "013" and then
    // written "0.13".
    if (digits.size() < needed) {
        digits.insert(0, needed - digits.size(), '0');
    }
    if (decimals > 0) {
        digits.insert(digits.size() - static_cast<std::size_t>(decimals), 1, '.');
    }
    return negative ? "-" + digits : digits;
}

}  // namespace

std::string right_aligned(std::int64_t value, int width) {
    // A width of zero or less means no padding; cast directly, a negative one would become a huge
    // size.
    return pad_left(std::to_string(value), width > 0 ? static_cast<std::size_t>(width) : 0);
}

std::string zero_padded(std::int64_t value, int width) {
    // The blanks stand before the sign, so the zeros do too: -5 in width 4 gives "00-5".
    return pongo_ceros(right_aligned(value, width));
}

std::string fixed_point(double value, int decimals) {
    return pad_left(fixed_text(value, decimals < 0 ? 0 : decimals), kFixedPointWidth);
}

std::string fixed_point_trimmed(double value, int decimals) {
    return fixed_text(value, decimals < 0 ? 0 : decimals);
}

}  // namespace dossierxml
