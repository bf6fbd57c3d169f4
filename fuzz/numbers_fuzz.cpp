// The text forms and the number readers: the strict readers of column texts (the decimal one
// checked against strtod), the lenient readers of service texts, and the text forms written into
// the answers.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "db/field_conversion.hpp"
#include "fuzz/fuzz_check.hpp"
#include "util/answer_text.hpp"
#include "util/encoding.hpp"
#include "util/lenient_number.hpp"
#include "util/number_format.hpp"
#include "util/strings.hpp"

using namespace dossierxml;
using dossierxml::fuzz::require;

namespace {

bool same_double(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// Where the text holds nothing but digits, points, signs and exponent letters, the decimal reader
// and strtod (in the C locale) must agree on whether it is a number and on its value; a value too
// small for a double is 0 for the reader (strtod may give a signed zero or a denormal there).
void compare_with_strtod(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos)
        return;
    const auto ours = parse_decimal_number(text);
    errno = 0;
    char* end = nullptr;
    const double theirs = std::strtod(text.c_str(), &end);
    const bool range_error = errno == ERANGE;
    const bool theirs_whole = end == text.c_str() + text.size();
    require(ours.has_value() == theirs_whole, "strtod reads the same texts", text);
    if (!ours)
        return;
    if (range_error && std::fabs(theirs) < 1) {
        require(same_double(*ours, 0.0) || *ours == theirs, "too small reads as 0", text);
    } else {
        require(same_double(*ours, theirs), "strtod reads the same value", text);
    }
}

void check_fixed_point(double value, int decimals) {
    const std::string text = fixed_point(value, decimals);
    require(text.size() >= 15, "a fixed-point text fills 15 characters", text);
    require(trim(text) == fixed_point_trimmed(value, decimals), "the trimmed form", text);
    if (std::isfinite(value) && std::fabs(value) < 1e15) {
        const std::string trimmed = fixed_point_trimmed(value, decimals);
        const std::size_t point = trimmed.find('.');
        require(decimals > 0 ? point != std::string::npos &&
                                   trimmed.size() - point - 1 == static_cast<std::size_t>(decimals)
                             : point == std::string::npos,
                "the decimals asked for", trimmed);
        require(trimmed.find_first_not_of("-0123456789.") == std::string::npos,
                "only digits, sign and point", trimmed);
        require(trimmed.find_first_not_of("-0.") != std::string::npos || trimmed[0] != '-',
                "zero has no sign", trimmed);
    }
}

// No element writer lets a control that XML 1.0 forbids through (every byte below 0x20 but tab,
// LF and CR is one); the cleaned text is trimmed, a control inside it written "?".
void check_element_writers(const std::string& utf8) {
    const auto xml_safe = [](std::string_view bytes) {
        for (const char b : bytes) {
            if (static_cast<unsigned char>(b) < 0x20 && b != '\t' && b != '\n' && b != '\r')
                return false;
        }
        return true;
    };
    const std::u16string utf16 = utf8_to_utf16(utf8);
    ByteBuffer plain, escaped, cleaned, escaped16;
    append_element_text(plain, utf8);
    append_xml_text(escaped, utf8);
    append_xml_text(escaped16, utf16);
    append_cleaned_text(cleaned, utf16);
    require(xml_safe(plain.view()), "element text is XML-safe", utf8);
    require(xml_safe(escaped.view()), "escaped text is XML-safe", utf8);
    require(escaped.view() == escaped16.view(), "UTF-8 and UTF-16 escape alike", utf8);
    require(xml_safe(cleaned.view()), "cleaned text is XML-safe", utf8);
    require(plain.size() == utf8_to_cp1252(utf8).size(), "one byte per character", utf8);
    const std::string_view c = cleaned.view();
    require(c.empty() || (static_cast<unsigned char>(c.front()) > 32 &&
                          static_cast<unsigned char>(c.back()) > 32),
            "cleaned text is trimmed", utf8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const int decimals = input.ConsumeIntegralInRange(0, 6);
    const int largo = input.ConsumeIntegralInRange(-1, 40);
    const std::string text = input.ConsumeRemainingBytesAsString();

    // The strict readers.
    compare_with_strtod(text);
    if (const auto whole = parse_whole_number(text)) {
        require(parse_decimal_number(text).has_value(), "a whole number is a decimal", text);
    }
    if (const auto decimal = parse_decimal_number(text)) {
        check_fixed_point(*decimal, decimals);
        // A rounded REAL's text: finite unless written as a word, the same value when finite.
        const auto rounded = parse_rounded_real(text);
        require(rounded.has_value(), "a rounded REAL reads where a decimal does", text);
        require(std::isfinite(*decimal)
                    ? same_double(*rounded, *decimal)
                    : std::isnan(*decimal) || std::isfinite(*rounded) ==
                                                  (text.find_first_of("iI") == std::string::npos),
                "a rounded REAL beyond the range is the largest double", text);
    }

    // The lenient readers never fail.
    const double real = lenient_real(text);
    check_fixed_point(real, decimals);
    (void)lenient_int(text);

    // Text forms.
    const std::string utf8 = sanitize_utf8(text);
    require(sanitize_utf8(utf8) == utf8, "sanitized text stays as it is", text);
    check_element_writers(utf8);
    require(utf16_to_utf8(utf8_to_utf16(utf8)) == utf8, "UTF-16 round trip", utf8);
    require(cp1252_to_utf8(utf8_to_cp1252(utf8)).size() >= utf8_to_cp1252(utf8).size(),
            "code page round trip keeps the characters", utf8);
    require(utf16_length(utf16_cut(utf8, 10)) <= 10, "a cut is as long as asked", utf8);
    const std::string cleaned = EscXml(utf8, largo);
    require(largo <= 0 || utf16_length(cleaned) <= static_cast<std::size_t>(largo) + 0,
            "EscXml cuts to the length asked", cleaned);
    require(cleaned.find_first_of("<>\r\n") == std::string::npos, "EscXml removes markup", cleaned);
    const std::string escaped = xml_text(utf8);
    require(escaped.find_first_of("<>") == std::string::npos, "xml_text escapes markup", escaped);
    require(trim(trim(text)) == trim(text), "trim is idempotent", text);
    // (Double quotes protect colons in the field splitting beneath; names never hold them.)
    require(
        text.find('"') != std::string::npos || NodeName_sin_NS(text).find(':') == std::string::npos,
        "a local name has no colon", text);
    require(pongo_ceros(text).size() == text.size(), "zero padding keeps the length", text);
    const std::int64_t n = static_cast<std::int64_t>(lenient_int(text));
    require(right_aligned(n, 9).size() >= 9, "right alignment fills the width", text);
    require(zero_padded(n, 9).find(' ') == std::string::npos, "zero padding has no blank", text);
    return 0;
}
