/*
 * Checks who is connecting, limits who can connect, and drops the process's rights. AllowedClients
 * turns the setting into address bytes once, and allows compares each accepted peer with them; a
 * peer that is turned away goes to note_refused_client, which thins its log lines through the
 * caller's RefusalLog. restrict_socket_file and give_up_root act on the socket file and the
 * process, and report failure by throwing AccessError. They must run in that order, because
 * changing the file's group may need the root rights that give_up_root takes away.
 */
#include "fastcgi_host/fastcgi_access.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>

#include "config/diagnostics.hpp"
#include "config/setting_table.hpp"
#include "util/strings.hpp"

namespace dossierxml {
namespace {

// In seconds, with the end included: after a line logged at 1000, a refusal at 1059 is silent and
// one at 1060 is logged.
constexpr std::time_t kRefusalLogInterval = 60;

std::string peer_bytes(const sockaddr* address, socklen_t length) {
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        std::string bytes(10, '\0');
        bytes += "\xff\xff";
        bytes.append(reinterpret_cast<const char*>(&v4->sin_addr), sizeof v4->sin_addr);
        return bytes;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        return std::string(reinterpret_cast<const char*>(&v6->sin6_addr), sizeof v6->sin6_addr);
    }
    return {};
}

}  // namespace

// The declared default has to be readable as addresses: std::get throws std::bad_variant_access if
// the reader returned a message instead.
AllowedClients::AllowedClients()
    : clients_(std::get<ClientAddresses>(
          read_client_addresses(declaration(Setting::AllowedClients).default_text))) {}

AllowedClients AllowedClients::parse(std::string_view text) {
    if (trimmed(text).empty())
        return AllowedClients();
    auto read = read_client_addresses(text);
    if (const std::string* problem = std::get_if<std::string>(&read))
        throw AccessError(setting_name(Setting::AllowedClients) + ": " + *problem);
    AllowedClients clients;
    clients.clients_ = std::move(std::get<ClientAddresses>(read));
    return clients;
}

bool AllowedClients::allows(const sockaddr* address, socklen_t length) const {
    // The length must cover the family field before that field is read below.
    if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t)))
        return false;
    // Looks at the family alone, so a client socket without a name, whose address is no longer
    // than that field, passes too.
    if (address->sa_family == AF_UNIX)
        return true;
    if (clients_.any)
        return true;
    const std::string bytes = peer_bytes(address, length);
    // No bytes means an unknown family or a cut-off address, which is refused without looking at
    // the list.
    if (bytes.empty())
        return false;
    for (const std::string& allowed : clients_.addresses) {
        if (allowed == bytes)
            return true;
    }
    return false;
}

std::string peer_text(const sockaddr* address, socklen_t length) {
    // INET6_ADDRSTRLEN has room for the longest text of either family, with its terminator.
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
        return text;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                    sizeof text);
        return text;
    }
    return "unix";
}

// A suppressed refusal leaves the stored time as it is, so the interval runs from the last line
// logged and not from the last attempt; a client that keeps trying still shows up once a minute.
bool RefusalLog::should_log(const std::string& address, std::time_t now) {
    const auto found = last_logged_.find(address);
    if (found != last_logged_.end() && now - found->second < kRefusalLogInterval)
        return false;
    // Forget what is older than the interval, so a scan from many addresses stays bounded by
    // what one minute brings.
    for (auto it = last_logged_.begin(); it != last_logged_.end();) {
        it = now - it->second >= kRefusalLogInterval ? last_logged_.erase(it) : std::next(it);
    }
    // Stores by key and not through `found`, which the loop above may have erased.
    last_logged_[address] = now;
    return true;
}

void restrict_socket_file(const std::string& path, const std::string& group) {
    gid_t gid = static_cast<gid_t>(-1);  // -1: keep the file's group, the process's own
    if (!group.empty()) {
        const ::group* found = ::getgrnam(group.c_str());
        if (found == nullptr)
            throw AccessError(setting_name(Setting::SocketGroup) + ": no group named \"" + group +
                              "\"");
        gid = found->gr_gid;
    }
    // The owner stays as it is (-1). A process without root can only give the file to a group it
    // belongs to, otherwise chown fails; chmod is then not tried, so errno tells of the call that
    // failed.
    if (::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0 ||
        ::chmod(path.c_str(), 0660) != 0) {
        throw AccessError("cannot give the socket " + path +
                          " its group and mode: " + std::strerror(errno));
    }
}

void give_up_root(const std::string& user, bool allow_root) {
    if (::geteuid() != 0) {
        const ::passwd* self = ::getpwuid(::geteuid());
        // Naming the account the process already runs as is accepted and changes nothing. An
        // effective uid without an account entry matches no name.
        if (!user.empty() && (self == nullptr || user != self->pw_name)) {
            throw AccessError(setting_name(Setting::FastCgiUser) + "=" + user +
                              ": only a process started as root can switch accounts");
        }
        return;
    }
    if (user.empty()) {
        // The consent counts only when no account is set; with one, the switch below takes place
        // anyway.
        if (allow_root)
            return;
        throw AccessError(
            "refusing to serve FastCGI as root: set " + setting_name(Setting::FastCgiUser) +
            " to the account to run as (it takes over once the socket is bound), or pass "
            "--allow-root");
    }
    const ::passwd* account = ::getpwnam(user.c_str());
    if (account == nullptr)
        throw AccessError(setting_name(Setting::FastCgiUser) + ": no account named \"" + user +
                          "\"");
    // The groups go first, because after setuid the process no longer has the right to change
    // them. Called by root, setuid sets the real, effective and saved ids together.
    if (::initgroups(account->pw_name, account->pw_gid) != 0 || ::setgid(account->pw_gid) != 0 ||
        ::setuid(account->pw_uid) != 0) {
        throw AccessError(setting_name(Setting::FastCgiUser) + ": cannot switch to \"" + user +
                          "\": " + std::strerror(errno));
    }
    // Tries to become root again, which has to fail. An account with uid 0 is left out, since
    // there the call succeeds by right.
    if (account->pw_uid != 0 && ::setuid(0) == 0)
        throw AccessError(setting_name(Setting::FastCgiUser) +
                          ": root could be taken back after switching");
}

std::string socket_file_path(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path) ||
        address.sun_path[0] == '\0')
        return {};
    // getsockname may report more than it stored, hence the cap at the array's size; strnlen stops
    // at that size because a path that fills sun_path need not end in a zero byte.
    const std::size_t size =
        std::min<std::size_t>(length - offsetof(sockaddr_un, sun_path), sizeof address.sun_path);
    return std::string(address.sun_path, ::strnlen(address.sun_path, size));
}

void take_over_inherited_listener(int fd, const std::string& group, const std::string& user,
                                  bool allow_root) {
    // Done before root is given up, while the file can still be handed to any group. Without a
    // group the file keeps the mode and owner it came with.
    if (!group.empty()) {
        if (const std::string path = socket_file_path(fd); !path.empty())
            restrict_socket_file(path, group);
    }
    give_up_root(user, allow_root);
}

void note_refused_client(RefusalLog& refusals, const sockaddr* peer, socklen_t length) {
    // The text holds no port, so new connections from one address share one entry.
    const std::string address = peer_text(peer, length);
    if (refusals.should_log(address, std::time(nullptr))) {
        log_always("refused a FastCGI connection from " + address + ": not in " +
                   setting_name(Setting::AllowedClients));
    }
}

}  // namespace dossierxml
