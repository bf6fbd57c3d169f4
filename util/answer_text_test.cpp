#include "util/answer_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "util/encoding.hpp"
#include "util/strings.hpp"

namespace dossierxml {
namespace {

// The type of `write` selects the UTF-16 overload where a writer has two. The result is copied
// into a string because the view points into `out`, which dies on return.
std::string written(void (*write)(ByteBuffer&, std::u16string_view), std::u16string_view text) {
    ByteBuffer out;
    out.append("x");  // the writers append: what was there stays
    write(out, text);
    return std::string(out.view().substr(1));
}

// Code-page bytes with the controls XML 1.0 forbids (the bytes below 0x20 but tab, LF and CR,
// which are those characters' bytes) marked "?".
std::string xml_safe(std::string bytes) {
    for (char& b : bytes) {
        if (static_cast<unsigned char>(b) < 0x20 && b != '\t' && b != '\n' && b != '\r')
            b = '?';
    }
    return bytes;
}

// The one-pass writers must give exactly the bytes of the string functions they replace (the
// element writers with the forbidden controls marked).
void expect_same_as_string_functions(const std::u16string& text) {
    const std::string utf8 = utf16_to_utf8(text);
    EXPECT_EQ(written(append_cp1252, text), utf8_to_cp1252(utf8));
    EXPECT_EQ(written(append_xml_text, text), xml_safe(utf8_to_cp1252(xml_text(utf8))));
    EXPECT_EQ(written(append_cleaned_text, text), xml_safe(utf8_to_cp1252(EscXml(utf8, 0))));
    ByteBuffer from_utf8;
    append_xml_text(from_utf8, utf8);
    EXPECT_EQ(from_utf8.view(), xml_safe(utf8_to_cp1252(xml_text(utf8))));
    ByteBuffer element;
    append_element_text(element, utf8);
    EXPECT_EQ(element.view(), xml_safe(utf8_to_cp1252(utf8)));
}

TEST(AnswerText, WritesTheBytesOfTheStringFunctions) {
    const std::u16string cases[] = {
        u"",
        u"Tom & Jerry <Montevideo>",
        u"  \t Compa\u00F1\u00EDa \u00C1\u00C9\u00CD\u00D3\u00DA \u00E1\u00E9\u00ED\u00F3\u00FA "
        u"\u00D1 \r\n",
        u"Espa\u00C3\u00B1a \u00C3\u00B3\u00C3\u00AD\u00C3\u2018 \u00C3\u0081rbol \u00C3",
        u"\u00C3<\u00B1 \u00C3\r\u00B1 \u00C3\u00C3\u00B1 \u00C3\u00D1 a<>b",  // pairs across
                                                                               // removals
        u"\u20AC\u201A\u0178 \u4E2D \U0001F600 \u0080\u0081\u008D x",          // code page edges
        u"&amp; \u00A0x\u00A0 \x01",
        std::u16string(u"\x01\x02 a\0"
                       u"b\x08\x0B\x0C\x0E\x1F\x7F\t\r\nc \x1F\x01",
                       19),                                              // XML forbids
        std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC00)},  // lone surrogates
        u"\n\n",
        u"<>",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(utf16_to_utf8(text));
        expect_same_as_string_functions(text);
    }
}

// Written by hand: a control XML forbids is "?" inside a text; the trim of the cleaned text still
// takes the controls at its ends away; tab, CR and LF stay where the writer keeps them.
TEST(AnswerText, ControlsXmlForbidsAreMarkedInElementText) {
    struct Case {
        std::u16string text;
        std::string xml, cleaned;
    };
    const Case cases[] = {
        {u"a\x01"
         u"b",
         "a?b", "a?b"},
        {u"\x01 a\x08\x0B\x0C\x0E\x1F b \x02", "? a????? b ?", "a????? b"},
        {std::u16string(u"x\0y", 3), "x?y", "x?y"},
        {u"t\tc\rl\n", "t\tc\rl\n", "t\tcl"},
        {u"\x7F\uFFFE\uFFFF", "\x7F??", "\x7F??"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        EXPECT_EQ(written(append_xml_text, c.text), c.xml);
        EXPECT_EQ(written(append_cleaned_text, c.text), c.cleaned);
        ByteBuffer element;
        append_element_text(element, utf16_to_utf8(c.text));
        EXPECT_EQ(element.view(), c.xml);
        // Error pages (not XML) keep the text as it is.
        EXPECT_EQ(written(append_cp1252, c.text), utf8_to_cp1252(utf16_to_utf8(c.text)));
    }
}

TEST(AnswerText, RandomTextsOfTheTrickyCharactersMatchToo) {
    const char16_t alphabet[] = {u'a',    u' ',    u'\t',   u'&',   u'<',   u'>',   u'\r',
                                 u'\n',   0x00C3,  0x00B1,  0x00B3, 0x00AD, 0x2018, 0x0081,
                                 0x00D1,  0x00F1,  0x00E9,  0x20AC, 0x4E2D, 0xD83D, 0xDE00,
                                 u'\x01', u'\x1F', u'\x0B', u'\0'};
    std::mt19937 random(12345);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
    std::uniform_int_distribution<std::size_t> length(0, 12);
    for (int round = 0; round < 5000; ++round) {
        std::u16string text;
        for (std::size_t n = length(random); n > 0; --n)
            text += alphabet[pick(random)];
        SCOPED_TRACE(round);
        expect_same_as_string_functions(text);
        if (::testing::Test::HasFailure())
            return;
    }
}

}  // namespace
}  // namespace dossierxml
