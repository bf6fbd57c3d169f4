/*
 * Fixes the padding, rounding and locale behaviour of the number texts by exact string comparison.
 * Rounding is tested on the trimmed form, so the table needs no blanks, and the 15-character
 * alignment has its own test. The last test switches the process locale and also covers
 * lenient_real.
 */
#include "util/number_format.hpp"
#include "util/lenient_number.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

namespace dossierxml {
namespace {

TEST(RightAligned, PadsWithBlanksAndNeverCuts) {
    EXPECT_EQ(right_aligned(5, 3), "  5");
    EXPECT_EQ(right_aligned(-5, 4), "  -5");
    EXPECT_EQ(right_aligned(123456, 3), "123456");
    EXPECT_EQ(right_aligned(7, 0), "7");
    EXPECT_EQ(zero_padded(5, 3), "005");
    EXPECT_EQ(zero_padded(-5, 4), "00-5");
    EXPECT_EQ(zero_padded(123456, 3), "123456");
    EXPECT_EQ(zero_padded(0, 2), "00");
}

struct FixedCase {
    double value;
    int decimals;
    std::string expected;  // trimmed form
};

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
    // The text has 16 characters, one more than the field, and is kept whole.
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
    // A null name only asks for the current locale. The answer is copied into a string because
    // later setlocale calls, such as the one in the body, may overwrite it.
    explicit ScopedLocale(const char* name) : saved_(std::setlocale(LC_ALL, nullptr)) {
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

TEST(FixedPoint, NumbersIgnoreACommaLocale) {
    ScopedLocale german("de_DE.UTF-8");
    // A failed setlocale leaves the locale as it was, and the checks would then pass without
    // testing a decimal comma.
    if (!german.active()) {
        GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
    }
    EXPECT_EQ(fixed_point_trimmed(1234.5, 2), "1234.50");
    EXPECT_EQ(lenient_real("1.5"), 1.5);
    // Even where the locale writes decimals with a comma, the comma stops the reading after the 1.
    EXPECT_EQ(lenient_real("1,5"), 1);
}

}  // namespace
}  // namespace dossierxml
