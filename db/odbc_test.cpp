// Which texts may be sent to a database for comparison: one holding a NUL never is, as a driver
// would compare it cut at the NUL. (No ODBC handle here: the driver manager keeps the location of
// its configuration from the first one a process makes, which the tests on a real driver set.)
#include "db/odbc.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dossierxml {
namespace {

using namespace std::string_literals;

TEST(CanEqualStoredText, IsFalseExactlyWhenTheTextHoldsANul) {
    const struct {
        std::string text;
        bool can_equal;
    } cases[] = {
        {"", true},     {"C1", true},      {"O'1", true},   {"Ñandú", true},
        {"\0"s, false}, {"C1\0x"s, false}, {"\0x"s, false}, {"C1\0"s, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(can_equal_stored_text(c.text), c.can_equal) << c.text.size();
    }
}

}  // namespace
}  // namespace dossierxml
