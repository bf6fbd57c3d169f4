/*
 * Pins down the exact results of the text helpers on strings: trimming, field cutting, XML
 * escaping, lenient number reading, fixed-point formatting and conversion between UTF-8, UTF-16
 * and code page 1252. Larger tests walk a table of inputs and expected results with non-fatal
 * checks, so one failing row does not hide the next. The tests pass no state to each other; the
 * one that switches the process-wide C locale restores it on leaving. Bytes outside ASCII are
 * written as hex escapes, and a literal is split where the next letter would otherwise be read as
 * another hex digit.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

namespace dossierxml {
namespace {

struct TextCase {
    std::string input;
    std::string expected;
};

TEST(Trim, RemovesControlCharactersAndBlanksAtBothEndsOnly) {
    const TextCase cases[] = {
        {"", ""},
        {"  x  ", "x"},
        {"\t\r\n x \x01", "x"},
        {" a \t b ", "a \t b"},
        {" \t\r\n", ""},
        {"\xC3\xB1 ", "\xC3\xB1"},  // bytes of multi-byte characters are never trimmed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.input), c.expected) << "input: [" << c.input << "]";
    }
}

// Blanks are replaced where they stand, so a sign stays behind its padding (" -5" gives "0-5") and
// a blank between digits counts too ("1 2" gives "102").
TEST(PongoCeros, ReplacesEveryBlankByZero) {
    const TextCase cases[] = {
        {"", ""}, {"  5", "005"}, {" -5", "0-5"}, {"1 2", "102"}, {"123", "123"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pongo_ceros(c.input), c.expected) << "input: [" << c.input << "]";
    }
}

// A lone quote is doubled and then wrapped, which makes four. Blanks at the ends are kept, so the
// result is not trimmed under either flag value.
TEST(StrQuoted, QuotesAndDoublesSingleQuotesWhateverTheFlags) {
    const TextCase cases[] = {
        {"O'Neil", "'O''Neil'"},
        {"", "''"},
        {"'", "''''"},
        {"  a b  ", "'  a b  '"},
    };
    for (const auto& c : cases) {
        for (bool flag : {true, false}) {
            EXPECT_EQ(StrQuoted(c.input, flag, flag), c.expected) << "input: [" << c.input << "]";
        }
    }
}

// Fields count from 1, and an index past the last gives an empty string. In a;"b;c";d the quoted
// semicolon does not separate and the quotes are dropped, so field 2 is b;c and field 3 is d. A
// bar ends a field just as the delimiter does: a|b;c has three fields.
TEST(SacoCampo, SplitsOnDelimiterOutsideQuotesAndOnEveryBar) {
    struct Case {
        std::string s;
        int i;
        // When true, the blanks around the field are cut: " b " comes back as "b".
        bool cortar;
        std::string expected;
    };
    const Case cases[] = {
        {"a;b;c", 2, false, "b"},
        {"a;b;c", 4, false, ""},
        {"a;\"b;c\";d", 2, false, "b;c"},
        {"a;\"b;c\";d", 3, false, "d"},
        {"a;\"b;c\";d", 4, false, ""},
        {"a;b;", 3, false, ""},
        {"a;b;", 4, false, ""},
        {"a|b;c", 2, false, "b"},
        {"a|b;c", 3, false, "c"},
        {"a;\"x|y\"", 3, false, "y"},  // a bar separates even inside quotes
        {"a; b ;c", 2, true, "b"},
        {"a; b ;c", 2, false, " b "},
        {"", 1, false, ""},
        {"abc", 1, false, "abc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(saco_campo(c.s, c.i, U';', U'\0', c.cortar), c.expected)
            << "s: [" << c.s << "] field " << c.i;
    }
}

// The delimiter is a code point, not a byte: U+00A7 takes two bytes in UTF-8, and both must be
// skipped for field 2 to be a clean "b".
TEST(SacoCampo, AcceptsANonAsciiDelimiter) {
    EXPECT_EQ(saco_campo("a\xC2\xA7"
                         "b\xC2\xA7"
                         "c",
                         2, U'\u00A7', U'\0', false),
              "b");
}

// Text without a colon comes back whole, while a:b:c gives only b: what follows the second colon
// is dropped.
TEST(NodeNameSinNs, KeepsTheTextBetweenTheFirstColonAndTheNext) {
    const TextCase cases[] = {
        {"ns:Monto", "Monto"}, {"Monto", "Monto"}, {"a:b:c", "b"}, {"ns:", ""}, {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NodeName_sin_NS(c.input), c.expected) << "input: [" << c.input << "]";
    }
}

// Angle brackets and line breaks are removed, and the listed accented letters lose their accent.
// The misread forms are UTF-8 bytes taken for single-byte text and encoded again: ñ is C3 B1,
// which then becomes the two characters Ã and ±. An ampersand is escaped even when it already
// starts an entity, so applying the function twice changes the text twice.
TEST(EscXml, AppliesTheReplacementsInOrderThenTrims) {
    const TextCase cases[] = {
        {"Tom & Jerry", "Tom &amp; Jerry"},
        {"a<b>c", "abc"},
        {"\xC3\x91"
         "and\xC3\xBA",
         "Nandu"},  // Ñandú
        {"Espa\xC3\x83\xC2\xB1"
         "a",
         "Espana"},                                                       // EspaÃ±a
        {"\xC3\x83\xC2\xB3\xC3\x83\xC2\xAD\xC3\x83\xE2\x80\x98", "oiN"},  // Ã³ Ã­ Ã‘
        {"\xC3\x83\xC2\x81rbol", "Arbol"},  // Ã + U+0081 (misread Á)
        {"\xC3\x81\xC3\x89\xC3\x8D\xC3\x93\xC3\x9A", "AEIOU"},
        {"\xC3\xA1\xC3\xA9\xC3\xAD\xC3\xB3\xC3\xBA\xC3\xB1", "aeioun"},
        {"l\xC3\xADnea1\r\nl\xC3\xADnea2\n", "linea1linea2"},
        {"  x  ", "x"},
        {"&amp;", "&amp;amp;"},
        {"\"it's\" \xC3\xBC\xC3\xA0", "\"it's\" \xC3\xBC\xC3\xA0"},  // quotes, ü and à stay
        {"a\tb", "a\tb"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // A length of 0 means no cut, as does the -1 tried in the next test.
        EXPECT_EQ(EscXml(c.input, 0), c.expected) << "input: [" << c.input << "]";
    }
}

TEST(EscXml, CutsToLargoUtf16UnitsBeforeTrimming) {
    EXPECT_EQ(EscXml("abcdef", 3), "abc");
    // The cut leaves "ab" and one blank, which the trim then removes, so the result can be shorter
    // than the limit.
    EXPECT_EQ(EscXml("ab   cd", 3), "ab");
    // Each euro sign is three bytes but one UTF-16 unit, so a limit of 2 keeps six bytes.
    EXPECT_EQ(EscXml("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 2),
              "\xE2\x82\xAC\xE2\x82\xAC");  // €€€
    EXPECT_EQ(EscXml("a&b", 3), "a&a");     // the cut counts the escaped text
    // A character outside the BMP takes two units and is left out when only one is left.
    EXPECT_EQ(EscXml("a\xF0\x9F\x98\x80", 2), "a");
    EXPECT_EQ(EscXml("a\xF0\x9F\x98\x80", 3), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(EscXml("abc", -1), "abc");
}

// Unlike EscXml, this keeps angle brackets as entities and leaves accented letters alone.
TEST(XmlText, EscapesOnlyAmpersandAndAngleBrackets) {
    EXPECT_EQ(xml_text("a & b <c> \"d\" 'e' \xC3\xB1"), "a &amp; b &lt;c&gt; \"d\" 'e' \xC3\xB1");
    EXPECT_EQ(xml_text(""), "");
}

// The sign comes before the hexadecimal prefix: "-$10" is -16. Eight hexadecimal digits fill all
// 32 bits, so "$FFFFFFFF" reads as -1. A prefix or sign with no digits gives 0.
TEST(LenientInt, ReadsSignedDecimalAndHexadecimalText) {
    struct Case {
        std::string text;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"42", 42},
        {"  -5", -5},
        {"+7", 7},
        {"$1F", 31},
        {"0x1f", 31},
        {"0X1F", 31},
        {"x1F", 31},
        {"X1f", 31},
        {"-$10", -16},
        {"007", 7},
        {"0", 0},
        {"", 0},
        {"x", 0},
        {"0x", 0},
        {"-", 0},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"$FFFFFFFF", -1},
        {"$7FFFFFFF", 2147483647},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lenient_int(c.text), c.expected) << "text: [" << c.text << "]";
    }
}

// The sign counts only when the whole text was read: "-12abc" gives 12. Leading blanks are skipped
// but a leading tab is not, so "\t42" stops at once with 0.
TEST(LenientInt, StopsAtTheFirstCharacterThatDoesNotFitAndDropsTheSign) {
    struct Case {
        std::string text;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"-12abc", 12}, {"7abc", 7}, {"-7abc", 7},  {"1.0", 1}, {"abc", 0},    {" 42 ", 42},
        {"\t42", 0},    {"$1G", 1},  {"0x1fz", 31}, {"--5", 0}, {"12 34", 12}, {"1,5", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lenient_int(c.text), c.expected) << "text: [" << c.text << "]";
    }
}

// "2147483648" is 214748364 followed by an 8, which is still taken and wraps to the minimum.
// "2147483650" starts with 214748365, already above a tenth of the maximum, so its last digit is
// left out. In hexadecimal the ninth digit is the one dropped.
TEST(LenientInt, StopsBeforeADigitThatWouldOverflowThirtyTwoBits) {
    struct Case {
        std::string text;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"2147483648", std::numeric_limits<std::int32_t>::min()},  // wraps
        {"99999999999", 999999999},                                // stops before the last two
        {"-99999999999", 999999999},                               // stopped: no sign
        {"2147483650", 214748365},
        {"$123456789", 0x12345678},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lenient_int(c.text), c.expected) << "text: [" << c.text << "]";
    }
}

TEST(LenientReal, ReadsPointDecimalsAndExponent) {
    struct Case {
        std::string text;
        double expected;
    };
    const Case cases[] = {
        {"1234.56", 1234.56}, {"-2.5", -2.5}, {"+2.5", 2.5},    {"1.5E3", 1500}, {"1.5e-3", 0.0015},
        {".5", 0.5},          {"5.", 5},      {"  12.5", 12.5}, {"", 0},         {"-", 0},
        {"1e-400", 0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(lenient_real(c.text), c.expected) << "text: [" << c.text << "]";
    }
    // Too large an exponent gives a signed infinity, whereas one too small, as in "1e-400" above,
    // gives 0.
    EXPECT_EQ(lenient_real("1e400"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(lenient_real("-1e400"), -std::numeric_limits<double>::infinity());
}

// On a stop, the point, the sign and the exponent mark are lost and the digits run together:
// "12.5x" gives 125, and "1.5E3x" gives 153 because the exponent digit joins in. A trailing blank
// also stops the reading, so " 2.5 " gives 25, unlike lenient_int with " 42 ".
TEST(LenientReal, WhenStoppedTakesEveryDigitReadAsOneWholeNumber) {
    struct Case {
        std::string text;
        double expected;
    };
    const Case cases[] = {
        {"1,5", 1},    {"12.5x", 125},  {"-7.25abc", 725}, {"abc", 0},    {"1.5E", 15},
        {"1.5E+", 15}, {"1.5E3x", 153}, {" 2.5 ", 25},     {"1.2.3", 12},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(lenient_real(c.text), c.expected) << "text: [" << c.text << "]";
    }
}

TEST(RightAligned, PadsWithBlanksAndNeverCuts) {
    EXPECT_EQ(right_aligned(5, 3), "  5");
    EXPECT_EQ(right_aligned(-5, 4), "  -5");
    EXPECT_EQ(right_aligned(123456, 3), "123456");
    EXPECT_EQ(right_aligned(7, 0), "7");
    EXPECT_EQ(zero_padded(5, 3), "005");
    // The zeros go in front of the sign, the same text pongo_ceros would make from the
    // blank-padded form.
    EXPECT_EQ(zero_padded(-5, 4), "00-5");
    EXPECT_EQ(zero_padded(123456, 3), "123456");
    EXPECT_EQ(zero_padded(0, 2), "00");
}

struct FixedCase {
    double value;
    int decimals;
    std::string expected;  // trimmed form
};

// The value is first taken to fifteen significant digits, which repairs halves that binary cannot
// hold: 1.005 is stored slightly below itself, yet becomes 1.01. The same step turns
// 123456789012345.6 into 123456789012346.00. A result that rounds to zero carries no minus sign.
const FixedCase kFixedCases[] = {
    {0.125, 2, "0.13"},
    {2.675, 2, "2.68"},
    {-0.125, 2, "-0.13"},
    {1.005, 2, "1.01"},
    {0.5, 0, "1"},
    {-0.5, 0, "-1"},
    {1234.5, 0, "1235"},
    {9.995, 2, "10.00"},
    {-0.001, 2, "0.00"},
    {-0.0, 2, "0.00"},
    {0, 3, "0.000"},
    {1234.5678, 3, "1234.568"},
    {0.1 + 0.2, 2, "0.30"},
    {12.5, 4, "12.5000"},
    {-42, 0, "-42"},
    {123456789012345.6, 2, "123456789012346.00"},
    {1e20, 2, "100000000000000000000.00"},
    {1.5e-10, 2, "0.00"},
    {5e-3, 2, "0.01"},
};

TEST(FixedPoint, RoundsHalfAwayFromZeroOnFifteenSignificantDigits) {
    for (const auto& c : kFixedCases) {
        EXPECT_EQ(fixed_point_trimmed(c.value, c.decimals), c.expected)
            << c.value << " with " << c.decimals;
    }
}

TEST(FixedPoint, RightAlignsInFifteenCharactersWithoutCutting) {
    EXPECT_EQ(fixed_point(12.5, 2), "          12.50");
    EXPECT_EQ(fixed_point(-3, 0), "             -3");
    // Twelve digits, the point and three decimals make sixteen characters, one over the width, and
    // all are kept.
    EXPECT_EQ(fixed_point(123456789012.5, 3), "123456789012.500");
}

TEST(FixedPoint, NonFiniteValuesGiveAWord) {
    EXPECT_EQ(fixed_point_trimmed(std::nan(""), 2), "NAN");
    EXPECT_EQ(fixed_point_trimmed(std::numeric_limits<double>::infinity(), 2), "INF");
    EXPECT_EQ(fixed_point_trimmed(-std::numeric_limits<double>::infinity(), 2), "-INF");
}

// Switches the C locale for the life of the object.
class ScopedLocale {
  public:
    // A null name only queries the locale. The answer is copied into a string at once, because the
    // next setlocale call may overwrite the buffer it points to.
    explicit ScopedLocale(const char* name) : saved_(std::setlocale(LC_ALL, nullptr)) {
        // setlocale returns null and leaves the locale as it was when the name is not installed.
        active_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~ScopedLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
    // A copy would restore the saved locale a second time, at the end of its own life.
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;
    bool active() const { return active_; }

  private:
    std::string saved_;
    bool active_ = false;
};

// German writes a decimal comma, so formatting or parsing that followed the C locale would give
// "1234,50" and read "1,5" as 1.5.
TEST(FixedPoint, NumbersIgnoreACommaLocale) {
    ScopedLocale german("de_DE.UTF-8");
    if (!german.active()) {
        GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
    }
    EXPECT_EQ(fixed_point_trimmed(1234.5, 2), "1234.50");
    EXPECT_EQ(lenient_real("1.5"), 1.5);
    EXPECT_EQ(lenient_real("1,5"), 1);
}

TEST(Utf16, CountsAndConvertsCodeUnits) {
    const std::string text = "a\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80";  // a ñ € 😀
    // One unit each for a, ñ and €, and a surrogate pair for the emoji: 5 units from 10 bytes.
    EXPECT_EQ(utf16_length(text), 5u);
    EXPECT_EQ(utf8_to_utf16(text), u"a\u00F1\u20AC\U0001F600");
    EXPECT_EQ(utf16_to_utf8(u"a\u00F1\u20AC\U0001F600"), text);
    EXPECT_EQ(utf16_length(""), 0u);
}

TEST(Utf16, InvalidInputBecomesReplacementCharacters) {
    EXPECT_EQ(utf8_to_utf16("a\xFF"
                            "b"),
              u"a\uFFFDb");
    const char16_t lone_high[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(utf16_to_utf8(lone_high),
              "a\xEF\xBF\xBD"
              "b");
    const char16_t lone_low[] = {0xDC00, 0};
    EXPECT_EQ(utf16_to_utf8(lone_low), "\xEF\xBF\xBD");
}

// The number of replacements matters. E2 82 is a valid start cut short and counts once, while in
// ED A0 80 the second byte cannot follow ED, so each of the three bytes counts alone.
TEST(SanitizeUtf8, ReplacesEachInvalidSequence) {
    const TextCase cases[] = {
        {"abc \xC3\xB1", "abc \xC3\xB1"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC3", "\xEF\xBF\xBD"},  // truncated at the end
        {"\xE2\x82"
         "x",
         "\xEF\xBF\xBD"
         "x"},                                     // truncated sequence is one error
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_utf8(c.input), c.expected);
    }
}

TEST(Cp1252, EveryByteSurvivesTheRoundTrip) {
    std::string all_bytes;
    for (int b = 0; b < 256; ++b) {
        all_bytes += static_cast<char>(b);
    }
    const std::string utf8 = cp1252_to_utf8(all_bytes);
    // Unchanged output shows that the converted text was already valid UTF-8.
    EXPECT_EQ(sanitize_utf8(utf8), utf8);
    EXPECT_EQ(utf8_to_cp1252(utf8), all_bytes);
}

// Each pair is checked in both directions, so a row must be a one-to-one mapping.
TEST(Cp1252, MapsTheSpecialCharactersOfTheCodePage) {
    struct Case {
        std::string utf8;
        std::string cp1252;
    };
    const Case cases[] = {
        {"\xE2\x82\xAC", "\x80"},  // €
        {"\xE2\x80\x9A", "\x82"},  // ‚
        {"\xC5\xA0", "\x8A"},      // Š
        {"\xE2\x80\x98", "\x91"},  // ‘
        {"\xE2\x84\xA2", "\x99"},  // ™
        {"\xC5\xB8", "\x9F"},      // Ÿ
        {"\xC2\x81", "\x81"},      // undefined positions keep their C1 control
        {"\xC2\x9D", "\x9D"},
        {"\xC3\xB1\xC3\x91", "\xF1\xD1"},  // ñ Ñ
        {"\xC2\xA0\xC3\xBF", "\xA0\xFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_to_cp1252(c.utf8), c.cp1252);
        EXPECT_EQ(cp1252_to_utf8(c.cp1252), c.utf8);
    }
}

TEST(Cp1252, CharactersTheCodePageLacksBecomeQuestionMarks) {
    EXPECT_EQ(utf8_to_cp1252("a\xE4\xB8\xAD"
                             "b"),
              "a?b");                                     // 中
    EXPECT_EQ(utf8_to_cp1252("\xF0\x9F\x98\x80"), "?");   // one ? per character
    // Byte 0x80 stands for € in this page, so U+0080 has no byte of its own, unlike U+0081 above.
    EXPECT_EQ(utf8_to_cp1252("\xC2\x80\xC2\x8A"), "??");  // C1 controls the page maps
    EXPECT_EQ(utf8_to_cp1252("a\xFF\xC3"), "a??");        // invalid UTF-8
}

}  // namespace
}  // namespace dossierxml
