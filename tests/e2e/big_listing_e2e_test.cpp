// Listings longer than the memory an answer may hold, end to end on every engine, as CGI runs and
// through the persistent mode: the part past [Answers] MemoryBytes goes to an unnamed temporary
// file and is sent from there. The answer must be the same bytes as one held in memory and as one
// built here from the fixture's regular rows, with a Content-Length equal to its body; nothing may
// be left in the temporary folder; a folder the program cannot write in answers the error page.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.hpp"

namespace dossierxml::testing {
namespace {

// The fixture's dossiers: codes 0 to 99,999, ten statements' worth of rows.
constexpr int kDossiers = 100000;

// The listing of the fixture's dossiers from `from` on, built from its rule.
std::string expected_listing(int from) {
    std::vector<std::string> lines{"<Root>"};
    int i = 0;
    for (int cod = from; cod < kDossiers; ++cod) {
        lines.push_back("<Record Num=\"" + std::to_string(++i) + "\">");
        lines.push_back("<Codigo>" + std::to_string(cod) + "</Codigo>");
        lines.push_back("<Carpeta>N-" + std::to_string(cod) + "</Carpeta>");
        lines.push_back("<Operacion>10</Operacion>");
        lines.push_back("<Cliente>Cliente con un nombre bastante largo</Cliente>");
        lines.push_back("</Record>");
    }
    lines.push_back("</Root>");
    return cgi_answer(lines);
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

class BigListingTest : public EngineTest {
  protected:
    void SetUp() override {
        static std::set<std::string> made;
        if (made.insert(GetParam()).second) {
            world().engine->create_database("dxhuge",
                                            {world().engine->schema_file("dua"),
                                             source_dir() + "/tests/e2e/fixture_huge_listing.sql"});
        }
        write_data_sources(odbc_.path(), {{"DUA", world().engine->dsn_entry("dxhuge")},
                                          {"ADUANA", world().engine->dsn_entry("dxaduana")}});
        // The same with the driver's options for reading a result in pieces, where it has any.
        write_data_sources(streaming_.path(), {{"DUA", world().engine->dsn_entry("dxhuge") +
                                                           world().engine->streaming_dsn_options()},
                                               {"ADUANA", world().engine->dsn_entry("dxaduana")}});
    }

    // The listing for `query`, with an answer held in memory up to `memory_bytes` and spilled
    // to `folder` past it.
    ProcessResult listing(const std::string& query, long memory_bytes, const std::string& folder,
                          bool streaming = false) {
        const std::string settings = dir_.path() + "/" + std::to_string(++runs_);
        std::filesystem::create_directory(settings);
        write_file(settings + "/dossierxml.ini",
                   "[DUA]\nUser=\nPassword=\n[Answers]\nMemoryBytes=" +
                       std::to_string(memory_bytes) + "\nTempFolder=" + folder + "\n");
        return run_cgi(
            world(), "/listar", query, Sources::Normal,
            {{"ODBCSYSINI", streaming ? streaming_.path() : odbc_.path()}, {"WINDIR", settings}});
    }

    TempDir odbc_;
    TempDir streaming_;
    TempDir dir_;
    TempDir spill_;
    int runs_ = 0;
};

// The same bytes whether the answer spills after 4 KiB, after 64 KiB or not at all, for listings
// that cross the statements' chunks, start inside one, or stay small.
TEST_P(BigListingTest, ASpilledListingIsTheSameBytesAsOneHeldInMemory) {
    for (const int from : {0, 19999, 99990}) {
        SCOPED_TRACE(from);
        const std::string query = "DESDE=" + std::to_string(from);
        const std::string expected = expected_listing(from);
        for (const long memory : {4096L, 65536L, 268435456L}) {
            const ProcessResult answer = listing(query, memory, spill_.path());
            EXPECT_EQ(answer.exit_code, 0) << memory;
            // Compared whole: the Content-Length in expected is its body's length.
            EXPECT_TRUE(answer.out == expected)
                << memory << ": " << answer.out.size() << " bytes, " << expected.size()
                << " expected; starts " << answer.out.substr(0, 200);
            EXPECT_TRUE(entries(spill_.path()).empty()) << memory;
        }
    }
}

// The driver's own options for reading a result in pieces (PostgreSQL's cursor, MariaDB's
// streamed result) change nothing in the answer.
TEST_P(BigListingTest, TheDriversStreamingOptionsGiveTheSameBytes) {
    if (world().engine->streaming_dsn_options().empty())
        GTEST_SKIP() << GetParam() << "'s driver has no such option";
    const ProcessResult answer = listing("DESDE=0", 65536, spill_.path(), true);
    EXPECT_TRUE(answer.out == expected_listing(0))
        << answer.out.size() << " bytes; starts " << answer.out.substr(0, 200);
    EXPECT_TRUE(entries(spill_.path()).empty());
}

TEST_P(BigListingTest, ATempFolderItCannotWriteInAnswersTheErrorPage) {
    const std::string file = dir_.path() + "/a-file";
    write_file(file, "");
    const struct {
        std::string folder;
        const char* why;
    } cases[] = {{dir_.path() + "/no-such-folder", "No such file or directory"},
                 {file, "Not a directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const ProcessResult answer = listing("DESDE=0", 65536, c.folder);
        EXPECT_EQ(answer.out, error_page("cannot make a temporary file for the answer in " +
                                             c.folder + ": " + c.why,
                                         "/listar"));
        // A listing that stays within its memory never needs the folder.
        EXPECT_EQ(listing("DESDE=99990", 65536, c.folder).out, expected_listing(99990));
    }
    EXPECT_EQ(entries(dir_.path()).size(), 1u + runs_);  // the file and the settings folders
}

INSTANTIATE_TEST_SUITE_P(Engines, BigListingTest, ::testing::ValuesIn(engine_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dossierxml::testing
