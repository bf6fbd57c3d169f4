// Listening sockets for the persistent mode: the address forms an operator writes after
// --fastcgi ("127.0.0.1:9000", "localhost:9000", "[::1]:9000" or a Unix socket path) and the
// socket opened on one.
#pragma once

#include <stdexcept>
#include <string>

namespace dossierxml {

// An address that cannot be parsed, resolved, bound or listened on.
class ListenError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ListenAddress {
    enum class Kind { Tcp, Unix };
    Kind kind = Kind::Tcp;
    std::string host;  // Tcp: name or numeric address, without the IPv6 brackets
    std::string port;  // Tcp: decimal, 1 to 65535
    std::string path;  // Unix: the socket file
};

// Reads an address: any text with a "/" is a Unix socket path; "[v6]:port" and "host:port" are
// TCP. Throws ListenError for anything else (no port, port out of range, empty host).
ListenAddress parse_listen_address(const std::string& text);

// Opens a listening socket (close-on-exec) on `address` and returns its descriptor. A Unix
// socket file left behind by an earlier process is replaced; one that a live process still
// listens on is not. Throws ListenError naming the address and the cause.
int open_listener(const ListenAddress& address);

}  // namespace dossierxml
