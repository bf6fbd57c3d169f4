/*
 * Parses the operator's address text and opens a listening stream socket on the result. Parsing
 * looks at the text alone; names are resolved and the file system is touched only in
 * `open_listener`, which picks the Unix or TCP routine by kind. Each routine keeps its descriptor
 * in a UniqueFd until `release()` hands it to the caller, so a throw midway does not leak it.
 */
#include "fastcgi_host/listen_address.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "util/strings.hpp"
#include "util/unique_fd.hpp"

namespace dossierxml {
namespace {

constexpr int kBacklog = 128;

// Five digits can still spell 99999, so the range is checked too: 65535 passes, 0 and 65536 do
// not.
bool is_port(const std::string& text) {
    const std::optional<long long> value = digits_value(text, 5);
    return value && *value >= 1 && *value <= 65535;
}

// Call it directly after the failing system call: the cause is read from errno, which a later call
// may overwrite.
[[noreturn]] void fail(const std::string& what, const std::string& where) {
    throw ListenError("cannot " + what + " " + where + ": " + std::strerror(errno));
}

int listen_on_unix(const std::string& path) {
    sockaddr_un address{};
    // The path needs room for its closing NUL, so one exactly as long as `sun_path` is refused
    // too; the memcpy of size() + 1 bytes relies on this.
    if (path.size() >= sizeof address.sun_path)
        throw ListenError("socket path too long: " + path);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        fail("create a socket for", path);
    struct stat info {};
    // bind fails on a path that exists, so a leftover socket file must go first. Only a socket is
    // removed: lstat does not follow a symbolic link, and a link or regular file stays and makes
    // bind fail. A connect that succeeds shows a live listener, whose file is kept.
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe.get() >= 0 && ::connect(probe.get(), raw, sizeof address) == 0)
            throw ListenError("another process listens on " + path);
        ::unlink(path.c_str());  // left behind by a process that is gone
    }
    if (::bind(fd.get(), raw, sizeof address) != 0)
        fail("bind", path);
    if (::listen(fd.get(), kBacklog) != 0)
        fail("listen on", path);
    return fd.release();
}

int listen_on_tcp(const std::string& host, const std::string& port) {
    const std::string where =
        host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    // AF_UNSPEC lets the host resolve to IPv4 or IPv6, and the socket takes its family from the
    // result. AI_NUMERICSERV keeps the port from being looked up as a service name.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0)
        throw ListenError("cannot resolve " + where + ": " + ::gai_strerror(rc));
    // Frees the list on every way out, throws included; `found` points into it and is used up to
    // the bind.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    // The first address the name resolves to is the one listened on.
    UniqueFd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
    if (fd.get() < 0)
        fail("create a socket for", where);
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // A connection is told of only once its first bytes came: the worker woken for it finds its
    // request to read, and never hands an empty connection to the hub for want of a moment.
    const int defer_seconds = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
    if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0)
        fail("bind", where);
    if (::listen(fd.get(), kBacklog) != 0)
        fail("listen on", where);
    return fd.release();
}

}  // namespace

ListenAddress parse_listen_address(const std::string& text) {
    ListenAddress address;
    // The slash decides before any colon: "/run/a:1" is a path, while "fcgi.sock" goes on to the
    // TCP form and is refused for want of a port.
    if (text.find('/') != std::string::npos) {
        address.kind = ListenAddress::Kind::Unix;
        address.path = text;
        return address;
    }
    std::string::size_type colon;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:9000", `close` is 4, the host is the 3 characters from 1 ("::1"), `colon` is
        // 5 and the port starts at 6. The size check comes before text[close + 1] is read.
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw ListenError("not an address: " + text + " (expected [address]:port)");
        address.host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        // Splitting at the last colon would read "::1:9000" as host "::1", though the final group
        // could belong to the address; a colon left in the host is therefore refused.
        colon = text.rfind(':');
        if (colon == std::string::npos)
            throw ListenError("not an address: " + text +
                              " (expected host:port, [address]:port or a socket path)");
        address.host = text.substr(0, colon);
        if (address.host.find(':') != std::string::npos)
            throw ListenError("not an address: " + text + " (write IPv6 addresses in brackets)");
    }
    address.port = text.substr(colon + 1);
    if (address.host.empty())
        throw ListenError("not an address: " + text + " (no host)");
    if (!is_port(address.port))
        throw ListenError("not an address: " + text + " (port must be 1 to 65535)");
    return address;
}

int open_listener(const ListenAddress& address) {
    return address.kind == ListenAddress::Kind::Unix ? listen_on_unix(address.path)
                                                     : listen_on_tcp(address.host, address.port);
}

}  // namespace dossierxml
