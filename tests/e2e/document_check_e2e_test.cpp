// The check of one dossier's outside calls (--check --document CODE) end to end: the real
// program, real databases and the stand-in services, asked with the broker's real credentials.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/standin_answers.hpp"
#include "tests/support/standin_server.hpp"
#include "tests/support/test_certs.hpp"

namespace dossierxml::testing {
namespace {

using test_support::StandinAnswer;
using test_support::StandinServer;
using test_support::test_certs;

// Holds the three elements that the check names after "found" for the history service, so an
// answer with none of them makes the call fail despite its status 200.
const StandinAnswer kClearedHistory = xml_answer(
    "<DUA><PRDFRECTI>2019-03-20</PRDFRECTI><EST_DUA>CANCELADO</EST_DUA>"
    "<TIPO_AFORO>VERDE</TIPO_AFORO></DUA>");
// One stub numbered 1 with two empty tax elements, which the check must sum up as "stub 1, 2
// taxes".
const StandinAnswer kTwoTaxStubs = xml_answer(
    "<TalonesDua><Talones><Talon><Numero>1</Numero><Tributos><Tributo/><Tributo/></Tributos>"
    "</Talon></Talones></TalonesDua>");

// A start counts after a newline or at position 0 of the output, so text in the middle of a line
// does not match.
bool has_line_starting(const std::string& out, const std::string& start) {
    return out.find("\n" + start) != std::string::npos || out.rfind(start, 0) == 0;
}

// Runs the program against two local servers and a settings file of its own. GoogleTest builds a
// new object for each test, so answers changed or servers stopped in one test do not reach the
// next.
class DocumentCheckTest : public EngineTest {
  protected:
    DocumentCheckTest() {
        history_.set_answer(kHistoryPath, kClearedHistory);
        stubs_.set_answer(kStubsPath, kTwoTaxStubs);
    }

    ProcessResult check(const std::string& code) {
        // The servers' addresses are known only at run time, so the settings are written on each
        // call: the engine's shared file plus a [Services] section. The result goes to this test's
        // own directory, which leaves the shared file unchanged for other suites.
        write_file(settings_.path() + "/dossierxml.ini",
                   read_file(world().settings_dir + "/dossierxml.ini") +
                       "\n[Services]\nHistoryUrl=" + history_.base_url() + "\nTaxStubUrl=" +
                       stubs_.base_url() + "\nCAFile=" + test_certs().ca_cert + "\n");
        return run_process({DOSSIERXML_CGI_PATH, "--check", "--document", code},
                           {{"ODBCSYSINI", world().odbc_dirs.at(Sources::Normal)},
                            {"WINDIR", settings_.path()},
                            {"PATH", "/usr/bin:/bin"}});
    }

    // The lines expected at the start of lines of `result.out`, and its exit code.
    static void expect_lines(const ProcessResult& result, int exit_code,
                             const std::vector<std::string>& starts) {
        EXPECT_EQ(result.exit_code, exit_code) << result.out << result.err;
        for (const std::string& start : starts)
            EXPECT_TRUE(has_line_starting(result.out, start)) << start << " in\n" << result.out;
        // Holds for passing and failing runs alike: neither stream may show this text.
        EXPECT_EQ(result.out.find("pa:ss word"), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find("pa:ss word"), std::string::npos) << result.err;
    }

    // Serves with a certificate, which is why check() also writes CAFile; stubs_ is built without
    // one.
    StandinServer history_{test_certs().server_cert, test_certs().server_key};
    StandinServer stubs_;
    TempDir settings_;
};

TEST_P(DocumentCheckTest, MakesTheDocumentsCallsAndNamesWhatTheAnswersHold) {
    const std::string history_url = history_.base_url() + kHistoryPath + "?001,2019,000123";
    const std::string stubs_url = stubs_.base_url() + kStubsPath + "?dua=000123&ano=2019";
    // The expected starts end at "in " because what follows varies between runs. The three checks
    // are the dossier itself, the history call and the stub call.
    expect_lines(check("200"), 0,
                 {"ok    dossier 200: numbered in 2019, broker credentials set",
                  "ok    history: " + history_url + ": status 200 in ",
                  "ok    tax stubs: " + stubs_url + ": status 200 in ", "all 3 checks passed"});
    const std::string out = check("200").out;
    // The found parts come after the varying portion of the line, so they are searched for
    // anywhere in the output.
    EXPECT_NE(out.find("bytes; found PRDFRECTI, EST_DUA, TIPO_AFORO\n"), std::string::npos) << out;
    EXPECT_NE(out.find("bytes; found Talones, stub 1, 2 taxes\n"), std::string::npos) << out;
    // Asked as the document asks: with the broker's credentials.
    ASSERT_FALSE(history_.requests().empty());
    EXPECT_TRUE(history_.requests().back().has_header("Authorization"));
    EXPECT_EQ(stubs_.requests().back().header("User-Agent").rfind("BASIC ", 0), 0u);

    // Answers without any expected part, and a refusal of the credentials.
    history_.set_answer(kHistoryPath, xml_answer("<DUA><OTRO/></DUA>"));
    stubs_.set_answer(kStubsPath, StandinAnswer(401, "text/plain", "no"));
    // Exit code 2 covers both kinds of failure: a 200 answer without any expected part, and a 401.
    expect_lines(check("200"), 2,
                 {"FAIL  history: " + history_url + ": status 200 in ",
                  "FAIL  tax stubs: " + stubs_url + ": status 401 in "});
    const std::string failed = check("200").out;
    // The advice depends on the status: a 200 with nothing recognised points to the address, a 401
    // to the credentials.
    EXPECT_NE(failed.find("; found none of PRDFRECTI, EST_DUA, TIPO_AFORO. Fix: check that "
                          "[Services] HistoryUrl is the address"),
              std::string::npos)
        << failed;
    EXPECT_NE(failed.find("; found none of Talones, stub 1, its taxes. Fix: the service refused "
                          "the broker's credentials"),
              std::string::npos)
        << failed;
}

TEST_P(DocumentCheckTest, DossiersWithoutCallsOrAnswers) {
    // No numbering date: the stub call only, with an empty year.
    history_.clear_requests();
    // Without a numbering date the year stays empty, so the stub address ends in "ano=" and the
    // history service must get no request.
    expect_lines(check("202"), 0,
                 {"ok    dossier 202: not numbered",
                  "ok    tax stubs: " + stubs_.base_url() + kStubsPath + "?dua=000123&ano=: "});
    EXPECT_TRUE(history_.requests().empty());

    expect_lines(check("100"), 2, {"FAIL  dossier 100: its broker has no credentials"});
    expect_lines(check("999"), 2, {"FAIL  dossier 999: no such dossier"});

    // Nothing listens at the stub address.
    StandinServer closed;
    const std::string closed_url = closed.base_url();
    closed.stop();
    stubs_.stop();
    // Dossier 202 makes only the stub call, so the stopped stub server alone decides the exit
    // code.
    const ProcessResult unreachable = check("202");
    EXPECT_EQ(unreachable.exit_code, 2);
    EXPECT_TRUE(has_line_starting(unreachable.out, "FAIL  tax stubs: no answer: "))
        << unreachable.out;

    // A malformed code is reported on the error stream, whereas the well-formed but unknown 999
    // gets a FAIL line on standard output.
    const ProcessResult bad = check("12a");
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("'12a' is not a dossier code"), std::string::npos) << bad.err;
}

INSTANTIATE_TEST_SUITE_P(Engines, DocumentCheckTest, ::testing::ValuesIn(engine_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dossierxml::testing
