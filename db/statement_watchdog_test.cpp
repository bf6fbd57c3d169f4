// The statement time limit on a real driver (SQLite, whose limit only the watchdog's cancel can
// enforce on a statement that computes rather than waits), and the connection afterwards.
#include "db/statement_watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "db/odbc.hpp"
#include "tests/support/engines.hpp"
#include "tests/support/process.hpp"

namespace dossierxml {
namespace {

using Clock = std::chrono::steady_clock;

class StatementTimeLimitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::write_file(dir_.path() + "/empty.db", "");
        testing::write_data_sources(
            testing::in_process_odbc_dir(),
            {{"LOCAL", "Driver=SQLite3\nDatabase=" + dir_.path() + "/empty.db\n"}});
    }
    testing::TempDir dir_;
};

TEST_F(StatementTimeLimitTest, SlowStatementFailsAtTheLimitAndTheConnectionGoesOn) {
    Environment environment;
    Connection connection(environment);
    connection.connect("LOCAL", "", "", {std::chrono::seconds(2), std::chrono::seconds(1)});
    Query query(connection);
    for (int round = 0; round < 2; ++round) {  // the same watchdog serves again
        query.set_statement({"with recursive c(x) as (select 1 union all select x + 1 from c)",
                             "select count(*) from c"});
        const auto started = Clock::now();
        try {
            query.open();
            ADD_FAILURE() << "an endless statement came back";
        } catch (const QueryTimeoutError& e) {
            EXPECT_STREQ(e.what(), "[HYT00] The database did not answer within 1 second");
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        EXPECT_GE(seconds, 0.9);
        EXPECT_LT(seconds, 3.0);

        query.set_statement({"select 41 + 1 as answer"});
        query.open();
        EXPECT_EQ(query.int_field("answer"), 42);
    }
}

}  // namespace
}  // namespace dossierxml
