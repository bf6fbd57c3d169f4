// Kept web server connections end to end: a process holds several FastCGI connections and serves
// whichever has a request ready, so that a web server's idle kept connection (or one that sent
// half a record) never holds the only worker while another connection waits; past
// [FastCGI] MaxConnections the connection idle the longest is closed first; a pool started by hand
// runs at the hard limit of open files, and says when MaxConnections does not fit under it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/fastcgi_client.hpp"

namespace dossierxml::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kListing = "DESDE=0";
// Far past the bound on an answer below: a connection held until its idle timeout shows.
constexpr const char* kIdleTimeoutLine = "IdleTimeout=10\n";
constexpr auto kAtOnce = 3s;

class PoolKeptConnectionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DOSSIERXML_POOL_SUITE") == nullptr)
            GTEST_SKIP() << "runs in the pool suite";
    }

    EngineWorld& world() { return engine_world("sqlite"); }

    // The pool of `program` (the program itself, or a command that runs it in its own place).
    std::unique_ptr<FastcgiProcess> start(const std::string& fastcgi_lines, int workers,
                                          const std::string& program = DOSSIERXML_CGI_PATH) {
        write_file(settings_.path() + "/dossierxml.ini",
                   read_file(world().settings_dir + "/dossierxml.ini") + "\n[FastCGI]\n" +
                       kIdleTimeoutLine + fastcgi_lines);
        const std::map<std::string, std::string> environment = {
            {"ODBCSYSINI", world().odbc_dirs.at(Sources::Normal)}, {"WINDIR", settings_.path()}};
        auto process = std::make_unique<FastcgiProcess>(
            program, environment, std::vector<std::string>{"--workers", std::to_string(workers)});
        expected_ = process->request(request_params("/listar", kListing)).out;
        EXPECT_EQ(expected_.rfind("Status: 200 OK\r\n", 0), 0u) << expected_;
        return process;
    }

    // Another connection's request is answered whole well within the idle timeout.
    void expect_answered_at_once(FastcgiProcess& process, const std::string& while_what) {
        const ProcessResult other = process.request(request_params("/listar", kListing), kAtOnce);
        EXPECT_FALSE(other.timed_out) << while_what;
        EXPECT_EQ(other.exit_code, 0) << while_what;
        EXPECT_EQ(other.out, expected_) << while_what;
    }

    TempDir settings_;
    std::string expected_;
};

// The one worker holds a connection that waits for its next request (or its first, or the rest
// of a record): another connection is answered at once, and the held one still serves its next
// request afterwards.
TEST_F(PoolKeptConnectionsTest, AHeldConnectionNeverKeepsTheOnlyWorkerFromAnother) {
    auto process = start("", 1);
    const std::string half_record =
        fastcgi_request_bytes(request_params("/listar", kListing), true).substr(0, 13);
    const struct {
        const char* what;
        bool answered_first;  // one request answered on it before it goes idle
        std::string then_sent;
    } cases[] = {
        {"a kept connection idle after its answer", true, ""},
        {"a connection that sent nothing yet", false, ""},
        {"a kept connection that sent half a record of its next request", true, half_record},
    };
    for (const auto& c : cases) {
        KeptFastcgiConnection held(process->socket_path());
        if (c.answered_first) {
            const ProcessResult first = held.request(request_params("/listar", kListing), kAtOnce);
            EXPECT_EQ(first.out, expected_) << c.what;
        }
        held.send(c.then_sent);
        for (int i = 0; i < 3; ++i)
            expect_answered_at_once(*process, c.what);
        if (c.then_sent.empty()) {
            const ProcessResult next = held.request(request_params("/listar", kListing), kAtOnce);
            EXPECT_EQ(next.out, expected_) << c.what << ": its own next request";
        }
    }
}

// With room for two connections, a third closes the one idle the longest; the other held one
// keeps serving. A connection with part of a request is never the one closed.
TEST_F(PoolKeptConnectionsTest, PastMaxConnectionsTheOldestIdleIsClosedFirst) {
    auto process = start("MaxConnections=2\n", 1);
    KeptFastcgiConnection oldest(process->socket_path());
    EXPECT_EQ(oldest.request(request_params("/listar", kListing), kAtOnce).out, expected_);
    KeptFastcgiConnection newer(process->socket_path());
    EXPECT_EQ(newer.request(request_params("/listar", kListing), kAtOnce).out, expected_);
    // `oldest` is used again last but `newer` waits longest now.
    EXPECT_EQ(oldest.request(request_params("/listar", kListing), kAtOnce).out, expected_);

    KeptFastcgiConnection third(process->socket_path());
    EXPECT_EQ(third.request(request_params("/listar", kListing), kAtOnce).out, expected_);
    EXPECT_TRUE(newer.closed_within(kAtOnce));
    EXPECT_EQ(oldest.request(request_params("/listar", kListing), kAtOnce).out, expected_);
    EXPECT_EQ(third.request(request_params("/listar", kListing), kAtOnce).out, expected_);
}

// The limit of open files a process reads from its own /proc entry: its soft and hard values.
std::string open_files_of(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream words(line.substr(std::strlen("Max open files")));
            std::string soft, hard;
            words >> soft >> hard;
            return soft + ":" + hard;
        }
    }
    return "";
}

// Started by hand from a shell whose soft limit of open files is below its hard one, the pool
// runs at the hard one and its log says so; one whose MaxConnections does not fit under its
// limit says that, and what to change. (Started as a service manager starts it, with both limits
// alike, it says nothing: the other tests of the suite see a clean start write nothing.)
TEST_F(PoolKeptConnectionsTest, AHandStartRunsAtTheHardLimitOfOpenFilesAndSaysSo) {
    const struct {
        const char* limits;  // soft:hard, as the shell hands them over
        const char* fastcgi_lines;
        const char* runs_at;
        const char* said;
    } cases[] = {
        {"256:4096", "", "4096:4096",
         "open files: soft limit raised from 256 to the hard limit 4096: room for 4056 web server "
         "connections beside 2 workers ([FastCGI] MaxConnections is 1024)\n"},
        {"512:512", "MaxConnections=1024\n", "512:512",
         "open files: [FastCGI] MaxConnections 1024 does not fit under the limit of 512 open files "
         "(room for 472 web server connections beside 2 workers; it needs 1064): past that many "
         "connections accepting pauses until one closes; raise the hard limit (LimitNOFILE= of "
         "the service unit, ulimit -Hn) or lower [FastCGI] MaxConnections\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limits);
        TempDir shell;
        const std::string command = shell.path() + "/from-a-shell";
        write_file(command, std::string("#!/bin/sh\nexec /usr/bin/prlimit --nofile=") + c.limits +
                                " -- '" + DOSSIERXML_CGI_PATH + "' \"$@\"\n");
        ::chmod(command.c_str(), 0755);
        auto process = start(c.fastcgi_lines, 2, command);
        EXPECT_EQ(open_files_of(process->process().pid()), c.runs_at);
        const std::string log = process->log();
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
}

}  // namespace
}  // namespace dossierxml::testing
