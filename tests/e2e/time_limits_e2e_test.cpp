// Database time limits and database faults, end to end: a table locked by another connection, a
// server that accepts and never answers, and a server that goes away in the middle of a long
// listing. Every case proves the whole answer (the error page or the connection-failure text,
// never a partial 200) and how long the request took, with the limits set to a few seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/tcp_relay.hpp"

namespace dossierxml::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kConnectLimit = 2;
constexpr int kQueryLimit = 3;

const std::string kTimeoutMessage =
    "[HYT00] The database did not answer within " + std::to_string(kQueryLimit) + " seconds";

struct TimedResult {
    ProcessResult result;
    double seconds = 0;
};

class TimeLimitsTest : public EngineTest {
  protected:
    void SetUp() override {
        write_file(
            dir_.path() + "/dossierxml.ini",
            "[DUA]\nUser=\nPassword=\n[Database]\nConnectTimeout=" + std::to_string(kConnectLimit) +
                "\nQueryTimeout=" + std::to_string(kQueryLimit) + "\n");
    }

    // Runs the program with the limits above and data sources "DUA" and "ADUANA" as given.
    TimedResult run(const std::string& path, const std::string& query, const std::string& dua,
                    const std::string& aduana) {
        const std::string odbc = dir_.path() + "/odbc" + std::to_string(++runs_);
        std::filesystem::create_directory(odbc);
        write_data_sources(odbc, {{"DUA", dua}, {"ADUANA", aduana}});
        const auto started = Clock::now();
        TimedResult timed;
        timed.result = run_cgi(world(), path, query, Sources::Normal,
                               {{"ODBCSYSINI", odbc}, {"WINDIR", dir_.path()}});
        timed.seconds = Seconds(Clock::now() - started).count();
        return timed;
    }
    TimedResult run(const std::string& path, const std::string& query) {
        return run(path, query, engine().dsn_entry("dxdua"), engine().dsn_entry("dxaduana"));
    }

    Engine& engine() { return *world().engine; }

    // A second connection holding a lock on the dossier table of the dossier database until
    // the returned process is stopped.
    BackgroundProcess hold_lock() {
        const std::string ready = dir_.path() + "/locked";
        std::filesystem::remove(ready);
        BackgroundProcess holder(
            {"/bin/sh", "-c", engine().hold_lock_command("dxdua", "d0000006", ready)},
            {{"PATH", "/usr/local/bin:/usr/bin:/bin"}}, dir_.path() + "/lock.log");
        const auto give_up = Clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(ready) && Clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!std::filesystem::exists(ready))
            ADD_FAILURE() << "the lock was not taken: " << read_file(dir_.path() + "/lock.log");
        return holder;
    }

    // The dossier database with a long listing, made once per engine.
    void make_big_database() {
        static std::set<std::string> made;
        if (made.insert(GetParam()).second) {
            engine().create_database(
                "dxbig",
                {engine().schema_file("dua"), source_dir() + "/tests/e2e/fixture_big_listing.sql"});
        }
    }

    TempDir dir_;
    int runs_ = 0;
};

TEST_P(TimeLimitsTest, StatementWaitingOnALockAnswersTheErrorPageWithinTheLimit) {
    BackgroundProcess holder = hold_lock();
    // SQLite's driver already waits on the locked file while connecting, up to the connect
    // limit; the other engines connect at once.
    const double bound = kQueryLimit + 2 + (GetParam() == "sqlite" ? kConnectLimit : 0);
    for (const auto& [path, query] :
         {std::pair<std::string, std::string>{"/listar", "DESDE=0"}, {"/Datos", "CODIGO=100"}}) {
        const TimedResult timed = run(path, query);
        EXPECT_EQ(timed.result.out, error_page(kTimeoutMessage, path)) << path;
        EXPECT_LT(timed.seconds, bound) << path;
        EXPECT_GE(timed.seconds, kQueryLimit - 0.5) << path;  // it did wait for the lock
    }
    holder.stop(SIGTERM, std::chrono::milliseconds(2000));
    // Once the lock is gone the same request is answered again.
    const std::string after = run("/listar", "DESDE=1000").result.out;
    EXPECT_EQ(after.rfind("Status: 200 OK\r\n", 0), 0u) << after;
}

TEST_P(TimeLimitsTest, ServerThatNeverAnswersFailsTheConnectionWithinTheConnectLimit) {
    TcpRelay silent(0);
    const std::string entry = engine().dsn_entry_on_port("dxdua", silent.port());
    if (entry.empty())
        GTEST_SKIP() << GetParam() << " has no network: opening its file cannot hang this way";
    // Both data sources point at it: only "DUA" may be tried, the answer being decided by then.
    const TimedResult timed = run("/listar", "DESDE=0", entry, entry);
    EXPECT_EQ(timed.result.out, cgi_answer_text("No conecto a Base de Datos DUA. "));
    EXPECT_LT(timed.seconds, kConnectLimit + 1);
    EXPECT_EQ(silent.accepted(), 1);
}

TEST_P(TimeLimitsTest, ServerGoneInTheMiddleOfALongListingNeverGivesAPartialAnswer) {
    if (engine().server_port() == 0)
        GTEST_SKIP() << GetParam() << " has no server that could go away";
    make_big_database();
    constexpr std::size_t kCut = 200 * 1024;  // well inside the listing's rows
    // Whole at execution (the drivers' default), and a few rows per fetch.
    for (const std::string& options : {std::string(), engine().streaming_dsn_options()}) {
        {
            TcpRelay relay(engine().server_port());
            const TimedResult whole = run(
                "/listar", "DESDE=0", engine().dsn_entry_on_port("dxbig", relay.port()) + options,
                engine().dsn_entry("dxaduana"));
            ASSERT_EQ(whole.result.out.rfind("Status: 200 OK\r\n", 0), 0u) << options;
            EXPECT_NE(whole.result.out.find("<Record Num=\"10000\">"), std::string::npos);
        }
        TcpRelay relay(engine().server_port(), kCut);
        const TimedResult cut =
            run("/listar", "DESDE=0", engine().dsn_entry_on_port("dxbig", relay.port()) + options,
                engine().dsn_entry("dxaduana"));
        EXPECT_EQ(relay.cut(), 1) << options;
        EXPECT_EQ(cut.result.out.rfind("Status: 500 Internal Server Error\r\n", 0), 0u)
            << options << "\n"
            << cut.result.out.substr(0, 400) << "\nexit " << cut.result.exit_code;
        EXPECT_NE(cut.result.out.find("<h1>Internal Application Error</h1>"), std::string::npos);
        EXPECT_EQ(cut.result.out.find("<Record"), std::string::npos);
        EXPECT_LT(cut.seconds, kQueryLimit + 2) << options;
    }
}

TEST_P(TimeLimitsTest, ServerThatStopsAnsweringInTheMiddleOfAListingAnswersTheTimeoutPage) {
    if (engine().server_port() == 0)
        GTEST_SKIP() << GetParam() << " has no server that could stop answering";
    make_big_database();
    TcpRelay relay(engine().server_port(), 200 * 1024, TcpRelay::AtCut::Freeze);
    const TimedResult timed =
        run("/listar", "DESDE=0", engine().dsn_entry_on_port("dxbig", relay.port()),
            engine().dsn_entry("dxaduana"));
    EXPECT_EQ(relay.cut(), 1);
    EXPECT_EQ(timed.result.out, error_page(kTimeoutMessage, "/listar"));
    EXPECT_LT(timed.seconds, kQueryLimit + 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, TimeLimitsTest, ::testing::ValuesIn(engine_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dossierxml::testing
