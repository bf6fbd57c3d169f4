// Kept web server connections end to end: a process holds several FastCGI connections and serves
// whichever has a request ready, so that a web server's idle kept connection (or one that sent
// half a record) never holds the only worker while another connection waits; past
// [FastCGI] MaxConnections the connection idle the longest is closed first, never one that sent a
// request (a burst of 1,000 at the limit is answered whole), and one being closed counts until its
// descriptor is; a pool started by hand runs at the hard limit of open files, and says when
// MaxConnections does not fit under it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Many FastCGI connections driven from one thread as a web server drives its kept ones: each
// connects (past the listening socket's queue it waits and tries again), sends its request, reads
// the answer and stays open, and is closed as soon as the pool closes it.
class Crowd {
  public:
    struct Outcome {
        int answered = 0, closed_unanswered = 0, wrong = 0, unfinished = 0, closed_for_room = 0;
        std::string text() const {
            return std::to_string(answered) + " answered, " + std::to_string(closed_unanswered) +
                   " closed unanswered, " + std::to_string(wrong) + " other answers, " +
                   std::to_string(unfinished) + " unanswered in time, " +
                   std::to_string(closed_for_room) + " closed by the pool once answered";
        }
    };

    Crowd(std::string socket_path, std::string expected)
        : socket_path_(std::move(socket_path)), expected_(std::move(expected)) {}
    ~Crowd() { close_all(); }
    void close_all() {
        for (Connection& c : connections_)
            if (c.fd >= 0)
                ::close(std::exchange(c.fd, -1));
        for (const int fd : left_open_)
            ::close(fd);
        left_open_.clear();
    }

    // `count` more connections, each to send `request` once connected.
    void add(int count, const std::string& request) {
        for (int i = 0; i < count; ++i)
            connections_.push_back(Connection{-1, request, "", false});
    }
    // Sends `request` on every connection still open (kept ones, answered before).
    void send_again(const std::string& request) {
        for (Connection& c : connections_) {
            if (c.fd < 0)
                continue;
            c.arrived.clear();
            c.answered = false;
            ASSERT_EQ(::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(request.size()));
        }
    }
    // A web server that leaves a connection the pool closed open (false): never closed here.
    bool close_on_end = true;
    // Called at each turn of run().
    std::function<void()> each_turn = [] {};

    // Runs until every connection is answered (or closed unanswered), `limit` at most.
    Outcome run(std::chrono::milliseconds limit) {
        Outcome outcome;
        const auto give_up = std::chrono::steady_clock::now() + limit;
        for (int open = 1; open > 0 && std::chrono::steady_clock::now() < give_up;) {
            while (next_ < connections_.size() && connect_one(connections_[next_]))
                ++next_;
            std::vector<pollfd> watched;
            std::vector<Connection*> of;
            for (Connection& c : connections_) {
                if (c.fd >= 0) {
                    watched.push_back(pollfd{c.fd, POLLIN, 0});
                    of.push_back(&c);
                }
            }
            ::poll(watched.data(), watched.size(), 5);
            each_turn();
            for (std::size_t i = 0; i < watched.size(); ++i)
                if (watched[i].revents != 0)
                    read_some(*of[i], outcome);
            open = next_ < connections_.size() ? 1 : 0;
            for (const Connection& c : connections_)
                open += c.fd >= 0 && !c.answered ? 1 : 0;
        }
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            if (connections_[i].answered)
                ++outcome.answered;
            else if (connections_[i].fd >= 0 || i >= next_)
                ++outcome.unfinished;
        }
        return outcome;
    }

  private:
    struct Connection {
        int fd;
        std::string request, arrived;
        bool answered;
    };

    // False when the listening socket's queue is full (nothing is connected then).
    bool connect_one(Connection& c) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return false;
        }
        c.fd = fd;
        EXPECT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.request.size()));
        return true;
    }

    void read_some(Connection& c, Outcome& outcome) {
        char chunk[65536];
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            ++(c.answered ? outcome.closed_for_room : outcome.closed_unanswered);
            if (close_on_end)
                ::close(c.fd);
            else
                left_open_.push_back(c.fd);
            c.fd = -1;
            return;
        }
        c.arrived.append(chunk, static_cast<std::size_t>(n));
        std::string out;
        for (std::size_t at = 0; at + 8 <= c.arrived.size();) {
            const auto* h = reinterpret_cast<const unsigned char*>(c.arrived.data() + at);
            const std::size_t length = (std::size_t{h[4]} << 8) | h[5];
            if (at + 8 + length + h[6] > c.arrived.size())
                return;     // the rest of a record is still coming
            if (h[1] == 6)  // FCGI_STDOUT
                out.append(c.arrived, at + 8, length);
            if (h[1] == 3) {  // FCGI_END_REQUEST
                c.answered = true;
                c.arrived.clear();
                if (out != expected_)
                    ++outcome.wrong;
                return;
            }
            at += 8 + length + h[6];
        }
    }

    std::string socket_path_, expected_;
    std::vector<Connection> connections_;
    std::size_t next_ = 0;  // the first connection never connected
    std::vector<int> left_open_;
};

// The sockets open in the pool of supervisor `pid`: its own and its workers'.
int pool_sockets(pid_t pid) {
    std::vector<pid_t> processes{pid};
    std::istringstream children(
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t child; children >> child;)
        processes.push_back(child);
    int sockets = 0;
    for (const pid_t process : processes) {
        const std::string dir = "/proc/" + std::to_string(process) + "/fd";
        std::error_code failed;
        for (const auto& entry : std::filesystem::directory_iterator(dir, failed)) {
            std::error_code unread;
            const auto target = std::filesystem::read_symlink(entry.path(), unread);
            sockets += !unread && target.string().rfind("socket:", 0) == 0 ? 1 : 0;
        }
    }
    return sockets;
}

// The connections the status page of `process` says the pool holds, -1 when it does not say.
int connections_held(FastcgiProcess& process) {
    const std::string status = process.request(request_params("/status", ""), kAtOnce).out;
    std::smatch found;
    if (!std::regex_search(status, found, std::regex("\nconnections: ([0-9]+) held,")))
        return -1;
    return std::stoi(found[1]);
}

// 1,000 connections at once, each with a whole request, right after the kept connections of a
// web server (idle in the pool after their first answer) sent their next one: every request is
// answered, those past MaxConnections waiting in the listening socket's queue, and each kept
// open after its answer as a web server keeps it; room is made only of what sent nothing (each
// idle connection is read before it is closed), so none that sent a whole request is closed
// unanswered. Once every connection closed, the count of those held comes back to the status
// page's own: a connection being closed counts until its descriptor goes.
TEST_F(PoolKeptConnectionsTest, ABurstAtTheLimitIsAnsweredWholeNoneThatSentARequestClosed) {
    constexpr int kBurst = 1000;
    const struct {
        const char* what;
        const char* fastcgi_lines;
        int kept;
        // Far past the limit: room must be made. The default's 1,032 fit in what the pool may
        // hold for a moment past MaxConnections while it makes room, so whether it closes any
        // there depends on timing.
        bool past_limit;
    } cases[] = {{"MaxConnections by default (1024)", "", 32, false},
                 {"MaxConnections=64", "MaxConnections=64\n", 64, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto process = start(std::string(c.fastcgi_lines) + "StatusPath=/status\n", 4);
        const std::string request =
            fastcgi_request_bytes(request_params("/listar", kListing), true);
        Crowd crowd(process->socket_path(), expected_);
        crowd.add(c.kept, request);
        ASSERT_EQ(crowd.run(10s).answered, c.kept);
        crowd.send_again(request);
        crowd.add(kBurst, request);
        const Crowd::Outcome outcome = crowd.run(60s);
        std::cout << c.what << ": " << c.kept
                  << " kept connections sent their next request, then a burst of " << kBurst
                  << " new ones: " << outcome.text() << "\n";
        EXPECT_EQ(outcome.answered, c.kept + kBurst) << outcome.text();
        EXPECT_EQ(outcome.closed_unanswered, 0) << outcome.text();
        if (c.past_limit)
            EXPECT_GT(outcome.closed_for_room, 0) << "the limit was never met";
        crowd.close_all();
        int held = -1;
        for (int tries = 0; tries < 30 && held != 1; ++tries) {
            std::this_thread::sleep_for(100ms);
            held = connections_held(*process);
        }
        EXPECT_EQ(held, 1) << "connections still counted after every one closed";
    }
}

// A web server that leaves the connections the pool closed for room open (it never closes its
// end): each counts until its linger ends, so the pool's sockets stay within MaxConnections, the
// few accepted past it while closes are under way, and its own listening and handoff sockets;
// every request is still answered, the rest waiting in the listening socket's queue.
TEST_F(PoolKeptConnectionsTest, ConnectionsBeingClosedCountTowardsTheLimit) {
    constexpr int kMost = 32, kConnections = 100, kWorkers = 4;
    auto process = start("MaxConnections=" + std::to_string(kMost) + "\n", kWorkers);
    const pid_t pid = process->process().pid();
    const int own = pool_sockets(pid);
    Crowd crowd(process->socket_path(), expected_);
    crowd.close_on_end = false;
    int most = 0;
    crowd.each_turn = [&] { most = std::max(most, pool_sockets(pid) - own); };
    crowd.add(kConnections, fastcgi_request_bytes(request_params("/listar", kListing), true));
    const Crowd::Outcome outcome = crowd.run(60s);
    std::cout << kConnections
              << " kept connections left open after the pool closed them: " << outcome.text()
              << "; at most " << most << " sockets beside the pool's own " << own
              << " (MaxConnections " << kMost << ")\n";
    EXPECT_EQ(outcome.answered, kConnections) << outcome.text();
    EXPECT_LE(most, kMost + 16 + kWorkers) << "connections being closed went uncounted";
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
