/*
 * Lists the process's sockets from /proc/self/fd, subtracts one such list from another, and shuts
 * down the sockets of a set. A set taken before connecting and one taken after go to
 * opened_between, whose result is kept for shut_down.
 */
#include "db/connection_sockets.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace dossierxml {
namespace {

bool is_socket(int fd, ino_t* inode) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode))
        return false;
    *inode = info.st_ino;
    return true;
}

}  // namespace

ConnectionSockets ConnectionSockets::open_now() {
    ConnectionSockets set;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return set;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        ino_t inode = 0;
        // The entries "." and ".." convert no digits, and the descriptor that opendir uses is gone
        // after closedir, so none of them is kept.
        if (end != entry->d_name && *end == '\0' && fd != ::dirfd(dir) &&
            is_socket(static_cast<int>(fd), &inode)) {
            set.sockets_.push_back({static_cast<int>(fd), inode});
        }
    }
    ::closedir(dir);
    return set;
}

ConnectionSockets ConnectionSockets::opened_between(const ConnectionSockets& before,
                                                    const ConnectionSockets& after) {
    ConnectionSockets added;
    for (const Socket& s : after.sockets_) {
        // Descriptor and inode must both match: descriptor 7, closed and reused for another
        // socket, has another inode and counts as added.
        if (std::find(before.sockets_.begin(), before.sockets_.end(), s) == before.sockets_.end())
            added.sockets_.push_back(s);
    }
    return added;
}

void ConnectionSockets::shut_down() const noexcept {
    for (const Socket& s : sockets_) {
        ino_t inode = 0;
        if (is_socket(s.fd, &inode) && inode == s.inode)
            ::shutdown(s.fd, SHUT_RDWR);
    }
}

}  // namespace dossierxml
