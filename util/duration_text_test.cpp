/*
 * Checks both overloads: rounding to the decimals asked, and the choice of decimals for whole
 * milliseconds.
 */
#include "util/duration_text.hpp"

#include <gtest/gtest.h>

namespace dossierxml {
namespace {

TEST(DurationText, SecondsWithTheDecimalsAsked) {
    EXPECT_EQ(seconds_text(1.234, 2), "1.23 s");
    // The double nearest 0.05 lies slightly above it, so it rounds up.
    EXPECT_EQ(seconds_text(0.05, 1), "0.1 s");
    EXPECT_EQ(seconds_text(12.0, 0), "12 s");
}

TEST(DurationText, AWholeDurationAsBrieflyAsItReadsExactly) {
    using std::chrono::milliseconds;
    // Covers each outcome from zero to three decimals.
    const std::pair<long, const char*> cases[] = {
        {10000, "10 s"}, {1500, "1.5 s"}, {250, "0.25 s"}, {1, "0.001 s"}, {0, "0 s"}};
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(seconds_text(milliseconds(ms)), text) << ms;
}

}  // namespace
}  // namespace dossierxml
