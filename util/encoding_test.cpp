/*
 * Checks the text conversions on bytes mostly written as hex escapes, both well-formed and broken.
 * The UTF-16 tests cover surrogate pairs, lone surrogates and reuse of the output string; the
 * Windows-1252 ones go through every byte value and through characters the page lacks. For
 * ill-formed input the number of replacements matters as much as their presence.
 */
#include "util/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dossierxml {
namespace {

struct TextCase {
    std::string input;
    std::string expected;
};

TEST(Utf16, CountsAndConvertsCodeUnits) {
    const std::string text = "a\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80";  // a ñ € 😀
    // Ten bytes make four characters and five units, the last character being a surrogate pair.
    EXPECT_EQ(utf16_length(text), 5u);
    EXPECT_EQ(utf8_to_utf16(text), u"a\u00F1\u20AC\U0001F600");
    EXPECT_EQ(utf16_to_utf8(u"a\u00F1\u20AC\U0001F600"), text);
    EXPECT_EQ(utf16_length(""), 0u);
}

TEST(Utf16, AssigningKeepsNothingOfTheTextBefore) {
    std::u16string out = u"a longer text that was there before";
    assign_utf8_as_utf16(out, "\xF4\x8F\xBF\xBD\xF4\x80\x81\x8A");  // U+10FFFD U+10004A
    EXPECT_EQ(out, u"\U0010FFFD\U0010004A");
    assign_utf8_as_utf16(out, "");
    EXPECT_EQ(out, u"");
    assign_utf8_as_utf16(out, "x\xF4\x8F");  // a character cut at its end
    EXPECT_EQ(out, u"x\uFFFD");
}

TEST(Utf16, InvalidInputBecomesReplacementCharacters) {
    // The literal is split because a hex escape takes every hex digit after it, and "b" is one.
    EXPECT_EQ(utf8_to_utf16("a\xFF"
                            "b"),
              u"a\uFFFDb");
    // The closing 0 ends the text when the array becomes a string view; the high surrogate is
    // followed by "b", so it forms no pair.
    const char16_t lone_high[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(utf16_to_utf8(lone_high),
              "a\xEF\xBF\xBD"
              "b");
    const char16_t lone_low[] = {0xDC00, 0};
    EXPECT_EQ(utf16_to_utf8(lone_low), "\xEF\xBF\xBD");
}

TEST(SanitizeUtf8, ReplacesEachInvalidSequence) {
    // In the last two rows the second byte is not allowed after its lead, so each byte is an error
    // of its own: two for C0 AF, three for ED A0 80.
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
    // Coming back unchanged shows that the converted text is well-formed UTF-8.
    EXPECT_EQ(sanitize_utf8(utf8), utf8);
    EXPECT_EQ(utf8_to_cp1252(utf8), all_bytes);
}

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
    // Bytes 80 and 8A belong to the euro sign and to U+0160, so the controls of those numbers have
    // no byte.
    EXPECT_EQ(utf8_to_cp1252("\xC2\x80\xC2\x8A"), "??");  // C1 controls the page maps
    EXPECT_EQ(utf8_to_cp1252("a\xFF\xC3"), "a??");        // invalid UTF-8
}

}  // namespace
}  // namespace dossierxml
