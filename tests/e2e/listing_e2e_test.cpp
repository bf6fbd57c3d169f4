// The dossier listing and the service host, end to end: the real program, real databases, real
// ODBC data sources; every answer compared byte for byte.
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/e2e_fixture.hpp"

namespace dossierxml::testing {
namespace {

// Each test sends a path and query through the real program on the engine named by GetParam() and
// compares the answer with one rebuilt from the constants below. Row constants hold the expected
// fields, listing() turns an ordered set of them into a complete response, and equality then
// covers headers, record numbers, order and escaping at once. Later tests swap the sources or
// point WINDIR at a temporary settings file, to pin down the error answers and what reaches
// standard error.
struct Row {
    int cod;
    std::string carpeta, operacion, cliente;  // as they appear in the answer
};

// Fields go into the expected body as they stand, so a value holding "&" or "<" must be written
// here already escaped. The negative code is there to show that a listing without DESDE starts at
// 0.
const Row kRowMinus3{-3, "L-3", "10", "Perez &amp; Cia"};
const Row kRow7{7, "L-7", "10", "Perez &amp; Cia"};
const Row kRow9{9, "L&amp;9", "4&lt;0", "Gomez Hnos"};
// Empty texts still give their elements, as in <Carpeta></Carpeta>; the record is not dropped.
const Row kRow12{12, "", "", ""};
const Row kRow100{100, "F-100", "10", "Perez &amp; Cia"};
const Row kRow101{101, "T-101", "80", "Gomez Hnos"};
const Row kRow102{102, "X-102", "40", "Nandu S.A."};
// This row and the next keep a leading zero and a trailing blank in the operation: the listing
// must show the text as it is, not trimmed or read as a number.
const Row kRow103{103, "B-103", "080", "Boundary"};
const Row kRow104{104, "B-104", "80 ", "Boundary"};
const Row kRow105{105, "E-105", "10", "Broken"};
const Row kRow200{200, "H-200", "10", "Historia"};
const Row kRow201{201, "H-201", "10", "Historia"};
const Row kRow202{202, "H-202", "10", "Historia"};
const Row kRow203{203, "H-203", "10", "Historia"};

// Num is the position in this answer, counted from 1, not the dossier's code: a listing of 7 and
// 100 numbers them 1 and 2. No rows gives just the empty Root pair.
std::string listing(const std::vector<Row>& rows) {
    std::vector<std::string> lines{"<Root>"};
    int i = 0;
    for (const auto& r : rows) {
        lines.push_back("<Record Num=\"" + std::to_string(++i) + "\">");
        lines.push_back("<Codigo>" + std::to_string(r.cod) + "</Codigo>");
        lines.push_back("<Carpeta>" + r.carpeta + "</Carpeta>");
        lines.push_back("<Operacion>" + r.operacion + "</Operacion>");
        lines.push_back("<Cliente>" + r.cliente + "</Cliente>");
        lines.push_back("</Record>");
    }
    lines.push_back("</Root>");
    return cgi_answer(lines);
}

// The dossiers of the outbound suite, last in code order.
const std::vector<Row> kFrom200{kRow200, kRow201, kRow202, kRow203};

// `rows` followed by the dossiers from 200 on.
std::vector<Row> then_from_200(std::vector<Row> rows) {
    // Nothing is sorted here, so callers pass rows with codes below 200 in ascending order;
    // otherwise the expected answer itself would be out of order.
    rows.insert(rows.end(), kFrom200.begin(), kFrom200.end());
    return rows;
}

// Built at start-up from kFrom200 and the rows, so it must stay below them: objects in one source
// file are initialised in the order they are defined.
const std::vector<Row> kFromZero =
    then_from_200({kRow7, kRow9, kRow12, kRow100, kRow101, kRow102, kRow103, kRow104, kRow105});

using ListingTest = EngineTest;

TEST_P(ListingTest, ListsFromTheGivenCodeInCodeOrder) {
    const std::vector<Row> from_100 =
        then_from_200({kRow100, kRow101, kRow102, kRow103, kRow104, kRow105});
    std::vector<Row> from_minus_5{kRowMinus3};
    from_minus_5.insert(from_minus_5.end(), kFromZero.begin(), kFromZero.end());
    // Skips the first two rows, 7 and 9. A new dossier with a code between 0 and 12 would shift
    // this offset.
    std::vector<Row> from_12(kFromZero.begin() + 2, kFromZero.end());
    // A missing or unreadable DESDE counts as 0, which leaves out dossier -3. A number followed by
    // letters is read up to the letters, so "12abc" starts at 12. "%2B101" is an encoded "+101"
    // and starts at 101. A start past the last code gives an empty Root, not an error.
    const struct {
        const char* query;
        std::vector<Row> rows;
    } cases[] = {
        {"", kFromZero},
        {"DESDE=0", kFromZero},
        {"DESDE=100", from_100},
        {"DESDE=-5", from_minus_5},
        {"DESDE=12abc", from_12},
        {"DESDE=-12abc", from_12},  // a reading stopped early drops the sign
        {"DESDE=abc", kFromZero},
        {"DESDE=", kFromZero},
        {"DESDE=5&DESDE=101", then_from_200({kRow7, kRow9, kRow12, kRow100, kRow101, kRow102,
                                             kRow103, kRow104, kRow105})},  // the first of two wins
        {"desde=101", then_from_200({kRow101, kRow102, kRow103, kRow104, kRow105})},
        {"DESDE=106", kFrom200},
        {"DESDE=300", {}},
        {"DESDE=%2B101", then_from_200({kRow101, kRow102, kRow103, kRow104, kRow105})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get("/listar", c.query).out, listing(c.rows)) << c.query;
    }
}

TEST_P(ListingTest, FiltersByClientIdentifierAsAPlainValue) {
    // ID combines with DESDE's default of 0: C1 also owns dossier -3, which shows up only once
    // DESDE=-10 is given. An empty ID means no filter. The quoted texts must give an empty listing
    // rather than an error page or extra rows.
    const struct {
        const char* query;
        std::vector<Row> rows;
    } cases[] = {
        {"ID=C1", {kRow7, kRow100}},
        {"ID=C1&DESDE=-10", {kRowMinus3, kRow7, kRow100}},
        {"ID=", kFromZero},
        {"ID=O%271", {kRow102}},                       // a quote inside the identifier
        {"ID=%27%20or%201%3D1%20--", {}},              // hostile text is just a value
        {"ID=x%27)%20or%20(%27a%27%3D%27a", {}},
        {"ID=NOBODY", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get("/listar", c.query).out, listing(c.rows)) << c.query;
    }
}

TEST_P(ListingTest, IdentifierHoldingANulMatchesNoClient) {
    // Cut at the NUL, "C1%00x" would be C1, whose dossiers are 7 and 100.
    const std::string nobody = get("/listar", "ID=NOBODY").out;
    // Fixes what an unknown client looks like before the cases rely on it. Note that "ID=%00" must
    // match nobody, while "ID=" lists everyone.
    ASSERT_EQ(nobody, listing({}));
    const struct {
        const char* query;
        std::vector<Row> rows;
    } cases[] = {
        {"ID=C1%00x", {}},
        {"ID=C1%00", {}},
        {"ID=%00x", {}},
        {"ID=%00", {}},
        {"ID=C1%00x&DESDE=-10", {}},
        {"ID=C1", {kRow7, kRow100}},
        {"ID=C1&ID=C1%00x", {kRow7, kRow100}},  // the first of two wins
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get("/listar", c.query).out, listing(c.rows)) << c.query;
    }
}

TEST_P(ListingTest, DispatchesOnlyTheListingPathInAnyCase) {
    for (const char* path : {"/listar", "/LISTAR", "/Listar"}) {
        EXPECT_EQ(get(path, "DESDE=104").out, listing(then_from_200({kRow104, kRow105}))) << path;
    }
    const std::string empty_document = cgi_answer({"<Root>", "</Root>"});
    // A near miss such as a trailing slash gets an empty document with status and headers, not an
    // error. "/Datos" is among them because no CODIGO is sent.
    for (const char* path : {"/listar/", "/listar2", "/", "", "/Datos", "/datos", "/other"}) {
        EXPECT_EQ(get(path, "DESDE=104").out, empty_document) << path;
    }
}

TEST_P(ListingTest, MalformedEscapeGivesTheErrorPage) {
    // Positions count from 1 within one name=value piece, not within the whole query. In
    // "DESDE=%zz" the percent sign is character 7; in the last case it is also 7, counted from the
    // "o" of "other", though it is character 15 of the query.
    const struct {
        const char* query;
        const char* message;
    } cases[] = {
        {"DESDE=%zz", "Invalid URL encoded character (%zz) at position 7"},
        {"ID=%4", "Error decoding URL style (%XX) encoded string at position 4"},
        {"ID=a%", "Error decoding URL style (%XX) encoded string at position 5"},
        // A bad piece that no handler asks for still fails the request.
        {"DESDE=1&other=%g1", "Invalid URL encoded character (%g1) at position 7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get("/listar", c.query).out, error_page(c.message, "/listar")) << c.query;
    }
}

TEST_P(ListingTest, ErrorPageEscapesTheEchoedPath) {
    // The path is not one the program serves, yet the bad escape still gives the error page, so
    // the echoed path can hold any markup characters.
    EXPECT_EQ(get("/<b>x&y</b>", "CODIGO=%zz").out,
              error_page("Invalid URL encoded character (%zz) at position 8",
                         "/&lt;b&gt;x&amp;y&lt;/b&gt;"));
}

TEST_P(ListingTest, ConnectionFailuresAnswerTheFixedTexts) {
    const std::string dua_down = cgi_answer_text("No conecto a Base de Datos DUA. ");
    const std::string aduana_down = cgi_answer_text("No conecto a Base de Datos Aduana. ");
    EXPECT_EQ(get("/listar", "", Sources::DuaDown).out, dua_down);
    EXPECT_EQ(get("/Datos", "CODIGO=100", Sources::DuaDown).out, dua_down);
    // With both sources down the DUA text wins, so only that one is reported.
    EXPECT_EQ(get("/listar", "", Sources::BothDown).out, dua_down);
    EXPECT_EQ(get("/listar", "", Sources::AduanaDown).out, aduana_down);
    EXPECT_EQ(get("/Datos", "CODIGO=100", Sources::AduanaDown).out, aduana_down);
    // The check comes before any query field is read.
    EXPECT_EQ(get("/listar", "DESDE=%zz", Sources::DuaDown).out, dua_down);
    // The trailing blank belongs to the fixed text and is counted: 31 visible-text characters plus
    // the blank make 32.
    EXPECT_NE(dua_down.find("Content-Length: 32\r\n"), std::string::npos);
    EXPECT_NE(aduana_down.find("Content-Length: 35\r\n"), std::string::npos);
}

TEST_P(ListingTest, FailingQueryGivesTheErrorPageWithNoXml) {
    // Here the connection succeeds but the table is missing, so the failure comes from the query
    // itself and takes the error page instead of a fixed text.
    const ProcessResult result = get("/listar", "", Sources::EmptyDua);
    const std::string head =
        "Status: 500 Internal Server Error\r\nContent-Type: text/html\r\n";
    ASSERT_EQ(result.out.compare(0, head.size(), head), 0) << result.out;
    const std::string tail = "\r\n<p><hr width=\"100%\"><i>/listar</i></body></html>";
    // Must stop the test when it fails: the subtraction below is unsigned and would wrap round on
    // a shorter answer, making substr throw.
    ASSERT_GE(result.out.size(), tail.size());
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);
    EXPECT_NE(result.out.find("d0000006"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("<Root>"), std::string::npos);
    // The drivers word this error differently, so the full page is compared for SQLite alone; the
    // others are held to the head, the tail and the table's name.
    if (GetParam() == "sqlite") {
        EXPECT_EQ(result.out, error_page("[HY000] [SQLite]no such table: d0000006 (1)", "/listar"));
    }
}

TEST_P(ListingTest, WritesNothingToStandardErrorAndExitsCleanly) {
    // A failing request is used on purpose: the error belongs in the answer, and the process still
    // ends with 0.
    const ProcessResult result = get("/listar", "DESDE=%zz");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
}

TEST_P(ListingTest, DiagnosticsAreOptInAndNeverShowThePassword) {
    TempDir settings;
    // Each call overwrites the same settings file, and WINDIR tells the program where to find it,
    // so no run inherits the previous run's settings.
    const auto run = [&](const std::string& ini, Sources sources, const std::string& query) {
        write_file(settings.path() + "/dossierxml.ini", ini);
        return run_cgi(world(), "/listar", query, sources, {{"WINDIR", settings.path()}});
    };
    const std::string with_password = "[DUA]\nUser=someone\nPassword=s3cret-pw\n";

    // Off by default: a failing connection and a failing request say nothing.
    EXPECT_EQ(run(with_password, Sources::DuaDown, "").err, "");
    EXPECT_EQ(run("", Sources::Normal, "DESDE=%zz").err, "");

    const std::string on = with_password + "[Log]\nErrors=1\n";
    const ProcessResult down = run(on, Sources::DuaDown, "");
    // Turning diagnostics on must not change what the client receives.
    EXPECT_EQ(down.out, cgi_answer_text("No conecto a Base de Datos DUA. "));
    const std::string stamp = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ dossierxml\[\d+\] )";
    EXPECT_TRUE(std::regex_search(
        down.err, std::regex(stamp + R"(/listar: connecting data source DUA failed: \[)")))
        << down.err;
    // Looks for the start of the password only, so a partly shown one fails too.
    EXPECT_EQ(down.err.find("s3cret"), std::string::npos) << down.err;
    if (GetParam() == "sqlite") {
        // SQLite's own message is "connect failed": the line names the file.
        EXPECT_NE(down.err.find("connect failed (data source DUA, database "), std::string::npos)
            << down.err;
    }

    // regex_match has to consume the whole of standard error, so this also proves that exactly one
    // line was written.
    const ProcessResult bad = run("[Log]\nErrors=1\n", Sources::Normal, "DESDE=%zz");
    EXPECT_TRUE(std::regex_match(
        bad.err, std::regex(stamp + R"(/listar\?DESDE=%zz: the request failed: Invalid URL )"
                                    R"(encoded character \(%zz\) at position 7\n)")))
        << bad.err;
}

TEST_P(ListingTest, DiagnosticsSwitchAcceptsTheUsualSpellings) {
    TempDir settings;
    const std::pair<const char*, bool> cases[] = {
        {"1", true},      {"true", true}, {"YES", true},  {"On", true}, {"0", false},
        {"false", false}, {"No", false},  {"OFF", false}, {"", false},  {"maybe", false},
    };
    for (const auto& [value, on] : cases) {
        write_file(settings.path() + "/dossierxml.ini", std::string("[Log]\nErrors=") + value);
        if (fastcgi_mode() && std::string(value) == "maybe") {
            // A persistent process does not start with a value that does not read.
            try {
                // run_cgi is expected to throw here, with the start-up message in the exception;
                // returning normally is the failure.
                run_cgi(world(), "/listar", "", Sources::Normal, {{"WINDIR", settings.path()}});
                ADD_FAILURE() << "started with Errors=maybe";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(
                              "[Log] Errors: \"maybe\" is neither on nor off; the service "
                              "does not start"),
                          std::string::npos)
                    << e.what();
            }
            // There is no request result to look at once the start has been refused.
            continue;
        }
        // The malformed query gives the program something to report; with a good request, silence
        // would not tell on from off.
        const ProcessResult result = run_cgi(world(), "/listar", "DESDE=%zz", Sources::Normal,
                                             {{"WINDIR", settings.path()}});
        EXPECT_EQ(result.err.empty(), !on) << value << ": " << result.err;
    }
}

TEST_P(ListingTest, DiagnosticLinesCutLongPathsAndQueries) {
    TempDir settings;
    write_file(settings.path() + "/dossierxml.ini", "[Log]\nErrors=1\n");
    // As long as one environment variable may be (128 KiB with its name).
    const std::string path = "/listar" + std::string(100 * 1024, 'p');
    // The bad escape makes the request fail whatever the path is, which is what triggers the line.
    // The lengths expected below are 7 + 102400 = 102407 for the path and 9 + 3000 = 3009 for the
    // query.
    const std::string query = "DESDE=%zz" + std::string(3000, 'q');
    const ProcessResult result =
        run_cgi(world(), path, query, Sources::Normal, {{"WINDIR", settings.path()}});
    // Two pieces of 1024 bytes plus the stamp, the cut marks and the message fit well under this
    // bound.
    EXPECT_LT(result.err.size(), 4096u) << result.err.size();
    EXPECT_NE(result.err.find(" " + path.substr(0, 1024) + "...[cut, 102407 bytes in all]?" +
                              query.substr(0, 1024) + "...[cut, 3009 bytes in all]: "),
              std::string::npos)
        << result.err.substr(0, 200);
}

TEST_P(ListingTest, UnreadableSettingsAreReportedEvenWithDiagnosticsOff) {
    TempDir settings;
    const std::string file = settings.path() + "/dossierxml.ini";
    write_file(file, "[Log]\nErrors=0\n");
    // The directory stays open so that another account can reach the file, while the file itself
    // refuses reading. Root ignores mode 000, hence the run through unprivileged_program below.
    run_shell("chmod 755 '" + settings.path() + "' && chmod 000 '" + file + "'");
    TempDir bin;
    const ProcessResult result =
        run_process(unprivileged_program(bin), {{"GATEWAY_INTERFACE", "CGI/1.1"},
                                                {"PATH_INFO", "/listar"},
                                                {"QUERY_STRING", "DESDE=5"},
                                                {"WINDIR", settings.path()}});
    EXPECT_EQ(result.out, cgi_answer_text("No conecto a Base de Datos DUA. "));
    // The file says Errors=0 but cannot be read, so this one line has to appear regardless. The
    // failed connection adds no line of its own, since Errors falls back to off.
    EXPECT_TRUE(std::regex_match(
        result.err,
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ dossierxml\[\d+\] /listar\?DESDE=5: cannot )"
                   R"(read the settings file )" +
                   file +
                   R"(: Permission denied; every setting takes its default \(let the web )"
                   R"(server's account read it\)\n)")))
        << result.err;
}

// Runs every test once per engine and uses the engine's name as the suffix, so names may hold only
// characters that GoogleTest accepts in a test name.
INSTANTIATE_TEST_SUITE_P(Engines, ListingTest, ::testing::ValuesIn(engine_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dossierxml::testing
