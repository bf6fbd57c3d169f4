// The sockets a database driver opened for one connection, found by comparing the process's
// open sockets before and after connecting. They are the last resort of the statement watchdog:
// when a cancelled statement still does not return (the server stopped answering, so neither
// the answer nor the cancel's effect can arrive), shutting its sockets down ends the driver's
// wait at once. Each socket is known by descriptor and inode, so a descriptor that the driver
// closed and that now belongs to something else is never touched.
#pragma once

#include <sys/types.h>

#include <vector>

namespace dossierxml {

class ConnectionSockets {
  public:
    // The sockets open in this process now. Never throws but for memory.
    static ConnectionSockets open_now();
    // The sockets of `after` that are not in `before`.
    static ConnectionSockets opened_between(const ConnectionSockets& before,
                                            const ConnectionSockets& after);

    // Shuts down (both directions) every socket of the set that is still the same socket;
    // descriptors stay open for their owner to close. Never throws.
    void shut_down() const noexcept;
    bool empty() const { return sockets_.empty(); }

  private:
    struct Socket {
        int fd;
        ino_t inode;
        bool operator==(const Socket&) const = default;
    };
    std::vector<Socket> sockets_;
};

}  // namespace dossierxml
