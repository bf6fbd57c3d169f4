/*
 * Pins the text functions down with tables of inputs and exact results, one loop per table, so a
 * new case is usually one more row. Failure messages in most loops put the input in brackets,
 * which makes blanks at its ends visible. Non-ASCII text is spelled as byte escapes, so the cases
 * do not depend on how the source file is encoded.
 */
#include "util/strings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dossierxml {
namespace {

struct TextCase {
    std::string input;
    std::string expected;
};

// The " a \t b " row keeps its inner tab and blanks, and the blank-only row must end as an empty
// text rather than run past it.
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

// The limit is on digits, not on the value: "065535" has six and fails with a maximum of 5,
// although "65535" passes. Leading zeros count too, so "000000042" uses all nine places.
TEST(DigitsValue, TakesOneToMaxAsciiDigitsAndNothingElse) {
    const struct {
        const char* text;
        std::size_t max;
        std::optional<long long> value;
    } cases[] = {
        {"0", 9, 0},           {"7", 9, 7},
        {"000000042", 9, 42},  {"999999999", 9, 999999999},
        {"1000000000", 9, {}}, {"", 9, {}},
        {"-1", 9, {}},         {"+1", 9, {}},
        {" 1", 9, {}},         {"1 ", 9, {}},
        {"1a", 9, {}},         {"\xD9\xA1", 9, {}},  // an Arabic-Indic digit is no ASCII one
        {"65535", 5, 65535},   {"065535", 5, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(digits_value(c.text, c.max), c.value) << "'" << c.text << "' " << c.max;
    // Called without a maximum, to hold the default of 9 in place.
    EXPECT_EQ(digits_value("123456789"), 123456789) << "9 digits by default";
    EXPECT_EQ(trimmed(" \t\r\x01"
                      "a b\v"),
              "a b");
}

// Only blanks change, so in " -5" the minus sign stays where it was and the result is "0-5".
TEST(PongoCeros, ReplacesEveryBlankByZero) {
    const TextCase cases[] = {
        {"", ""}, {"  5", "005"}, {" -5", "0-5"}, {"1 2", "102"}, {"123", "123"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pongo_ceros(c.input), c.expected) << "input: [" << c.input << "]";
    }
}

// A lone quote gives four: it is doubled to two, and the enclosing pair adds two more.
TEST(StrQuoted, QuotesAndDoublesSingleQuotesWhateverTheFlags) {
    const TextCase cases[] = {
        {"O'Neil", "'O''Neil'"},
        {"", "''"},
        {"'", "''''"},
        {"  a b  ", "'  a b  '"},
    };
    for (const auto& c : cases) {
        // Both flags take the same value in each round, so both set and both clear are tried.
        for (bool flag : {true, false}) {
            EXPECT_EQ(StrQuoted(c.input, flag, flag), c.expected) << "input: [" << c.input << "]";
        }
    }
}

TEST(SacoCampo, SplitsOnDelimiterOutsideQuotesAndOnEveryBar) {
    struct Case {
        std::string s;
        int i;
        bool cortar;
        std::string expected;
    };
    // In a;"b;c";d the quoted delimiter does not count, so d is field 3 and field 4 is missing.
    // For "a;b;" field 3 exists but is empty, and field 4 does not exist; both give an empty text,
    // so a caller cannot tell them apart.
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

// The delimiter takes two bytes in UTF-8 and must match as one character. The literal is split
// because "b" and "c" are hexadecimal digits and would otherwise be read as part of the escape
// before them.
TEST(SacoCampo, AcceptsANonAsciiDelimiter) {
    EXPECT_EQ(saco_campo("a\xC2\xA7"
                         "b\xC2\xA7"
                         "c",
                         2, U'\u00A7', U'\0', false),
              "b");
}

// "ns:" has a colon with nothing after it and gives an empty name, while a text without a colon is
// returned whole.
TEST(NodeNameSinNs, KeepsTheTextBetweenTheFirstColonAndTheNext) {
    const TextCase cases[] = {
        {"ns:Monto", "Monto"}, {"Monto", "Monto"}, {"a:b:c", "b"}, {"ns:", ""}, {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NodeName_sin_NS(c.input), c.expected) << "input: [" << c.input << "]";
    }
}

// The "&amp;" row shows that cleaning is not repeatable: an already escaped text has its "&"
// escaped again, so a text should be cleaned once.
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
        EXPECT_EQ(EscXml(c.input, 0), c.expected) << "input: [" << c.input << "]";
    }
}

TEST(EscXml, CutsToLargoUtf16UnitsBeforeTrimming) {
    EXPECT_EQ(EscXml("abcdef", 3), "abc");
    // The first three units are "ab" and a blank, which the trim then removes.
    EXPECT_EQ(EscXml("ab   cd", 3), "ab");
    // Each euro sign is three bytes but one UTF-16 unit, so a limit of 2 keeps six bytes.
    EXPECT_EQ(EscXml("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 2),
              "\xE2\x82\xAC\xE2\x82\xAC");  // €€€
    EXPECT_EQ(EscXml("a&b", 3), "a&a");     // the cut counts the escaped text
    // A character outside the BMP takes two units and is left out when only one is left.
    EXPECT_EQ(EscXml("a\xF0\x9F\x98\x80", 2), "a");
    // One unit for "a" and two for the other character make exactly 3, so nothing is cut.
    EXPECT_EQ(EscXml("a\xF0\x9F\x98\x80", 3), "a\xF0\x9F\x98\x80");
    // A negative limit means no cut, just as 0 does.
    EXPECT_EQ(EscXml("abc", -1), "abc");
}

// Unlike EscXml, xml_text keeps the angle brackets as entities and leaves accents alone: "ñ" comes
// through with both its bytes.
TEST(XmlText, EscapesOnlyAmpersandAndAngleBrackets) {
    EXPECT_EQ(xml_text("a & b <c> \"d\" 'e' \xC3\xB1"), "a &amp; b &lt;c&gt; \"d\" 'e' \xC3\xB1");
    EXPECT_EQ(xml_text(""), "");
}

}  // namespace
}  // namespace dossierxml
