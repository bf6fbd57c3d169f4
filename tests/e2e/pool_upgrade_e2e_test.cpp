// A reload after the program file was replaced (an upgrade), or after the link the pool was
// started through was re-pointed to a new file: the new program first proves itself beside the
// pool, then the pool re-executes itself from the new file, keeping its process, its listening
// socket and every kept web server connection, and its new workers run the new program; a new
// file that cannot run, or that answers --version but does not start, is refused with the reason
// and the old program serves on, until a good file and a reload upgrade it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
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
    EXPECT_NE(log.find("the new program proves itself first (at most 10 s)"), std::string::npos)
        << log;
    EXPECT_NE(log.find(": proven in "), std::string::npos) << log;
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

// A program that answers --version as the real one does (it is the real one for that), then does
// its fault when it is started to serve.
std::string faulty_program(const std::string& fault) {
    return "#!/bin/sh\ncase \"$1\" in --version) exec '" + std::string(DOSSIERXML_CGI_PATH) +
           "' \"$@\" ;; esac\n" + fault + "\n";
}

// True when neither `pid` nor a child of it runs the file at `path` now.
bool none_runs(pid_t pid, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return true;
    std::set<pid_t> pool = children_of(pid);
    pool.insert(pid);
    return std::none_of(pool.begin(), pool.end(),
                        [&](pid_t member) { return running_inode(member) == st.st_ino; });
}

// The process group of `pid` (0 once it is gone).
pid_t process_group_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const std::size_t end = line.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream rest(line.substr(end + 1));
    std::string state;
    pid_t parent = 0, group = 0;
    rest >> state >> parent >> group;
    return group;
}

// The children of `pid` in a process group other than its own: a proving run and its worker.
std::vector<pid_t> children_in_other_groups(pid_t pid) {
    const pid_t own = process_group_of(pid);
    std::vector<pid_t> found;
    for (const pid_t child : children_of(pid)) {
        const pid_t group = process_group_of(child);
        if (group != 0 && group != own)
            found.push_back(child);
    }
    return found;
}

// The descriptor text ("socket:[INODE]") of the socket `pid` listens on at `path`.
std::string listening_socket_of(pid_t pid, const std::string& path) {
    std::ifstream table("/proc/net/unix");
    std::string line, inode;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field;
        std::vector<std::string> all;
        while (fields >> field)
            all.push_back(field);
        if (all.size() >= 8 && all.back() == path)
            inode = all[6];
    }
    const std::string wanted = "socket:[" + inode + "]";
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        std::error_code failed;
        if (std::filesystem::read_symlink(entry.path(), failed).string() == wanted)
            return wanted;
    }
    return {};
}

// The processes that hold the pool's listening socket but are neither `pid` nor a child of it:
// what a proving run would leave behind (another test's processes never hold it).
std::vector<pid_t> strays(pid_t pid, const std::string& socket_path) {
    const std::string listening = listening_socket_of(pid, socket_path);
    EXPECT_FALSE(listening.empty()) << "the pool's listening socket was not found";
    const std::set<pid_t> children = children_of(pid);
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t other = static_cast<pid_t>(std::stol(name));
        if (other == pid || children.count(other) != 0)
            continue;
        std::error_code failed;
        for (std::filesystem::directory_iterator fd(entry.path() / "fd", failed), end;
             !failed && fd != end; fd.increment(failed)) {
            std::error_code unreadable;
            if (std::filesystem::read_symlink(fd->path(), unreadable).string() == listening) {
                found.push_back(other);
                break;
            }
        }
    }
    return found;
}

TEST_F(PoolUpgradeTest, ANewProgramThatDoesNotStartIsRefusedAndThePoolServesOnUnderLoad) {
    const std::string real = DOSSIERXML_CGI_PATH;
    // A release with a stricter rule refuses the settings the running one accepts.
    TempDir stricter, broken_library;
    write_file(stricter.path() + "/dossierxml.ini",
               read_file(engine_world("sqlite").settings_dir + "/dossierxml.ini") +
                   "\n[FastCGI]\nIdleTimeout=soon\n");
    write_file(broken_library.path() + "/libdossierxml_outbound.so", "not a library\n");
    struct Fault {
        const char* what;
        std::string program;
        const char* reason;  // in the refusal's line
    };
    const Fault faults[] = {
        {"exits 1 at its start",
         faulty_program("echo 'dossierxml: cannot map its scoreboard' >&2\nexit 1"),
         "(it exited with status 1: dossierxml: cannot map its scoreboard)"},
        {"aborts once it read the handed-over state",
         faulty_program("echo \"read ${#DOSSIERXML_HANDOVER} bytes handed over\" >&2\n"
                        "kill -ABRT $$"),
         "bytes handed over)"},
        {"the real program handed a listening socket it does not have",
         faulty_program("DOSSIERXML_HANDOVER=$(echo \"$DOSSIERXML_HANDOVER\" | sed "
                        "'s/;L=[0-9]*;/;L=999;/') exec '" +
                        real + "' \"$@\""),
         "the pool cannot start: the handover names the listening socket 999, which is not open "
         "here)"},
        {"the real program refusing the settings",
         faulty_program("WINDIR='" + stricter.path() + "' exec '" + real + "' \"$@\""),
         "(it exited with status 2: dossierxml: "},
        {"the real program with an outside-call library that does not load",
         faulty_program("LD_LIBRARY_PATH='" + broken_library.path() + "' exec '" + real +
                        "' \"$@\""),
         "Cannot load the outside-service library"},
        {"hangs", faulty_program("exec sleep 60"), "(no answer within 10 s: it was killed)"},
    };
    auto pool = start(4);
    const pid_t pid = pool->process().pid();
    const ino_t old_inode = running_inode(pid);
    Load load;
    load.start_kept(pool->socket_path(), 8, request_params("/listar", kListing), expected_);
    load.wait_for(200);
    const std::string refused =
        "upgrade refused: the new program " + program_ + " does not start (";
    std::size_t seen = 0;
    for (const Fault& fault : faults) {
        replace_file(program_, fault.program);
        const int at_reload = load.answered;
        ASSERT_EQ(::kill(pid, SIGHUP), 0);
        const auto from = Clock::now();
        std::size_t at = std::string::npos;
        while ((at = pool->log().find(refused, seen)) == std::string::npos &&
               Clock::now() - from < 20s)
            std::this_thread::sleep_for(20ms);
        const double seconds = seconds_since(from);
        const std::string log = pool->log();
        ASSERT_NE(at, std::string::npos) << fault.what << "\n" << log;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        seen = at + line.size();
        EXPECT_NE(line.find(fault.reason), std::string::npos) << fault.what << "\n" << log;
        // The old generation went on answering meanwhile and after, with every connection.
        load.wait_for(load.answered + 100, 20s);
        EXPECT_GE(load.answered, at_reload + 100) << fault.what;
        EXPECT_EQ(load.wrong, 0) << fault.what << ": " << load.first_wrong << "\n" << log;
        EXPECT_EQ(pool->request(request_params("/listar", kListing)).out, expected_) << fault.what;
        EXPECT_EQ(running_inode(pid), old_inode) << fault.what;
        // Nothing of the proving run is left: the pool's children are its workers (and its
        // readiness checker) again, none in the process group of a proving run.
        const auto give_up = Clock::now() + 5s;
        while ((!children_in_other_groups(pid).empty() || !none_runs(pid, program_)) &&
               Clock::now() < give_up)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(children_in_other_groups(pid), std::vector<pid_t>{}) << fault.what;
        EXPECT_TRUE(none_runs(pid, program_)) << fault.what;
        EXPECT_EQ(strays(pid, pool->socket_path()), std::vector<pid_t>{}) << fault.what;
        std::cout << fault.what << ": refused after " << seconds << " s; " << line << "\n";
    }
    // A program that proves itself but can no longer be executed when the pool re-executes: the
    // old image serves on.
    replace_file(program_, faulty_program("case \"$DOSSIERXML_HANDOVER\" in *';P='*) chmod -x "
                                          "\"$0\" ;; esac\nexec '" +
                                          real + "' \"$@\""));
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    const std::string failed = "upgrade failed: " + program_ + " cannot be executed (";
    const auto from = Clock::now();
    while (pool->log().find(failed) == std::string::npos && Clock::now() - from < 20s)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(pool->log().find(failed + "Permission denied)"), std::string::npos) << pool->log();
    load.wait_for(load.answered + 100, 20s);
    EXPECT_EQ(load.wrong, 0) << load.first_wrong;
    EXPECT_EQ(running_inode(pid), old_inode);

    // The next reload with a good file upgrades, keeping the same connections.
    replace_file(program_, read_file(DOSSIERXML_CGI_PATH));
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    const double seconds = seconds_to_new_program(pid);
    load.wait_for(load.answered + 200);
    load.finish();
    const std::string log = pool->log();
    EXPECT_GE(seconds, 0) << log;
    EXPECT_EQ(load.wrong, 0) << load.first_wrong << "\n" << log;
    EXPECT_NE(log.find("program upgraded: generation " + std::to_string(std::size(faults) + 3) +
                       " runs " + program_),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("8 connections kept"), std::string::npos) << log;
    // The proving run of the good file ended with its worker.
    EXPECT_EQ(strays(pid, pool->socket_path()), std::vector<pid_t>{});
    std::cout << "6 refused new programs, one that could not be executed and an upgrade under 8 "
                 "kept connections: "
              << load.answered << " answers, " << load.wrong << " failed\n";
}

TEST_F(PoolUpgradeTest, AStopWhileTheNewProgramProvesItselfEndsThePoolAndTheProvingRun) {
    auto pool = start(2);
    const pid_t pid = pool->process().pid();
    const std::string pid_file = programs_.path() + "/proving.pid";
    replace_file(program_, faulty_program("echo $$ > '" + pid_file + "'\nexec sleep 60"));
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    const auto from = Clock::now();
    const auto written = [&] {
        return std::filesystem::exists(pid_file) && read_file(pid_file).ends_with("\n");
    };
    while (!written() && Clock::now() - from < 10s)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(written()) << pool->log();
    const std::string proving_text = read_file(pid_file);
    const pid_t proving = static_cast<pid_t>(std::stol(proving_text));
    EXPECT_NE(pool->log().find("the new program proves itself first"), std::string::npos)
        << pool->log();

    const auto stopped = Clock::now();
    EXPECT_TRUE(pool->process().stop(SIGTERM, 10s)) << pool->log();
    EXPECT_EQ(pool->process().exit_code(), 0) << pool->log();
    EXPECT_LT(seconds_since(stopped), 5) << "the stop did not wait for the proving run";
    // Killed with its group, and reaped once its parent is gone.
    const auto give_up = Clock::now() + 5s;
    while (::kill(proving, 0) == 0 && Clock::now() < give_up)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(proving, 0), 0) << "the proving run outlived the pool";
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

// One web server connection trickles a request over 3 s while 8 kept connections and 4 clients on
// a connection per request keep asking, and the pool upgrades meanwhile: the new program runs
// long before the slow sender's last byte (what had arrived of its request goes over with it),
// its request is answered whole by the new image, and no other request waits a second.
TEST_F(PoolUpgradeTest, AnUpgradeBesideASlowSenderHoldsNothingElseAndCarriesItsRequestOver) {
    auto pool = start(4);
    const pid_t pid = pool->process().pid();
    const auto params = request_params("/listar", kListing);
    Load kept, fresh;
    kept.start_kept(pool->socket_path(), 8, params, expected_);
    fresh.start(*pool, 4, params, expected_);
    kept.wait_for(300);
    fresh.wait_for(100);
    // Only what the upgrade costs counts, not the first answers of a new pool.
    kept.slowest_ms = 0;
    fresh.slowest_ms = 0;

    KeptFastcgiConnection slow(pool->socket_path());
    const std::string bytes = fastcgi_request_bytes(params, true);
    constexpr std::size_t kPieces = 30;
    Clock::time_point last_sent{};
    std::thread sender([&] {
        for (std::size_t i = 0; i < kPieces; ++i) {
            const std::size_t from = bytes.size() * i / kPieces;
            slow.send(bytes.substr(from, bytes.size() * (i + 1) / kPieces - from));
            if (i + 1 < kPieces)
                std::this_thread::sleep_for(100ms);
        }
        last_sent = Clock::now();
    });
    std::this_thread::sleep_for(300ms);
    replace_file(program_, read_file(DOSSIERXML_CGI_PATH));
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    const double seconds = seconds_to_new_program(pid);
    const Clock::time_point upgraded = Clock::now();
    sender.join();
    const ProcessResult answer = slow.answer(15s);
    const ProcessResult next = slow.request(params, 10s);
    kept.wait_for(kept.answered + 200);
    fresh.wait_for(fresh.answered + 100);
    kept.finish();
    fresh.finish();

    const std::string log = pool->log();
    EXPECT_GE(seconds, 0) << log;
    EXPECT_EQ(answer.out, expected_) << log;
    EXPECT_EQ(next.out, expected_) << "the slow sender's connection is kept\n" << log;
    const double ahead = std::chrono::duration<double>(last_sent - upgraded).count();
    EXPECT_GT(ahead, 1) << "the upgrade waited for the slow sender\n" << log;
    EXPECT_EQ(kept.wrong, 0) << kept.first_wrong << "\n" << log;
    EXPECT_EQ(fresh.wrong, 0) << fresh.first_wrong << "\n" << log;
    EXPECT_LT(kept.slowest_ms, 1000) << "a kept connection waited\n" << log;
    EXPECT_LT(fresh.slowest_ms, 1000) << "a new connection waited\n" << log;
    EXPECT_NE(log.find("program upgraded: generation 2 runs " + program_), std::string::npos)
        << log;
    // The slow sender's request, and any other the hub held unanswered, went over with the rest.
    std::smatch carried;
    ASSERT_TRUE(std::regex_search(
        log, carried,
        std::regex(R"(connections kept \((\d+) with a request read in part or waiting\))")))
        << log;
    EXPECT_GE(std::stoi(carried[1]), 1) << log;
    std::cout << "upgrade beside a slow sender: new program everywhere after " << seconds << " s, "
              << ahead << " s before the slow sender's last byte; slowest other request "
              << kept.slowest_ms << " ms (kept), " << fresh.slowest_ms << " ms (new connections); "
              << kept.answered + fresh.answered << " answers, " << kept.wrong + fresh.wrong
              << " failed\n";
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
