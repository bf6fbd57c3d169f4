// The persistent mode end to end: one long-lived FastCGI process of the real program, its
// requests compared byte for byte with CGI runs of the same requests. Nothing of one request may
// reach the next, stop signals end the process after the request in progress, and connections
// that break are opened again. Runs with the FastCGI variants of the suites.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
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

const StandinAnswer kClearedHistory = cleared_history();
const StandinAnswer kOneTaxStubs = one_tax_stub();

class PersistentTest : public EngineTest {
  protected:
    void SetUp() override {
        if (!fastcgi_mode())
            GTEST_SKIP() << "runs with the FastCGI variants of the suites";
        history_.set_answer(kHistoryPath, kClearedHistory);
        stubs_.set_answer(kStubsPath, kOneTaxStubs);
        write_file(settings_.path() + "/dossierxml.ini",
                   read_file(world().settings_dir + "/dossierxml.ini") +
                       "\n[Services]\nHistoryUrl=" + history_.base_url() +
                       "\nTaxStubUrl=" + stubs_.base_url() + "\nCAFile=" + test_certs().ca_cert +
                       // Every worker may wait on the stand-ins at once: the pool's limit on
                       // that has a test of its own.
                       "\nMaxWaiting=128\n");
    }

    std::map<std::string, std::string> environment(Sources sources = Sources::Normal) {
        return {{"ODBCSYSINI", world().odbc_dirs.at(sources)}, {"WINDIR", settings_.path()}};
    }

    // The same request as a CGI run with the same settings: the answer to match.
    std::string cgi(const std::string& path, const std::string& query) {
        auto env = environment();
        env.merge(request_params(path, query));
        return run_process({DOSSIERXML_CGI_PATH}, env).out;
    }

    std::size_t outside_calls() const {
        return history_.requests().size() + stubs_.requests().size();
    }

    StandinServer history_{test_certs().server_cert, test_certs().server_key};
    StandinServer stubs_;
    TempDir settings_;
};

TEST_P(PersistentTest, NothingOfOneRequestReachesTheNext) {
    FastcgiProcess server(DOSSIERXML_CGI_PATH, environment());
    const auto ask = [&](const std::string& path, const std::string& query) {
        return server.request(request_params(path, query)).out;
    };
    // A broker with credentials, first with a refused history call (status 401), then answered.
    history_.set_answer(kHistoryPath, StandinAnswer(401, "text/plain", "no"));
    const std::string refused = ask("/Datos", "CODIGO=200");
    EXPECT_NE(refused.find("<Status>401</Status>"), std::string::npos) << refused;
    EXPECT_EQ(refused, cgi("/Datos", "CODIGO=200"));
    history_.set_answer(kHistoryPath, kClearedHistory);
    const std::string cleared = ask("/Datos", "CODIGO=200");
    EXPECT_EQ(cleared, cgi("/Datos", "CODIGO=200"));
    for (const char* value : {"CANCELADO", "VERDE", "20190320", "11220.03"})
        EXPECT_NE(cleared.find(value), std::string::npos) << value;

    // Then a broker without credentials on the same process: no outside call, none of those values.
    const std::size_t calls = outside_calls();
    const std::string without = ask("/Datos", "CODIGO=100");
    EXPECT_EQ(outside_calls(), calls);
    EXPECT_EQ(without, cgi("/Datos", "CODIGO=100"));
    for (const char* value : {"CANCELADO", "VERDE", "20190320", "11220.03", "<Status>401"})
        EXPECT_EQ(without.find(value), std::string::npos) << value;

    EXPECT_EQ(ask("/listar", ""), cgi("/listar", ""));
    EXPECT_TRUE(server.process().running());
    EXPECT_EQ(server.log(), "") << "nothing is written outside a request";
}

TEST_P(PersistentTest, StopSignalsEndTheProcessWhileItWaits) {
    for (const int signal : {SIGTERM, SIGINT}) {
        FastcgiProcess server(DOSSIERXML_CGI_PATH, environment());
        EXPECT_EQ(server.request(request_params("/listar", "")).out, cgi("/listar", ""));
        EXPECT_TRUE(server.process().stop(signal, std::chrono::seconds(5))) << signal;
        EXPECT_EQ(server.process().exit_code(), 0) << signal;
        EXPECT_EQ(server.log(), "") << signal;
    }
}

TEST_P(PersistentTest, StopSignalLetsTheRequestInProgressFinish) {
    const std::string expected = cgi("/Datos", "CODIGO=200");
    StandinAnswer slow = kClearedHistory;
    slow.delay = std::chrono::milliseconds(1500);
    history_.set_answer(kHistoryPath, slow);
    FastcgiProcess server(DOSSIERXML_CGI_PATH, environment());
    const std::size_t calls = history_.requests().size();
    auto answer = std::async(
        std::launch::async, [&] { return server.request(request_params("/Datos", "CODIGO=200")); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (history_.requests().size() == calls && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(history_.requests().size(), calls) << "the request never called out";
    ::kill(server.process().pid(), SIGTERM);
    const ProcessResult result = answer.get();
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(server.process().stop(SIGTERM, std::chrono::seconds(5)) ||
                server.process().exit_code() == 0);
    EXPECT_EQ(server.process().exit_code(), 0);
}

TEST_P(PersistentTest, StatementPastTheQueryLimitAnswersTheErrorPageAndTheProcessGoesOn) {
    write_file(settings_.path() + "/dossierxml.ini",
               read_file(settings_.path() + "/dossierxml.ini") +
                   "\n[Database]\nConnectTimeout=2\nQueryTimeout=2\n");
    FastcgiProcess server(DOSSIERXML_CGI_PATH, environment());
    const std::string listing = cgi("/listar", "");
    EXPECT_EQ(server.request(request_params("/listar", "")).out, listing);

    // A second connection holds a lock on the dossier table: the listing waits for it.
    const std::string ready = settings_.path() + "/locked";
    BackgroundProcess holder(
        {"/bin/sh", "-c", world().engine->hold_lock_command("dxdua", "d0000006", ready)},
        {{"PATH", "/usr/local/bin:/usr/bin:/bin"}}, settings_.path() + "/lock.log");
    for (int i = 0; i < 400 && !std::filesystem::exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(ready)) << read_file(settings_.path() + "/lock.log");
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult waited = server.request(request_params("/listar", ""));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(waited.out,
              error_page("[HYT00] The database did not answer within 2 seconds", "/listar"));
    // SQLite's driver also waits on the locked file up to the connect limit.
    EXPECT_LT(seconds, 2 + 2.0 + (GetParam() == "sqlite" ? 2 : 0));

    holder.stop(SIGTERM, std::chrono::milliseconds(2000));
    EXPECT_EQ(server.request(request_params("/listar", "")).out, listing);
    EXPECT_TRUE(server.process().running());
}

// The world's PostgreSQL server stopped and started again by the test; started again whatever
// happens.
class PausedPostgres {
  public:
    PausedPostgres() { run("halt"); }
    ~PausedPostgres() { resume(); }
    PausedPostgres(const PausedPostgres&) = delete;
    PausedPostgres& operator=(const PausedPostgres&) = delete;
    void resume() {
        if (paused_)
            run("resume");
        paused_ = false;
    }

  private:
    static void run(const std::string& action) {
        run_shell("'" + source_dir() + "/tests/scripts/postgres.sh' " + action + " '" +
                  std::getenv("DOSSIERXML_PG_DIR") + "'");
    }
    bool paused_ = true;
};

TEST_P(PersistentTest, ConnectionsThatBreakAreOpenedAgain) {
    if (GetParam() != "postgresql")
        GTEST_SKIP() << "the server is stopped and started on PostgreSQL";
    const std::string listing = cgi("/listar", "");
    const std::string no_dua = cgi_answer_text("No conecto a Base de Datos DUA. ");
    const std::string failed_listing_head = "Status: 500 Internal Server Error\r\n";
    const auto limit = std::chrono::seconds(30);

    FastcgiProcess server(DOSSIERXML_CGI_PATH, environment());
    EXPECT_EQ(server.request(request_params("/listar", "")).out, listing);
    {
        PausedPostgres down;
        // The request that finds the connection broken fails; the next one tries to connect.
        const ProcessResult broken = server.request(request_params("/listar", ""), limit);
        EXPECT_FALSE(broken.timed_out);
        EXPECT_TRUE(broken.out == no_dua || broken.out.rfind(failed_listing_head, 0) == 0)
            << broken.out;
        EXPECT_EQ(server.request(request_params("/listar", ""), limit).out, no_dua);
        EXPECT_EQ(server.request(request_params("/Datos", "CODIGO=100"), limit).out, no_dua);
        down.resume();
        EXPECT_EQ(server.request(request_params("/listar", ""), limit).out, listing);
        EXPECT_EQ(server.request(request_params("/Datos", "CODIGO=100")).out,
                  cgi("/Datos", "CODIGO=100"));
    }
    {
        // A process started while the server is down connects once it is back.
        PausedPostgres down;
        FastcgiProcess late(DOSSIERXML_CGI_PATH, environment());
        EXPECT_EQ(late.request(request_params("/listar", ""), limit).out, no_dua);
        down.resume();
        EXPECT_EQ(late.request(request_params("/listar", ""), limit).out, listing);
    }
}

// The server stops while four workers are each in the middle of a request, waiting on the history
// service. The documents read the databases before their calls went out, so they complete; the
// next request of each worker finds both kept connections gone, and a CGI run would connect "DUA"
// first, and so must the retry: every answer is the DUA text, never "Aduana".
TEST_P(PersistentTest, ServerStoppedUnderConcurrentClientsAnswersTheDuaText) {
    if (GetParam() != "postgresql")
        GTEST_SKIP() << "the server is stopped and started on PostgreSQL";
    const std::string expected = cgi("/Datos", "CODIGO=200");
    const std::string no_dua = cgi_answer_text("No conecto a Base de Datos DUA. ");
    StandinAnswer slow = kClearedHistory;
    slow.delay = std::chrono::milliseconds(2000);
    history_.set_answer(kHistoryPath, slow);
    FastcgiProcess server(DOSSIERXML_CGI_PATH, environment(), {"--workers", "4"});
    constexpr int kClients = 4;
    const auto ask_all = [&](bool calling_out) {
        const std::size_t calls = history_.requests().size();
        std::vector<std::future<ProcessResult>> answers;
        for (int i = 0; i < kClients; ++i) {
            answers.push_back(std::async(std::launch::async, [&] {
                return server.request(request_params("/Datos", "CODIGO=200"),
                                      std::chrono::seconds(30));
            }));
        }
        if (!calling_out)
            return answers;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (history_.requests().size() < calls + kClients &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(history_.requests().size(), calls + kClients) << "not every worker called out";
        return answers;
    };
    // Every worker connects and keeps its connections.
    for (auto& answer : ask_all(true))
        EXPECT_EQ(answer.get().out, expected);

    std::vector<std::future<ProcessResult>> answers = ask_all(true);
    const auto started = std::chrono::steady_clock::now();
    PausedPostgres down;
    for (auto& answer : answers) {
        const ProcessResult result = answer.get();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.out, expected);
    }
    for (auto& answer : ask_all(false)) {
        const ProcessResult result = answer.get();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.out, no_dua);
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              2 + 10);
    EXPECT_EQ(server.request(request_params("/listar", "")).out, no_dua);
    down.resume();
    history_.set_answer(kHistoryPath, kClearedHistory);
    EXPECT_EQ(server.request(request_params("/Datos", "CODIGO=200")).out, expected);
}

INSTANTIATE_TEST_SUITE_P(Engines, PersistentTest, ::testing::ValuesIn(engine_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dossierxml::testing
