/*
 * Checks the table list against the SQLite reference schema by parsing the CREATE TABLE statements
 * out of its two files and comparing sources, tables and columns in order. A column added, dropped
 * or moved on one side only makes it fail.
 */
#include "dossier/tables_read.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/support/engines.hpp"
#include "tests/support/process.hpp"

namespace dossierxml {
namespace {

// Tables and columns of a reference schema file, in file order.
std::vector<std::pair<std::string, std::vector<std::string>>> schema_tables(
    const std::string& file) {
    std::vector<std::pair<std::string, std::vector<std::string>>> tables;
    const std::string text = testing::read_file(file);
    // The body may hold no semicolon, so a match cannot run on into the next statement.
    const std::regex create(R"(CREATE TABLE (\w+) \(([^;]*)\);)");
    // Takes an indented name followed by a word starting with a capital, as in "  cod INTEGER". A
    // PRIMARY KEY line has the same shape, hence the check by name below.
    const std::regex column(R"(^\s+(\w+)\s+[A-Z])");
    for (std::sregex_iterator it(text.begin(), text.end(), create), end; it != end; ++it) {
        std::vector<std::string> columns;
        const std::string body = (*it)[2];
        std::istringstream lines(body);
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_search(line, m, column) && m[1] != "PRIMARY")
                columns.push_back(m[1]);
        }
        tables.emplace_back((*it)[1], columns);
    }
    return tables;
}

TEST(TablesRead, AreExactlyTheReferenceSchema) {
    std::vector<TableRead> expected;
    // DUA comes first because the list under test has that order.
    for (const auto& [source, file] : {std::pair{"DUA", "dua"}, std::pair{"ADUANA", "aduana"}}) {
        for (auto& [table, columns] :
             schema_tables(testing::source_dir() + "/schema/sqlite/" + file + ".sql")) {
            expected.push_back({source, table, columns});
        }
    }
    // Stops here on a size mismatch, since the loop would otherwise index past the end of a
    // shorter list.
    ASSERT_EQ(tables_read().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(tables_read()[i].data_source, expected[i].data_source) << expected[i].table;
        EXPECT_EQ(tables_read()[i].table, expected[i].table);
        EXPECT_EQ(tables_read()[i].columns, expected[i].columns) << expected[i].table;
    }
}

}  // namespace
}  // namespace dossierxml
