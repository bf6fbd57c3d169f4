/*
 * Pins down the two outcomes of the lenient readers: the signed value of a fully read text, and
 * the bare digits of one that stopped early. The integer cases also fix the exact digit at which
 * 32 bits count as full. Each table row is a text and its expected number, and a failure prints
 * the text in brackets so that blanks show.
 */
#include "util/lenient_number.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace dossierxml {
namespace {

TEST(LenientInt, ReadsSignedDecimalAndHexadecimalText) {
    struct Case {
        std::string text;
        std::int32_t expected;
    };
    // "x" and "0x" are a prefix without digits, fully read, and give 0. "$FFFFFFFF" fills all 32
    // bits, which read as a signed number are -1.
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

TEST(LenientInt, StopsAtTheFirstCharacterThatDoesNotFitAndDropsTheSign) {
    struct Case {
        std::string text;
        std::int32_t expected;
    };
    // The trailing blank of " 42 " already counts as a stop, so the same text with a minus would
    // lose its sign. In "--5" the second minus is not a digit, which leaves 0.
    const Case cases[] = {
        {"-12abc", 12}, {"7abc", 7}, {"-7abc", 7},  {"1.0", 1}, {"abc", 0},    {" 42 ", 42},
        {"\t42", 0},    {"$1G", 1},  {"0x1fz", 31}, {"--5", 0}, {"12 34", 12}, {"1,5", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lenient_int(c.text), c.expected) << "text: [" << c.text << "]";
    }
}

TEST(LenientInt, StopsBeforeADigitThatWouldOverflowThirtyTwoBits) {
    struct Case {
        std::string text;
        std::int32_t expected;
    };
    // "2147483648" passes because its first nine digits equal the limit 214748364; in "2147483650"
    // they are one above it, so the last digit is refused. In the hexadecimal case 0x12345678 is
    // already above 0x0FFFFFFF, and the 9 is left out.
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
    // Infinities are compared exactly, since EXPECT_DOUBLE_EQ also accepts the largest finite
    // doubles as close enough to infinity.
    EXPECT_EQ(lenient_real("1e400"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(lenient_real("-1e400"), -std::numeric_limits<double>::infinity());
}

TEST(LenientReal, WhenStoppedTakesEveryDigitReadAsOneWholeNumber) {
    struct Case {
        std::string text;
        double expected;
    };
    // The point is dropped and not applied: "12.5x" gives 125. In "1.2.3" the second point stops
    // the reading after the digits 1 and 2, while in "1,5" the comma stops it before the 5.
    const Case cases[] = {
        {"1,5", 1},    {"12.5x", 125},  {"-7.25abc", 725}, {"abc", 0},    {"1.5E", 15},
        {"1.5E+", 15}, {"1.5E3x", 153}, {" 2.5 ", 25},     {"1.2.3", 12},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(lenient_real(c.text), c.expected) << "text: [" << c.text << "]";
    }
}

}  // namespace
}  // namespace dossierxml
