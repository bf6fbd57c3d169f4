/*
 * Checks the parser on text alone and the opener on real sockets. The opener test binds
 * system-chosen loopback ports and a socket file in a temporary directory, then asks the kernel
 * whether each descriptor listens. It needs an IPv6 loopback: without one, `open_listener` throws
 * for "::1" and the test fails.
 */
#include "fastcgi_host/listen_address.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/process.hpp"

namespace dossierxml {
namespace {

TEST(ParseListenAddress, ReadsTcpAndUnixForms) {
    using Kind = ListenAddress::Kind;
    // Fields the kind does not use are expected to be empty.
    const struct {
        const char* text;
        Kind kind;
        const char* host;
        const char* port;
        const char* path;
    } cases[] = {
        {"127.0.0.1:9000", Kind::Tcp, "127.0.0.1", "9000", ""},
        {"localhost:1", Kind::Tcp, "localhost", "1", ""},
        {"[::1]:9000", Kind::Tcp, "::1", "9000", ""},
        {"[fe80::1%lo]:65535", Kind::Tcp, "fe80::1%lo", "65535", ""},
        {"/run/dossierxml/fastcgi.sock", Kind::Unix, "", "", "/run/dossierxml/fastcgi.sock"},
        {"./here.sock", Kind::Unix, "", "", "./here.sock"},
    };
    for (const auto& c : cases) {
        const ListenAddress a = parse_listen_address(c.text);
        EXPECT_EQ(a.kind, c.kind) << c.text;
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
        EXPECT_EQ(a.path, c.path) << c.text;
    }
}

TEST(ParseListenAddress, RefusesWhatIsNoAddress) {
    // The cases reach different refusals: "[]:9000" passes the bracket check and fails on its
    // empty host, "[::1]9000" lacks the colon after the bracket, and 65536 is one past the last
    // port.
    for (const char* text :
         {"", "9000", "host", ":9000", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
          "127.0.0.1:90a", "::1:9000", "[::1]9000", "[::1]", "[]:9000", "127.0.0.1:123456"}) {
        EXPECT_THROW(parse_listen_address(text), ListenError) << text;
    }
}

// SO_ACCEPTCONN reads 1 only once listen() has succeeded, so a socket that is merely bound does
// not pass.
bool listening(int fd) {
    int on = 0;
    socklen_t size = sizeof on;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &size) == 0 && on == 1;
}

TEST(OpenListener, ListensOnLoopbackOfBothFamiliesAndOnSocketFiles) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        // Port 0, which the parser refuses, lets the system choose a free port.
        const int fd = open_listener({ListenAddress::Kind::Tcp, host, "0", ""});
        EXPECT_TRUE(listening(fd)) << host;
        close(fd);
    }
    testing::TempDir dir;
    const std::string path = dir.path() + "/fcgi.sock";
    // Nothing accepts on `first`, yet the probe's connect succeeds, because the kernel completes
    // it into the backlog.
    const int first = open_listener(parse_listen_address(path));
    EXPECT_TRUE(listening(first));
    // A live listener keeps its socket; one that is gone leaves a file that is replaced.
    EXPECT_THROW(open_listener(parse_listen_address(path)), ListenError);
    // Closing leaves the file in place, so the next open finds a socket that refuses the probe,
    // unlinks it and binds anew.
    close(first);
    const int second = open_listener(parse_listen_address(path));
    EXPECT_TRUE(listening(second));
    close(second);
}

}  // namespace
}  // namespace dossierxml
