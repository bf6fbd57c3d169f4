/*
 * Runs the text conversions over literal examples and compares each result with a known value, or
 * with nullopt for texts that must be refused. The tests need no database and share no state.
 * Numbers beyond the double range and rounded reals are tested apart, because they differ in what
 * an oversized text becomes: an infinity, or the largest finite double.
 */
#include "db/field_conversion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "util/datetime.hpp"

namespace dossierxml {
namespace {

TEST(ParseWholeNumber, AcceptsOnlyWholeNumbers) {
    EXPECT_EQ(parse_whole_number("42"), 42);
    EXPECT_EQ(parse_whole_number(" -7 "), -7);
    EXPECT_EQ(parse_whole_number("+3"), 3);
    // Above the 32-bit maximum of 2147483647, so a conversion that goes through a narrower integer
    // fails here.
    EXPECT_EQ(parse_whole_number("99999999999"), 99999999999LL);
    // "12abc" and "1.5" start with digits, so a parser that stops at the first foreign character
    // would return 12 and 1. "+-40" catches one that drops the plus and then accepts the minus.
    for (const char* bad :
         {"", " ", "abc", "12abc", "1.5", "0x10", "1 2", "--1", "+-40", "-+40", "++4", "+ 4"}) {
        EXPECT_FALSE(parse_whole_number(bad).has_value()) << bad;
    }
}

TEST(ParseDecimalNumber, AcceptsWhatDatabasesPrint) {
    EXPECT_DOUBLE_EQ(*parse_decimal_number("12.5"), 12.5);
    EXPECT_DOUBLE_EQ(*parse_decimal_number("-2.5"), -2.5);
    EXPECT_DOUBLE_EQ(*parse_decimal_number("1.5e+20"), 1.5e20);
    EXPECT_DOUBLE_EQ(*parse_decimal_number(".5"), 0.5);
    EXPECT_DOUBLE_EQ(*parse_decimal_number(" 7 "), 7.0);
    EXPECT_EQ(*parse_decimal_number("Inf"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(*parse_decimal_number("-Infinity"), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(*parse_decimal_number("NaN")));
    EXPECT_EQ(*parse_decimal_number("1e400"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(*parse_decimal_number("1e-400"), 0.0);
    // "infinite" and "nan1" begin with accepted words: a word must match to its end.
    for (const char* bad : {"", "abc", "1,5", "12abc", "infinite", "nan1", "e5", "+-11.5e3",
                            "-+11.5", "--1", "++1", "+-Inf", "+"}) {
        EXPECT_FALSE(parse_decimal_number(bad).has_value()) << bad;
    }
}

TEST(ParseDecimalNumber, BeyondTheDoubleRange) {
    // With 400 zeros the digits alone leave the range: "1" and the zeros is 1e400; "0.", the zeros
    // and "1" is 1e-401. The case ending in "5e+10" is 5e-391, so a positive exponent does not
    // rule out underflow.
    const std::string zeros(400, '0');
    const struct {
        std::string text;
        double value;
    } cases[] = {
        {"0." + zeros + "1", 0.0},
        {"-0." + zeros + "1", 0.0},
        {"." + zeros + "5e+10", 0.0},
        {"-1e-400", 0.0},
        {"1" + zeros, std::numeric_limits<double>::infinity()},
        {"-1" + zeros + ".5", -std::numeric_limits<double>::infinity()},
        {"0.0001e400", std::numeric_limits<double>::infinity()},
        {"1e99999999999999999999999", std::numeric_limits<double>::infinity()},
        {"1e-99999999999999999999999", 0.0},
    };
    for (const auto& c : cases) {
        const auto value = parse_decimal_number(c.text);
        ASSERT_TRUE(value.has_value()) << c.text;
        EXPECT_EQ(*value, c.value) << c.text;
        // 0.0 and -0.0 compare equal, so the check above would let a negative zero pass.
        EXPECT_EQ(std::signbit(*value), std::signbit(c.value)) << c.text;  // never -0
    }
}

// SQLite's 15-digit text of a REAL: beyond the double range it is the rounding of a finite
// value, the largest double of its sign; a stored infinity comes as a word.
TEST(ParseRoundedReal, ReadsTheRoundingOfTheLargestDoubleAsIt) {
    // Rounded to 15 digits, 1.7976931348623157e308 becomes 1.79769313486232e308, which lies above
    // the largest finite double.
    const double largest = std::numeric_limits<double>::max();
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"1.79769313486232e+308", largest},
        {"-1.79769313486232e+308", -largest},
        {" 1.79769313486232E308 ", largest},
        {"1.7976931348623157e308", largest},
        {"4.94065645841247e-324", std::numeric_limits<double>::denorm_min()},
        {"1.23456789012346e+17", 1.23456789012346e+17},
        {"Inf", infinity},
        {"-Inf", -infinity},
        {"Infinity", infinity},
    };
    for (const auto& c : cases) {
        const auto value = parse_rounded_real(c.text);
        ASSERT_TRUE(value.has_value()) << c.text;
        EXPECT_EQ(*value, c.value) << c.text;
    }
    EXPECT_TRUE(std::isnan(*parse_rounded_real("NaN")));
    for (const char* bad : {"", "abc", "1,5", "12abc", "--1"})
        EXPECT_FALSE(parse_rounded_real(bad).has_value()) << bad;
}

TEST(ParseDatetimeText, ReadsDatesAndTimesStrictly) {
    EXPECT_DOUBLE_EQ(*parse_datetime_text("2019-03-15"), 43539.0);
    EXPECT_DOUBLE_EQ(*parse_datetime_text("2019-03-15 00:00:00"), 43539.0);
    EXPECT_DOUBLE_EQ(*parse_datetime_text("2019-03-15T12:00:00"), 43539.5);
    EXPECT_DOUBLE_EQ(*parse_datetime_text("2019-03-15 06:00:00.000"), 43539.25);
    // Day 0 is 1899-12-30, so 1900-01-01 is day 2 and 1900-01-09 is day 10.
    EXPECT_DOUBLE_EQ(*parse_datetime_text("1900-01-09 00:00:00"), 10.0);
    // A zone suffix of +00 is accepted and leaves the time as it is.
    EXPECT_DOUBLE_EQ(*parse_datetime_text("2019-03-15 06:00:00+00"), 43539.25);
    EXPECT_DOUBLE_EQ(*parse_datetime_text("18:00:00"), 0.75);
    // The zero date is how MariaDB and MySQL keep a missing date.
    EXPECT_DOUBLE_EQ(*parse_datetime_text("0000-00-00 00:00:00"), 0.0);
    EXPECT_DOUBLE_EQ(*parse_datetime_text("0000-00-00"), 0.0);
    // "2019-02-31" has the right shape but names no real day, and "0000-01-00" is only partly
    // zero, so it does not count as the zero date.
    for (const char* bad : {"", "abc", "2019-02-31", "2019-13-01", "15/03/2019", "20190315",
                            "2019-03-15 25:00:00", "2019-03-15x", "10:99:00", "0000-01-00"}) {
        EXPECT_FALSE(parse_datetime_text(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace dossierxml
