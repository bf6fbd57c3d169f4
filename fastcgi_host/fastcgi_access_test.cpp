/*
 * Tests the access rules through their public functions, with socket addresses built in memory
 * instead of real connections. Tables of settings and peers drive the AllowedClients tests, and
 * RefusalLog is given made-up times, so nothing has to wait. The tests for the socket file and for
 * root act on the real system: one changes a temporary file, the other needs root and does its
 * actual switch of account in a child process.
 */
#include "fastcgi_host/fastcgi_access.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace dossierxml {
namespace {

// The storage fits an address of either family; `length` stays 0 until one is filled in, and
// allows refuses such a peer.
struct Peer {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Peer ip_peer(const std::string& text) {
    Peer peer;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&peer.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer.storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        peer.length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        peer.length = sizeof(sockaddr_in6);
    }
    return peer;
}

TEST(AllowedClients, AcceptsOnlyListedPeersAndEveryUnixPeer) {
    const struct {
        const char* setting;
        const char* peer;
        bool allowed;
    } cases[] = {
        {"", "127.0.0.1", true},
        {"", "::1", true},
        {"", "127.0.0.2", false},
        {"", "::ffff:127.0.0.1", true},  // an IPv4 client of a dual-stack listener
        {"", "10.0.0.1", false},
        {"127.0.0.2", "127.0.0.2", true},
        {"127.0.0.2", "127.0.0.1", false},
        {" 192.0.2.7 , 2001:db8::1 ", "2001:db8::1", true},
        {" 192.0.2.7 , 2001:db8::1 ", "192.0.2.7", true},
        {" 192.0.2.7 , 2001:db8::1 ", "192.0.2.8", false},
        // Blanks around an entry are every character up to 32, as around any setting's value.
        {"192.0.2.7\v,\f2001:db8::1\r", "2001:db8::1", true},
        {"any", "203.0.113.9", true},
        {"ANY", "2001:db8::2", true},
    };
    for (const auto& c : cases) {
        const Peer peer = ip_peer(c.peer);
        EXPECT_EQ(AllowedClients::parse(c.setting).allows(peer.get(), peer.length), c.allowed)
            << "[" << c.setting << "] " << c.peer;
    }
    // Only the family is filled in and counted in the length, like a client socket that was never
    // bound to a name.
    sockaddr_un unix_peer{};
    unix_peer.sun_family = AF_UNIX;
    EXPECT_TRUE(AllowedClients().allows(reinterpret_cast<const sockaddr*>(&unix_peer),
                                        sizeof(sa_family_t)));
    EXPECT_FALSE(AllowedClients().allows(nullptr, 0));
}

TEST(AllowedClients, RefusesEntriesThatAreNoNumericAddress) {
    const struct {
        const char* setting;
        const char* entry;  // the one its refusal names
    } cases[] = {{"localhost", "localhost"},         {"127.0.0.1,", ""},
                 {"127.0.0.1/8", "127.0.0.1/8"},     {"*", "*"},
                 {"127.0.0.1 ::1", "127.0.0.1 ::1"}, {"::1, localhost, *", "localhost"}};
    for (const auto& c : cases) {
        try {
            AllowedClients::parse(c.setting);
            // Reached only when parse did not throw; it records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << "accepted: " << c.setting;
        } catch (const AccessError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("[FastCGI] AllowedClients: \"") + c.entry +
                                                 "\" is not a numeric IPv4 or IPv6 address "
                                                 "(nor \"any\")");
        }
    }
}

TEST(PeerText, NamesTheAddress) {
    const Peer v4 = ip_peer("127.0.0.2"), v6 = ip_peer("::1");
    EXPECT_EQ(peer_text(v4.get(), v4.length), "127.0.0.2");
    EXPECT_EQ(peer_text(v6.get(), v6.length), "::1");
}

TEST(RefusalLog, LogsEachAddressOnceAMinute) {
    RefusalLog log;
    EXPECT_TRUE(log.should_log("127.0.0.2", 1000));
    EXPECT_FALSE(log.should_log("127.0.0.2", 1059));
    EXPECT_TRUE(log.should_log("127.0.0.3", 1059));
    EXPECT_TRUE(log.should_log("127.0.0.2", 1060));
    EXPECT_FALSE(log.should_log("127.0.0.3", 1100));
}

TEST(RestrictSocketFile, GivesModeAndGroup) {
    char path[] = "/tmp/dossierxml-access-XXXXXX";
    // A regular file will do, since the function works by path. It is opened up to 0777 first, so
    // that the mode checked below can only come from the call.
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::chmod(path, 0777);
    restrict_socket_file(path, "");
    struct stat info {};
    ASSERT_EQ(::stat(path, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    const ::group* own = ::getgrgid(::getegid());
    ASSERT_NE(own, nullptr);
    // The process's own effective group is one it may assign without being root.
    restrict_socket_file(path, own->gr_name);
    EXPECT_THROW(restrict_socket_file(path, "no-such-group-dossierxml"), AccessError);
    ::unlink(path);
}

// Runs `body` in a child process and returns its exit code: switching accounts cannot be undone.
template <class Body>
int in_child(Body body) {
    // The child leaves through _exit, so it runs no exit handlers and does not write out buffers
    // copied from the parent.
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 100 stands for a child that did not exit normally, apart from the 0, 1 and 2 that the body
    // below returns.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(GiveUpRoot, RootNeedsAnAccountOrExplicitConsent) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // These three calls throw or return before any id changes, so they can run in the test process
    // itself.
    EXPECT_THROW(give_up_root("", false), AccessError);
    EXPECT_NO_THROW(give_up_root("", true));
    EXPECT_THROW(give_up_root("no-such-account-dossierxml", false), AccessError);
    const int code = in_child([] {
        try {
            give_up_root("nobody", false);
        } catch (...) {
            return 1;
        }
        // 0 only if the real and effective user and the effective group are no longer root's and
        // setuid(0) fails; 2 if one of these does not hold, 1 if the switch threw.
        return ::geteuid() != 0 && ::getuid() != 0 && ::getegid() != 0 && ::setuid(0) != 0 ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace dossierxml
