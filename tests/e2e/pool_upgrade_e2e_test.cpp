// A reload after the program file was replaced (an upgrade): the pool re-executes itself from the
// new file (or the new file a re-pointed link names), keeping its process, its listening socket and
// every kept web server connection, and its new workers run the new program; a new file that cannot
// run is refused with the reason and the old program serves on, until a good file and a reload
// upgrade it.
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
                       "\n[FastCGI]\nStatusPath=/status\nGracefulStop=10\n");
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

// An upgrade by hand: each release in a folder of its own, the pool started from the `current`
// link, which the operator points to the new release before the reload. The pool follows the path
// it was started from, not the file that path named then, also after it re-executed itself.
TEST_F(PoolUpgradeTest, ARepointedCurrentLinkUpgradesAtTheReloadAndIsFollowedAgainAfterIt) {
    const std::string releases = programs_.path() + "/releases";
    for (const char* release : {"/1", "/2"}) {
        std::filesystem::create_directories(releases + release);
        replace_file(releases + release + "/dossierxml.cgi", read_file(DOSSIERXML_CGI_PATH));
    }
    const std::string current = programs_.path() + "/current";
    point_link(current, "releases/1");
    program_ = current + "/dossierxml.cgi";
    auto pool = start(2);
    const pid_t pid = pool->process().pid();
    ASSERT_TRUE(pool_runs(pid, releases + "/1/dossierxml.cgi"));

    int generation = 1;
    for (const char* release : {"releases/2", "releases/1"}) {
        point_link(current, release);
        ASSERT_EQ(::kill(pid, SIGHUP), 0);
        ++generation;
        const double seconds = seconds_to_new_program(pid);
        EXPECT_GE(seconds, 0) << release << "\n" << pool->log();
        EXPECT_TRUE(pool_runs(pid, programs_.path() + "/" + release + "/dossierxml.cgi"))
            << release;
        EXPECT_NE(pool->log().find("program upgraded: generation " + std::to_string(generation) +
                                   " runs " + program_),
                  std::string::npos)
            << release << "\n"
            << pool->log();
        EXPECT_EQ(pool->request(request_params("/listar", kListing)).out, expected_) << release;
    }
    // A reload with the link where it was is a reload of the settings alone.
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    const auto from = Clock::now();
    while (pool->log().find("generation " + std::to_string(generation + 1)) == std::string::npos &&
           Clock::now() - from < 10s)
        std::this_thread::sleep_for(20ms);
    const std::string log = pool->log();
    EXPECT_NE(log.find("generation " + std::to_string(generation + 1)), std::string::npos) << log;
    EXPECT_EQ(log.find("program upgraded: generation " + std::to_string(generation + 1)),
              std::string::npos)
        << log;
    EXPECT_TRUE(pool_runs(pid, releases + "/1/dossierxml.cgi"));
}

}  // namespace
}  // namespace dossierxml::testing
