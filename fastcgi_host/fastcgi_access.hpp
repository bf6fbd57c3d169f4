// Who may talk to the persistent mode. A FastCGI peer can set any request variable, so reaching
// the socket must mean being the web server: a TCP listener accepts only the clients of
// [FastCGI] AllowedClients, a socket file is made 0660 with the group of [FastCGI] SocketGroup, and
// a process started as root gives root up for [FastCGI] User once its socket is bound.
#pragma once

#include <sys/socket.h>

#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/client_addresses.hpp"

namespace dossierxml {

// A setting or an account that makes the persistent mode refuse to start.
class AccessError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The clients a TCP listener accepts.
class AllowedClients {
  public:
    // The default, as the table of settings declares it: the loopback addresses 127.0.0.1 and ::1.
    AllowedClients();

    // Reads the setting as read_client_addresses does: numeric IPv4 and IPv6 addresses separated
    // by commas (blanks around them ignored), or "any" for every client. Blank text gives the
    // default. Throws AccessError naming the setting and the first entry that is not a numeric
    // address.
    static AllowedClients parse(std::string_view text);

    // Whether a peer with `address` (as accept() gave it) may send records: a Unix socket peer
    // always (the file's mode and group decide who connects), an IP peer when the list allows
    // any client or holds its address; an IPv4 address written as IPv6 (::ffff:a.b.c.d) counts as
    // the IPv4 one. Never throws.
    bool allows(const sockaddr* address, socklen_t length) const;

  private:
    ClientAddresses clients_;
};

// The numeric text of an IP peer's address ("127.0.0.2", "::1"); "unix" for a socket file peer.
std::string peer_text(const sockaddr* address, socklen_t length);

// Says when a refused client is to be logged: the first refusal of each address, then at most
// one a minute, so that a client that keeps trying cannot fill the log.
class RefusalLog {
  public:
    // True when the refusal of `address` at `now` is to be logged. Never throws but bad_alloc.
    bool should_log(const std::string& address, std::time_t now);

  private:
    std::map<std::string, std::time_t> last_logged_;
};

// Logs the refusal of `peer` (not in [FastCGI] AllowedClients) when `refusals` says so: at once,
// before the connection closes, so that the line is there when the client sees the close. Each
// process that accepts keeps its own log. Never throws but bad_alloc.
void note_refused_client(RefusalLog& refusals, const sockaddr* peer, socklen_t length);

// Gives the socket file at `path` mode 0660 and the group named `group` (empty: the process's
// own group, which it keeps). Throws AccessError when the group is unknown or the file cannot be
// changed.
void restrict_socket_file(const std::string& path, const std::string& group);

// For a process running as root: switches to account `user` (its group and supplementary
// groups, then the account itself) and makes sure root cannot be taken back. Without `user`,
// a root process refuses to go on unless `allow_root`. A process not running as root is left as
// it is (a `user` other than its own is then refused). Throws AccessError naming the setting.
void give_up_root(const std::string& user, bool allow_root);

// The path of the socket file that the listening socket `fd` is bound to; empty for a TCP socket,
// an abstract or unnamed one, or when it cannot be asked.
std::string socket_file_path(int fd);

// For a listening socket handed over on standard input (spawn-fcgi, lighttpd's bin-path, a
// systemd socket unit), the same rules as a socket the process opens itself: a socket file gets
// mode 0660 and group `group` when `group` is set (the manager chose them otherwise), then
// give_up_root(`user`, `allow_root`). Throws AccessError as restrict_socket_file and give_up_root.
void take_over_inherited_listener(int fd, const std::string& group, const std::string& user,
                                  bool allow_root);

}  // namespace dossierxml
