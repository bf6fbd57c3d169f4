// Faults of the persistent mode's FastCGI layer, end to end: the real program on its socket, sent
// what a broken or hostile web server could send. Each bad connection is closed within the idle
// timeout and a second, gets no answer (not even the start of one), and leaves the process
// serving the next request right; a thousand of them leave its memory as it was. Runs with the
// FastCGI variant of the SQLite suite: the protocol layer is the same whatever the engine.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/fastcgi_client.hpp"

namespace dossierxml::testing {
namespace {

using namespace std::string_literals;

constexpr int kIdleTimeout = 2;
constexpr std::size_t kMaxParams = 1 << 20;
// Enough dossiers from this code on for a short listing in the huge database.
constexpr const char* kShortListing = "DESDE=99990";

std::string begin_request() {
    return fastcgi_record(1, 1, "\0\1\0\0\0\0\0\0"s);
}

// The record types in what the program sent, in order ("6 6 3" ...).
std::string record_types(const std::string& bytes) {
    std::string types;
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
        const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        types += (types.empty() ? "" : " ") + std::to_string(h[1]);
        at += 8 + ((std::size_t{h[4]} << 8) | h[5]) + h[6];
    }
    return types;
}

// The resident memory of process `pid`, in KiB.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

struct Fault {
    const char* what;
    std::string bytes;
    bool hang_up;        // the client closes its writing side after sending
    bool read;           // the client reads what comes back
    std::string types;   // the records the program answers with before closing
    double at_least;     // seconds before the close
    const char* logged;  // what the process's diagnostics say of it
};

// The faults, each closed at once or at the idle timeout.
std::vector<Fault> faults() {
    const std::string huge_query(2 * kMaxParams, 'q');
    return {
        {"name and value lengths past INT_MAX",
         begin_request() + fastcgi_record(4, 1, fastcgi_long_length(0x7ffffffe) + "\x01"), false,
         true, "", 0, "announces 2147483646 + 1 bytes"},
        {"two halves of 2^31",
         begin_request() +
             fastcgi_record(4, 1, fastcgi_long_length(1u << 30) + fastcgi_long_length(1u << 30)),
         false, true, "", 0, "announces 1073741824 + 1073741824 bytes"},
        {"INT_MAX lengths in GET_VALUES",
         fastcgi_record(9, 0, fastcgi_long_length(0x7ffffffe) + "\x01"), false, true, "", 0,
         "runs past its record"},
        {"INT_MAX lengths in a management record of type 10, then nothing",
         fastcgi_record(10, 0, fastcgi_long_length(0x7ffffffe) + "\x01"), false, true, "11",
         kIdleTimeout - 0.2, nullptr},
        {"lengths past the record",
         begin_request() + fastcgi_record(4, 1, "\x09\x09PATH") + fastcgi_record(4, 1, "") +
             fastcgi_record(5, 1, ""),
         false, true, "", 0, "end inside a name-value pair"},
        {"a record longer than announced",
         begin_request() + fastcgi_record(4, 1, "\001\001AB") + "and more than it said" +
             fastcgi_record(4, 1, "") + fastcgi_record(5, 1, ""),
         false, true, "", 0, "a record of version"},
        {"2 MiB of parameters",
         fastcgi_request_bytes({{"PATH_INFO", "/listar"}, {"QUERY_STRING", huge_query}}), false,
         true, "", 0, "past the 1048576 bytes allowed"},
        {"half a header, then waiting", begin_request().substr(0, 4), false, true, "",
         kIdleTimeout - 0.2, "no whole FastCGI request within 2 s"},
    };
}

class FastcgiFaultsTest : public EngineTest {
  protected:
    void SetUp() override {
        if (!fastcgi_mode() || GetParam() != "sqlite")
            GTEST_SKIP() << "runs with the FastCGI variant of the SQLite suite";
        static bool made = false;
        if (!made) {
            world().engine->create_database("dxhuge",
                                            {world().engine->schema_file("dua"),
                                             source_dir() + "/tests/e2e/fixture_huge_listing.sql"});
            made = true;
        }
        write_data_sources(odbc_.path(), {{"DUA", world().engine->dsn_entry("dxhuge")},
                                          {"ADUANA", world().engine->dsn_entry("dxaduana")}});
        write_file(settings_.path() + "/dossierxml.ini",
                   "[DUA]\nUser=\nPassword=\n[FastCGI]\nIdleTimeout=" +
                       std::to_string(kIdleTimeout) + "\n[Log]\nErrors=1\n");
        short_listing_ = cgi(kShortListing);
        ASSERT_EQ(short_listing_.rfind("Status: 200 OK\r\n", 0), 0u) << short_listing_;
    }

    std::map<std::string, std::string> environment() const {
        return {{"ODBCSYSINI", odbc_.path()}, {"WINDIR", settings_.path()}};
    }

    // The listing as a CGI run with the same settings and data sources answers it.
    std::string cgi(const std::string& query) const {
        auto env = environment();
        env.merge(request_params("/listar", query));
        return run_process({DOSSIERXML_CGI_PATH}, env).out;
    }

    void expect_serves_the_next_request(FastcgiProcess& server, const std::string& after) {
        const ProcessResult next =
            server.request(request_params("/listar", kShortListing), std::chrono::seconds(20));
        EXPECT_EQ(next.out, short_listing_) << "after " << after;
        EXPECT_EQ(next.exit_code, 0) << "after " << after;
        EXPECT_TRUE(server.process().running()) << "after " << after;
    }

    TempDir odbc_;
    TempDir settings_;
    std::string short_listing_;
};

TEST_P(FastcgiFaultsTest, EachBadConnectionIsClosedAndTheNextRequestServed) {
    FastcgiProcess server(DOSSIERXML_CGI_PATH, environment());
    expect_serves_the_next_request(server, "the start");
    for (const Fault& fault : faults()) {
        const std::size_t logged_before = server.log().size();
        const RawExchange exchange =
            fastcgi_raw_exchange(server.socket_path(), fault.bytes, fault.hang_up, fault.read,
                                 std::chrono::seconds(kIdleTimeout + 5));
        EXPECT_TRUE(exchange.closed) << fault.what;
        EXPECT_LT(exchange.seconds, kIdleTimeout + 1) << fault.what;
        EXPECT_GE(exchange.seconds, fault.at_least) << fault.what;
        // No answer, not even its start: no standard output, no end of request.
        EXPECT_EQ(record_types(exchange.received), fault.types) << fault.what;
        if (fault.logged != nullptr) {
            EXPECT_NE(server.log().find(fault.logged, logged_before), std::string::npos)
                << fault.what << ": " << server.log().substr(logged_before);
        }
        expect_serves_the_next_request(server, fault.what);
    }
}

TEST_P(FastcgiFaultsTest, AWebServerThatStopsReadingALongAnswerIsLetGo) {
    FastcgiProcess server(DOSSIERXML_CGI_PATH, environment());
    // Read whole once, to know the answer and how long the program takes to make it.
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult whole = server.request(request_params("/listar", ""));
    const double making =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(whole.exit_code, 0);
    ASSERT_GT(whole.out.size(), std::size_t{15} << 20);
    ASSERT_EQ(whole.out, cgi(""));

    const std::size_t logged_before = server.log().size();
    const RawExchange exchange = fastcgi_raw_exchange(
        server.socket_path(), fastcgi_request_bytes(request_params("/listar", "")), false, false,
        std::chrono::seconds(kIdleTimeout + 10) + std::chrono::milliseconds(int(making * 1000)));
    EXPECT_TRUE(exchange.closed);
    EXPECT_GE(exchange.seconds, kIdleTimeout - 0.2);
    EXPECT_LT(exchange.seconds, making + kIdleTimeout + 1);
    EXPECT_NE(server.log().find("took nothing of an answer for 2 s", logged_before),
              std::string::npos)
        << server.log().substr(logged_before);
    expect_serves_the_next_request(server, "an answer never read");
}

TEST_P(FastcgiFaultsTest, AThousandBadConnectionsLeaveTheMemoryAsItWas) {
    FastcgiProcess server(DOSSIERXML_CGI_PATH, environment());
    // Every fault ends at once when the client hangs up after sending.
    std::vector<Fault> quick = faults();
    for (Fault& fault : quick)
        fault.hang_up = true;
    const auto round = [&](int connections) {
        for (int i = 0; i < connections; ++i) {
            const Fault& fault = quick[static_cast<std::size_t>(i) % quick.size()];
            const RawExchange exchange = fastcgi_raw_exchange(server.socket_path(), fault.bytes,
                                                              true, true, std::chrono::seconds(5));
            ASSERT_TRUE(exchange.closed) << fault.what;
            ASSERT_LT(exchange.seconds, 1.0) << fault.what;
        }
    };
    // The first of each kind sets up what stays (buffers, the database connections).
    round(static_cast<int>(quick.size()));
    expect_serves_the_next_request(server, "the first round");
    const long before = resident_kib(server.process().pid());
    round(1000);
    expect_serves_the_next_request(server, "a thousand bad connections");
    const long after = resident_kib(server.process().pid());
    ASSERT_GT(before, 0);
    EXPECT_LE(after, before + before / 10) << before << " KiB before, " << after << " after";
}

// A listing past its memory goes to an unnamed file in [Answers] TempFolder: a stop while it is
// made and sent lets it finish whole, a worker killed by RequestTimeout while the web server does
// not read ends the connection without the end of the request, and neither leaves a file.
TEST_P(FastcgiFaultsTest, AStopOrAKillInTheMiddleOfASpilledAnswerLeavesNoFile) {
    TempDir spill;
    // The stop's part must not depend on how fast a loaded machine writes the listing.
    const auto settings = [&](int request_timeout) {
        return "[DUA]\nUser=\nPassword=\n[Answers]\nMemoryBytes=65536\nTempFolder=" + spill.path() +
               "\n[FastCGI]\nIdleTimeout=5\nRequestTimeout=" + std::to_string(request_timeout) +
               "\n[Log]\nErrors=1\n";
    };
    write_file(settings_.path() + "/dossierxml.ini", settings(60));
    const std::string whole = cgi("");
    ASSERT_GT(whole.size(), std::size_t{15} << 20);
    {
        FastcgiProcess server(DOSSIERXML_CGI_PATH, environment());
        ProcessResult answer;
        std::thread client([&] {
            answer = server.request(request_params("/listar", ""), std::chrono::seconds(20));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(server.process().pid(), SIGTERM);
        client.join();
        EXPECT_EQ(answer.exit_code, 0);
        EXPECT_TRUE(answer.out == whole) << answer.out.size() << " bytes of " << whole.size();
        // The stop ends the process once the answer is written.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (server.process().running() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(server.process().running());
        EXPECT_TRUE(std::filesystem::is_empty(spill.path()));
    }
    write_file(settings_.path() + "/dossierxml.ini", settings(1));
    FastcgiProcess pool(DOSSIERXML_CGI_PATH, environment(), {"--workers", "2"});
    const RawExchange exchange = fastcgi_raw_exchange(
        pool.socket_path(), fastcgi_request_bytes(request_params("/listar", "")), false, false,
        std::chrono::seconds(10));
    EXPECT_TRUE(exchange.closed);
    EXPECT_LT(exchange.seconds, 4.5);  // the kill, not the idle timeout
    EXPECT_TRUE(std::filesystem::is_empty(spill.path()));
    const ProcessResult next =
        pool.request(request_params("/listar", ""), std::chrono::seconds(20));
    EXPECT_TRUE(next.out == whole) << next.out.size() << " bytes of " << whole.size();
    EXPECT_TRUE(std::filesystem::is_empty(spill.path()));
    // The supervisor writes the line once it has collected the killed worker.
    for (int i = 0; i < 100 && pool.log().find("request killed") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(pool.log().find("request killed by RequestTimeout (1 s)"), std::string::npos)
        << pool.log();
}

INSTANTIATE_TEST_SUITE_P(Engines, FastcgiFaultsTest, ::testing::ValuesIn(engine_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dossierxml::testing
