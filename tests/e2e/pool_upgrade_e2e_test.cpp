// A reload after the program file was replaced (an upgrade): the pool re-executes itself from the
// new file, keeping its process, its listening socket and every kept web server connection, and
// its new workers run the new program; a new file that cannot run is refused with the reason and
// the old program serves on, until a good file and a reload upgrade it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/pool_fixture.hpp"
#include "tests/support/fastcgi_client.hpp"
#include "tests/support/program_file.hpp"

namespace dossierxml::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kListing = "DESDE=0";

class PoolUpgradeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DOSSIERXML_POOL_SUITE") == nullptr)
            GTEST_SKIP() << "runs in the pool suite";
        program_ = programs_.path() + "/dossierxml.cgi";
        replace_file(program_, read_file(DOSSIERXML_CGI_PATH));
    }

    std::unique_ptr<FastcgiProcess> start(int workers) {
        EngineWorld& world = engine_world("sqlite");
        write_file(settings_.path() + "/dossierxml.ini",
                   read_file(world.settings_dir + "/dossierxml.ini") +
                       "\n[FastCGI]\nStatusPath=/status\nReadyPath=/ready\nGracefulStop=10\n");
        auto pool = std::make_unique<FastcgiProcess>(
            program_,
            std::map<std::string, std::string>{{"ODBCSYSINI", world.odbc_dirs.at(Sources::Normal)},
                                               {"WINDIR", settings_.path()}},
            std::vector<std::string>{"--workers", std::to_string(workers)});
        expected_ = pool->request(request_params("/listar", kListing)).out;
        EXPECT_EQ(expected_.rfind("Status: 200 OK\r\n", 0), 0u) << expected_;
        return pool;
    }

    // Seconds from now until the pool of `pid` runs the file at program_ (-1: not within 10 s).
    double seconds_to_new_program(pid_t pid) { return seconds_until_pool_runs(pid, program_, 10s); }

    TempDir programs_, settings_;
    std::string program_, expected_;
};

TEST_F(PoolUpgradeTest, AReloadAfterTheFileChangedRunsTheNewProgramKeepingEveryConnection) {
    auto pool = start(4);
    const pid_t pid = pool->process().pid();
    Load load;
    load.start_kept(pool->socket_path(), 8, request_params("/listar", kListing), expected_);
    load.wait_for(300);

    replace_file(program_, read_file(DOSSIERXML_CGI_PATH));
    const int at_reload = load.answered;
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    const double seconds = seconds_to_new_program(pid);
    load.wait_for(load.answered + 300);
    load.finish();

    EXPECT_GE(seconds, 0) << pool->log();
    EXPECT_LT(seconds, 3) << pool->log();
    EXPECT_EQ(load.wrong, 0) << load.first_wrong << "\n" << pool->log();
    EXPECT_GE(load.answered, at_reload + 300);
    EXPECT_TRUE(pool->process().running());
    const std::string log = pool->log();
    EXPECT_NE(log.find("program upgraded: generation 2 runs " + program_), std::string::npos)
        << log;
    EXPECT_NE(log.find("8 connections kept"), std::string::npos) << log;
    // The list of what was handed over is the supervisor's alone: no worker inherits it.
    for (const pid_t worker : children_of(pid)) {
        const std::string environment = read_file("/proc/" + std::to_string(worker) + "/environ");
        EXPECT_EQ(environment.find("DOSSIERXML_HANDOVER="), std::string::npos) << worker;
        EXPECT_NE(environment.find("WINDIR="), std::string::npos) << worker;
    }
    const std::string status = pool->request(request_params("/status", "")).out;
    EXPECT_NE(status.find("\nprogram: " + program_ + " "), std::string::npos) << status;
    EXPECT_NE(status.find("generation: 2\n"), std::string::npos) << status;
    std::cout << "upgrade under 8 kept connections: " << load.answered << " answers, " << load.wrong
              << " failed, new program everywhere after " << seconds << " s; log:\n"
              << log;
}

TEST_F(PoolUpgradeTest, AFileThatCannotRunIsRefusedAndALaterGoodOneUpgrades) {
    auto pool = start(2);
    const pid_t pid = pool->process().pid();
    const ino_t old_inode = running_inode(pid);
    struct Broken {
        const char* what;
        std::string content;
        const char* reason;
    };
    const Broken broken[] = {
        {"not a program", "these are not the bytes of a program\n", "Exec format error"},
        {"a program that fails", "#!/bin/sh\necho 'missing library' >&2\nexit 127\n",
         "exited with status 127: missing library"},
        {"a program that is not this one", "#!/bin/sh\necho 'other 1.0'\n",
         "printed no version line: other 1.0"},
    };
    for (const Broken& file : broken) {
        replace_file(program_, file.content);
        ASSERT_EQ(::kill(pid, SIGHUP), 0);
        const std::string refused =
            "upgrade refused: the new program " + program_ + " does not run (";
        const auto from = Clock::now();
        while (pool->log().find(file.reason) == std::string::npos && Clock::now() - from < 10s)
            std::this_thread::sleep_for(20ms);
        const std::string log = pool->log();
        EXPECT_NE(log.find(refused), std::string::npos) << file.what << "\n" << log;
        EXPECT_NE(log.find(file.reason), std::string::npos) << file.what << "\n" << log;
        // The old program serves on.
        EXPECT_EQ(pool->request(request_params("/listar", kListing)).out, expected_) << file.what;
        EXPECT_EQ(running_inode(pid), old_inode) << file.what;
    }
    replace_file(program_, read_file(DOSSIERXML_CGI_PATH));
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    const double seconds = seconds_to_new_program(pid);
    EXPECT_GE(seconds, 0) << pool->log();
    EXPECT_EQ(pool->request(request_params("/listar", kListing)).out, expected_);
    EXPECT_NE(pool->log().find("program upgraded: generation 5 runs " + program_),
              std::string::npos)
        << pool->log();
}

// The descriptors `pid` holds (its /proc/PID/fd entries).
std::size_t descriptors_of(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

// Each round opens a kept connection, makes the one of the round before close (its last request
// without FCGI_KEEP_CONN: the pool answers, sends its FIN and waits for the web server's close,
// which the client holds back) and upgrades: the closing connection, adopted at the upgrade
// before, is not handed over and must not cross the execve either.
TEST_F(PoolUpgradeTest, TenUpgradesWithConnectionsClosingAcrossThemLeaveNoDescriptorBehind) {
    auto pool = start(2);
    const pid_t pid = pool->process().pid();
    const auto params = request_params("/listar", kListing);
    const auto settled = [&](std::size_t wanted) {
        const auto from = Clock::now();
        while (descriptors_of(pid) != wanted && Clock::now() - from < 5s)
            std::this_thread::sleep_for(20ms);
        return descriptors_of(pid);
    };
    // The request of start() closes within the linger of its connection.
    std::this_thread::sleep_for(2500ms);
    const std::size_t before = descriptors_of(pid);
    std::unique_ptr<KeptFastcgiConnection> previous;
    for (int round = 1; round <= 10; ++round) {
        auto kept = std::make_unique<KeptFastcgiConnection>(pool->socket_path());
        ASSERT_EQ(kept->request(params).out, expected_) << "round " << round;
        if (previous) {
            previous->send(fastcgi_request_bytes(params, false));
            ASSERT_TRUE(previous->closed_within(5s)) << "round " << round;
        }
        replace_file(program_, read_file(DOSSIERXML_CGI_PATH));
        ASSERT_EQ(::kill(pid, SIGHUP), 0);
        ASSERT_GE(seconds_to_new_program(pid), 0) << "round " << round << "\n" << pool->log();
        previous = std::move(kept);
    }
    ASSERT_EQ(previous->request(params).out, expected_) << "the last one is still kept";
    previous.reset();
    const std::size_t after = settled(before);
    EXPECT_EQ(after, before) << pool->log();
    // Each image's readiness checker ended before its execve: two workers and one checker.
    const auto from = Clock::now();
    while (children_of(pid).size() != 3 && Clock::now() - from < 5s)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(children_of(pid).size(), 3u);
    std::string ready;
    for (const auto asked = Clock::now(); Clock::now() - asked < 3s;) {
        ready = pool->request(request_params("/ready", "")).out;
        if (ready.rfind("Status: 200 OK\r\n", 0) == 0)
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(ready.rfind("Status: 200 OK\r\n", 0), 0u) << ready;
    EXPECT_NE(pool->log().find("program upgraded: generation 11 runs " + program_),
              std::string::npos)
        << pool->log();
    std::cout << "ten upgrades with a connection closing across each: the supervisor held "
              << before << " descriptors before, " << after << " after\n";
}

}  // namespace
}  // namespace dossierxml::testing
