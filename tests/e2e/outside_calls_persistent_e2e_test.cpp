// The outside calls of a persistent process end to end: the connections it keeps to each service
// from one document to the next, and the pause it makes after repeated calls that got no answer.
// One long-lived FastCGI process of the real program per case, with stand-ins on 127.0.0.1 for
// the history service (HTTPS) and the stub service (plain HTTP). The calls do not depend on the
// database engine, so the suite runs on SQLite only, in the FastCGI variant of the suites.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/fastcgi_client.hpp"
#include "tests/support/standin_answers.hpp"
#include "tests/support/standin_server.hpp"
#include "tests/support/test_certs.hpp"

namespace dossierxml::testing {
namespace {

using test_support::StandinAnswer;
using test_support::StandinServer;
using test_support::test_certs;
using Clock = std::chrono::steady_clock;

// Kept connections and pauses belong to each process: one process, so that every document of a
// case goes through the same one.
const std::vector<std::string> kOneProcess{"--workers", "1"};
const std::vector<std::string> kTwoWorkers{"--workers", "2"};
using namespace std::chrono_literals;

const StandinAnswer kClearedHistory = cleared_history();
const StandinAnswer kOneTaxStubs = one_tax_stub();

class OutsideCallsPersistentTest : public EngineTest {
  protected:
    void SetUp() override {
        if (!fastcgi_mode() || GetParam() != "sqlite")
            GTEST_SKIP() << "runs with the FastCGI variant of the suites, on SQLite";
        history_.set_answer(kHistoryPath, kClearedHistory);
        stubs_.set_answer(kStubsPath, kOneTaxStubs);
    }

    // Writes the settings: the world's, the stand-ins' addresses and `services` lines.
    void write_settings(const std::string& services) {
        write_file(settings_.path() + "/dossierxml.ini",
                   read_file(world().settings_dir + "/dossierxml.ini") +
                       "\n[Services]\nHistoryUrl=" + history_.base_url() + "\nTaxStubUrl=" +
                       stubs_.base_url() + "\nCAFile=" + test_certs().ca_cert + "\n" + services);
    }

    std::map<std::string, std::string> environment() {
        return {{"ODBCSYSINI", world().odbc_dirs.at(Sources::Normal)},
                {"WINDIR", settings_.path()}};
    }

    // The document of dossier 200 as a CGI run answers it with the same settings.
    std::string cgi_document() {
        auto env = environment();
        env.merge(request_params("/Datos", "CODIGO=200"));
        return run_process({DOSSIERXML_CGI_PATH}, env).out;
    }

    StandinServer history_{test_certs().server_cert, test_certs().server_key};
    StandinServer stubs_;
    TempDir settings_;
};

TEST_P(OutsideCallsPersistentTest, KeepsOneConnectionPerService) {
    const struct {
        std::string setting;
        int documents;
        std::size_t connections;  // per service
    } cases[] = {
        {"", 100, 1},
        {"KeepAlive=30\n", 20, 1},
        {"KeepAlive=0\n", 5, 5},  // a new connection per call
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        write_settings(c.setting);
        const std::string expected = cgi_document();
        ASSERT_NE(expected.find("11220.03"), std::string::npos) << expected;
        history_.clear_requests();
        stubs_.clear_requests();
        FastcgiProcess server(DOSSIERXML_CGI_PATH, environment(), kOneProcess);
        for (int i = 0; i < c.documents; ++i) {
            ASSERT_EQ(server.request(request_params("/Datos", "CODIGO=200")).out, expected) << i;
        }
        EXPECT_EQ(history_.requests().size(), static_cast<std::size_t>(c.documents));
        EXPECT_EQ(stubs_.requests().size(), static_cast<std::size_t>(c.documents));
        EXPECT_EQ(history_.connections(), c.connections);
        EXPECT_EQ(stubs_.connections(), c.connections);
    }
}

TEST_P(OutsideCallsPersistentTest, ConnectionTheServiceClosedIsReplaced) {
    write_settings("");
    const std::string expected = cgi_document();
    history_.clear_requests();
    stubs_.clear_requests();
    FastcgiProcess server(DOSSIERXML_CGI_PATH, environment(), kOneProcess);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(server.request(request_params("/Datos", "CODIGO=200")).out, expected);
        EXPECT_EQ(server.request(request_params("/Datos", "CODIGO=200")).out, expected);
        EXPECT_EQ(history_.connections(), static_cast<std::size_t>(round));
        EXPECT_EQ(stubs_.connections(), static_cast<std::size_t>(round));
        // The stand-ins close a connection idle for a second; the process learns it only when
        // it next calls.
        std::this_thread::sleep_for(1500ms);
    }
    EXPECT_EQ(server.log(), "");
}

TEST_P(OutsideCallsPersistentTest, PausesCallsToAServiceThatDoesNotAnswer) {
    StandinAnswer silent = kClearedHistory;
    silent.delay = 60s;  // accepts and never answers; cut short when the stand-in stops
    const struct {
        bool history;  // which service is silent; the other answers
        std::string address;
    } cases[] = {{true, history_.base_url()}, {false, stubs_.base_url()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        history_.set_answer(kHistoryPath, kClearedHistory);
        stubs_.set_answer(kStubsPath, kOneTaxStubs);
        write_settings("Timeout=2\nPauseSeconds=3\n");
        const std::string answered = cgi_document();
        StandinServer& quiet = c.history ? history_ : stubs_;
        quiet.set_answer(c.history ? kHistoryPath : kStubsPath, silent);
        // Two workers, each answering some of the requests: the pause is the pool's, so the
        // fifth failing call pauses both, and its lines are the pool's own events (its standard
        // error), never a request's error stream.
        FastcgiProcess server(DOSSIERXML_CGI_PATH, environment(), kTwoWorkers);
        quiet.clear_requests();
        const auto count_in_log = [&](const std::string& line) {
            std::size_t count = 0;
            const std::string log = server.log();
            for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
                ++count;
            return count;
        };
        // As today: the history's timeout ends with the error page, the stub's leaves no taxes.
        const auto expect_failure_answer = [&](const ProcessResult& result) {
            if (c.history) {
                EXPECT_EQ(result.out.rfind("Status: 500 Internal Server Error\r\n", 0), 0u)
                    << result.out;
            } else {
                EXPECT_EQ(result.out.find("11220.03"), std::string::npos) << result.out;
                EXPECT_NE(result.out.find("<Impuestos>\r\n</Impuestos>"), std::string::npos)
                    << result.out;
            }
        };
        const auto timed_document = [&] {
            const auto start = Clock::now();
            const ProcessResult result = server.request(request_params("/Datos", "CODIGO=200"));
            expect_failure_answer(result);
            return std::pair{Clock::now() - start, result};
        };
        for (int i = 0; i < 5; ++i) {
            const auto [took, result] = timed_document();
            EXPECT_GE(took, 2s) << i;
            EXPECT_LT(took, 4s) << i;
            EXPECT_EQ(result.err.find("paused"), std::string::npos) << result.err;
            EXPECT_EQ(count_in_log(" paused for "), i < 4 ? 0u : 1u) << i << server.log();
        }
        EXPECT_EQ(count_in_log("]: calls to " + c.address +
                               " paused for 3 s after 5 calls in a row that failed to connect or "
                               "timed out; the last error: Timeout was reached"),
                  1u)
            << server.log();
        EXPECT_EQ(quiet.requests().size(), 5u);
        for (int i = 0; i < 3; ++i) {
            const auto [took, result] = timed_document();
            EXPECT_LT(took, 1s) << i;
        }
        EXPECT_EQ(quiet.requests().size(), 5u) << "no call while paused";

        // After the pause one call tries again; failing, it pauses at once.
        std::this_thread::sleep_for(3s);
        const auto [retried, again] = timed_document();
        EXPECT_GE(retried, 2s);
        EXPECT_EQ(quiet.requests().size(), 6u);
        EXPECT_EQ(again.err.find("paused"), std::string::npos) << again.err;
        EXPECT_EQ(count_in_log("]: calls to " + c.address + " paused for 3 s again"), 1u)
            << server.log();
        EXPECT_LT(timed_document().first, 1s);

        // A service that answers, whatever its status, ends the pause.
        quiet.set_answer(c.history ? kHistoryPath : kStubsPath,
                         c.history ? kClearedHistory : kOneTaxStubs);
        std::this_thread::sleep_for(3s);
        const ProcessResult back = server.request(request_params("/Datos", "CODIGO=200"));
        EXPECT_EQ(back.out, answered);
        EXPECT_EQ(back.err.find("resumed"), std::string::npos) << back.err;
        EXPECT_EQ(count_in_log("]: calls to " + c.address + " resumed"), 1u) << server.log();
        EXPECT_EQ(quiet.requests().size(), 7u);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, OutsideCallsPersistentTest, ::testing::ValuesIn(engine_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dossierxml::testing
