// A kept statement on a real driver (SQLite): prepared and bound once per connection, it runs
// again with each query's own values, whatever their length and however many rows come back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "db/odbc.hpp"
#include "tests/support/engines.hpp"
#include "tests/support/process.hpp"

namespace dossierxml {
namespace {

class KeptStatementTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string db = dir_.path() + "/names.db";
        // Names of 3 to 300 characters: past the room of a first binding and of a declared size.
        testing::run_shell(
            "sqlite3 -bail '" + db +
            "' \"create table names (id integer, name varchar(40), note text);"
            "insert into names values (1, 'ana', null), (2, 'bob', 'x'),"
            "(3, printf('%.50c', 'c'), 'long'), (4, printf('%.300c', 'd'), 'longer'),"
            "(5, 'Ñandú', 'ñ');\"");
        testing::write_data_sources(
            testing::in_process_odbc_dir(),
            {{"NAMES", "Driver=SQLite3\nDatabase=" + db + "\nNoCreat=1\n"}});
    }

    // The rows of the statement for `name` or `id`, as "id:name:note" each.
    static std::vector<std::string> rows(Query& query, const std::string& name, int id) {
        query.set_statement(
            {"select id, name, note from names where name = ? or id = ?", "order by id"});
        query.bind(name);
        query.bind_int(id);
        query.open();
        std::vector<std::string> found;
        for (; !query.eof(); query.next())
            found.push_back(std::to_string(query.int_field("id")) + ":" + query.text_field("name") +
                            ":" + query.text_field("note"));
        query.close();
        return found;
    }
    testing::TempDir dir_;
};

TEST_F(KeptStatementTest, RunsAgainWithEachQuerysValues) {
    Environment environment;
    Connection connection(environment);
    connection.connect("NAMES", "", "");
    const std::string c50(50, 'c'), d300(300, 'd');
    const struct {
        std::string name;
        int id;
        std::vector<std::string> expected;
    } cases[] = {
        {"ana", 2, {"1:ana:", "2:bob:x"}},
        {"bob", 0, {"2:bob:x"}},                     // a shorter value in the same room
        {c50, 1, {"1:ana:", "3:" + c50 + ":long"}},  // longer than the first room: bound anew
        {"zzz", 0, {}},                              // no row
        {d300, 5, {"4:" + d300 + ":longer", "5:Ñandú:ñ"}},  // longer than the declared size
        {"ana", 0, {"1:ana:"}},                             // short again in the grown room
        {"", 3, {"3:" + c50 + ":long"}},
    };
    for (int round = 0; round < 2; ++round) {
        // A new query each time, as each request makes its own: the statement is the kept one.
        for (const auto& c : cases) {
            Query query(connection);
            EXPECT_EQ(rows(query, c.name, c.id), c.expected) << c.name.size() << " " << c.id;
        }
    }
    // Two queries open on the same text at once each have a statement of their own.
    Query first(connection), second(connection);
    first.set_statement(
        {"select id, name, note from names where name = ? or id = ?", "order by id"});
    first.bind("bob");
    first.bind_int(0);
    first.open();
    EXPECT_EQ(rows(second, "ana", 5), (std::vector<std::string>{"1:ana:", "5:Ñandú:ñ"}));
    ASSERT_FALSE(first.eof());
    EXPECT_EQ(first.text_field("name"), "bob");
    first.next();
    EXPECT_TRUE(first.eof());
}

}  // namespace
}  // namespace dossierxml
