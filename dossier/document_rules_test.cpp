/*
 * Pins both value rules to exact results, including empty input, outer blanks and trailing
 * letters.
 */
#include "dossier/document_rules.hpp"

#include <gtest/gtest.h>

namespace dossierxml {
namespace {

TEST(JoinObservations, KeepsInnerBlanksAndTrimsTheEnds) {
    // The empty middle texts still leave their separators, so three blanks stand between A and B.
    EXPECT_EQ(join_observations("A", "", "", "B"), "A   B");
    EXPECT_EQ(join_observations("", "", "", ""), "");
    EXPECT_EQ(join_observations(" x", "y ", "", ""), "x y");
    EXPECT_EQ(join_observations("", "", "", "\tlast\r\n"), "last");
}

TEST(TariffPosition, DropsPointsAndReadsLeniently) {
    const struct {
        const char* text;
        std::int32_t expected;
    } cases[] = {{"84.71", 8471}, {"01.01", 101}, {"", 0},        {"8471.30.00", 84713000},
                 {"12ab", 12},    {"-5x", 5},     {" 0101", 101}, {"1234567890", 1234567890}};
    // The text is added to the message to tell which case failed.
    for (const auto& c : cases)
        EXPECT_EQ(tariff_position(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace dossierxml
