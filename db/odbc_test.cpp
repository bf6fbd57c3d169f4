// The query object's text parameters: a value holding a NUL never reaches a driver, which would
// compare it cut at the NUL.
#include "db/odbc.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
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

TEST(QueryBind, RefusesATextHoldingANulAndTakesAnyOther) {
    Environment environment;
    Connection connection(environment);
    Query query(connection);
    query.set_statement({"select 1 where ? = ?"});
    EXPECT_NO_THROW(query.bind("C1"));
    EXPECT_NO_THROW(query.bind(""));
    EXPECT_THROW(query.bind("C1\0x"s), std::invalid_argument);
}

}  // namespace
}  // namespace dossierxml
