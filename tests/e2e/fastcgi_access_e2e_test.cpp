// Who may talk to the persistent mode, end to end: a TCP listener closes a connection from a
// client outside [FastCGI] AllowedClients before reading a byte of it (the client here is bound
// to the second loopback address 127.0.0.2), logs the refusal once per address and minute, and
// serves the allowed clients; started as root, --fastcgi refuses to serve without [FastCGI] User
// or --allow-root, and with User switches to that account; a socket file gets mode 0660.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/fastcgi_client.hpp"

namespace dossierxml::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Sends a listing request to 127.0.0.1:`port` from `source` and returns every byte that came
// back before the program closed the connection (at most 10 s).
std::string request_from(const char* source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    const sockaddr_in to = loopback_address(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string request = fastcgi_request_bytes(request_params("/listar", "DESDE=1000"));
    // A refused client may find the connection closed before it has sent everything.
    [[maybe_unused]] const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string received;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    char buffer[65536];
    while (Clock::now() < deadline) {
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, 100) <= 0)
            continue;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return received;
}

// The uid in /proc/PID/status ("Uid:" real effective ...): the effective one.
long effective_uid(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            long real = -1, effective = -1;
            std::sscanf(line.c_str(), "Uid: %ld %ld", &real, &effective);
            return effective;
        }
    }
    return -1;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class FastcgiAccessTest : public EngineTest {
  protected:
    void SetUp() override {
        if (!fastcgi_mode() || GetParam() != "sqlite")
            GTEST_SKIP() << "runs with the FastCGI variant of the SQLite suite";
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root (accounts, second loopback address)";
    }

    // The program listening on a free loopback port with `fastcgi_settings` as its [FastCGI].
    std::unique_ptr<BackgroundProcess> start(const std::string& fastcgi_settings, int& port,
                                             const std::vector<std::string>& extra = {
                                                 "--allow-root"}) {
        write_file(settings_.path() + "/dossierxml.ini",
                   "[FastCGI]\nWorkers=1\n" + fastcgi_settings);
        write_file(log_path(), "");  // each process's own lines
        port = free_tcp_port();
        std::vector<std::string> argv{DOSSIERXML_CGI_PATH, "--fastcgi",
                                      "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto process = std::make_unique<BackgroundProcess>(argv, environment(), log_path());
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline && !tcp_port_open(port) && process->running())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return process;
    }

    std::map<std::string, std::string> environment() const {
        return {{"ODBCSYSINI", world().odbc_dirs.at(Sources::Normal)},
                {"WINDIR", settings_.path()}};
    }
    std::string log_path() const { return settings_.path() + "/process.log"; }
    std::string log() const { return read_file(log_path()); }
    EngineWorld& world() const { return engine_world(GetParam()); }

    TempDir settings_;
};

TEST_P(FastcgiAccessTest, ClientsOutsideTheListAreClosedUnreadAndLoggedOncePerMinute) {
    const struct {
        const char* setting;  // [FastCGI] AllowedClients
        bool from_second_loopback_served;
    } cases[] = {{"", false},
                 {"AllowedClients=127.0.0.1, ::1\n", false},
                 {"AllowedClients=127.0.0.2\n", true},
                 {"AllowedClients=any\n", true}};
    for (const auto& c : cases) {
        int port = 0;
        const auto process = start(c.setting, port);
        ASSERT_TRUE(tcp_port_open(port)) << log();
        const auto asked = Clock::now();
        const std::string second = request_from("127.0.0.2", port);
        EXPECT_EQ(request_from("127.0.0.2", port).empty(), second.empty()) << c.setting;
        if (c.from_second_loopback_served) {
            EXPECT_NE(second.find("<Root>"), std::string::npos) << c.setting;
        } else {
            EXPECT_EQ(second, "") << c.setting;
            EXPECT_LT(std::chrono::duration<double>(Clock::now() - asked).count(), 2.0);
            EXPECT_EQ(count_of(log(), "refused a FastCGI connection from 127.0.0.2"), 1u) << log();
        }
        // The loopback client of the default list is served unless the list leaves it out.
        const bool first_allowed = std::string(c.setting).find("127.0.0.2") == std::string::npos;
        EXPECT_EQ(request_from("127.0.0.1", port).find("<Root>") != std::string::npos,
                  first_allowed)
            << c.setting;
        EXPECT_TRUE(process->running()) << c.setting;
    }
}

TEST_P(FastcgiAccessTest, AListThatDoesNotReadStopsTheStart) {
    int port = 0;
    const auto process = start("AllowedClients=localhost\n", port);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (process->running() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process->running());
    EXPECT_NE(log().find("AllowedClients: \"localhost\" is not a numeric"), std::string::npos)
        << log();
}

TEST_P(FastcgiAccessTest, RootServesOnlyWhenToldWhoToBe) {
    const ProcessResult refused = run_process(
        {DOSSIERXML_CGI_PATH, "--fastcgi", "127.0.0.1:" + std::to_string(free_tcp_port())},
        environment(), std::chrono::seconds(10));
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("set [FastCGI] User"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--allow-root"), std::string::npos) << refused.err;

    // The account switched to reads the settings file too.
    std::filesystem::permissions(
        settings_.path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
        std::filesystem::perm_options::add);
    int port = 0;
    const auto process = start("User=nobody\n", port, {});
    ASSERT_TRUE(tcp_port_open(port)) << log();
    EXPECT_EQ(effective_uid(process->pid()), 65534) << log();
}

TEST_P(FastcgiAccessTest, ASocketFileIsForItsOwnerAndGroupOnly) {
    write_file(settings_.path() + "/dossierxml.ini", "[FastCGI]\nWorkers=1\n");
    const std::string socket = settings_.path() + "/fastcgi.sock";
    BackgroundProcess process({DOSSIERXML_CGI_PATH, "--fastcgi", socket, "--allow-root"},
                              environment(), log_path());
    struct stat info {};
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (::stat(socket.c_str(), &info) != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(::stat(socket.c_str(), &info), 0) << log();
    EXPECT_EQ(info.st_mode & 0777, 0660u);
}

// A socket handed over on standard input (here by spawn-fcgi without -u, as a web server or
// process manager running as root hands it over) follows the same rules as one the program opens:
// root is refused unless told who to be or --allow-root, User is switched to and SocketGroup given
// to the socket file.
TEST_P(FastcgiAccessTest, ASocketOnStandardInputFollowsUserSocketGroupAndTheRootRefusal) {
    const std::string socket = settings_.path() + "/inherited.sock";
    const auto spawned = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> argv{
            "/usr/bin/spawn-fcgi", "-n",        "-s", socket, "-M", "0600", "--",
            DOSSIERXML_CGI_PATH,   "--workers", "2"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    };
    const struct {
        std::string settings;            // [FastCGI]
        std::vector<std::string> extra;  // words after --workers 2
        bool others_read;                // the settings file, for the account switched to
        long uid;                        // -1: refused with exit code 2
        std::string named;               // refused: what the line says; else the socket's group
    } cases[] = {
        {"", {}, true, -1, "refusing to serve FastCGI as root"},
        {"User=nobody\n",
         {},
         false,
         -1,
         "cannot be read (Permission denied) by the account the service runs as"},
        {"User=nobody\nSocketGroup=nogroup\n", {}, true, 65534, "nogroup"},
        {"", {"--allow-root"}, true, 0, ""},
    };
    for (const auto& c : cases) {
        write_file(settings_.path() + "/dossierxml.ini", "[FastCGI]\n" + c.settings);
        // Readable by the account switched to (as the package makes it for www-data), or not.
        std::filesystem::permissions(
            settings_.path(),
            std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
            c.others_read ? std::filesystem::perm_options::add
                          : std::filesystem::perm_options::remove);
        std::filesystem::remove(socket);
        if (c.uid < 0) {
            const ProcessResult refused =
                run_process(spawned(c.extra), environment(), std::chrono::seconds(10));
            EXPECT_EQ(refused.exit_code, 2) << refused.err;
            EXPECT_NE(refused.err.find(c.named), std::string::npos) << refused.err;
            continue;
        }
        write_file(log_path(), "");
        BackgroundProcess process(spawned(c.extra), environment(), log_path());
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        ProcessResult answer;
        while (Clock::now() < deadline && process.running()) {
            try {
                answer = fastcgi_request(socket, request_params("/listar", "DESDE=1000"),
                                         std::chrono::milliseconds(5000));
                break;
            } catch (const std::runtime_error&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        // Answered (the databases' files need not be readable by that account).
        EXPECT_NE(answer.out.find("\r\n\r\n"), std::string::npos) << c.settings << log();
        EXPECT_EQ(effective_uid(process.pid()), c.uid) << c.settings << log();
        struct stat info {};
        ASSERT_EQ(::stat(socket.c_str(), &info), 0);
        if (!c.named.empty()) {
            EXPECT_EQ(info.st_mode & 0777, 0660u);
            EXPECT_EQ(info.st_gid, ::getgrnam(c.named.c_str())->gr_gid);
        }
        process.stop(SIGTERM, std::chrono::seconds(10));
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, FastcgiAccessTest, ::testing::ValuesIn(engine_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dossierxml::testing
