// The FastCGI host's settings, as the pool's supervisor reads them at its start and at each reload
// for its hub and its workers: the limits of a connection, the clients allowed, and the listening
// socket opened as [FastCGI] says.
#pragma once

#include "fastcgi/fastcgi_connection.hpp"
#include "fastcgi_host/fastcgi_access.hpp"
#include "fastcgi_host/listen_address.hpp"
#include "util/unique_fd.hpp"

namespace dossierxml {

// The settings of the hub and of the workers that accept connections, read at the start and
// again at each reload.
struct HubSettings {
    ConnectionLimits limits;  // limits.max_connections: the pool's connections at once
    AllowedClients allowed;
    // [FastCGI] MaxPendingMemory: the bytes held at once, over every connection, of requests
    // read only in part; past it the one begun the longest ago is closed.
    std::size_t max_pending_bytes = std::size_t{64} << 20;
};

// The limits of a FastCGI connection as [FastCGI] MaxParams, IdleTimeout and MaxConnections say,
// for a pool of `workers`.
ConnectionLimits connection_limits_setting(unsigned workers);

// The hub's settings ([FastCGI] MaxPendingMemory and AllowedClients besides the connection
// limits); a client list that does not read (a reload) leaves loopback only, and says
// so.
HubSettings hub_settings(unsigned workers);

// [FastCGI] AllowedClients. Throws AccessError when the list does not read.
AllowedClients allowed_clients_setting();

// Listens on `address` and, started as root, gives root up ([FastCGI] User, or stays root with
// `allow_root`): a socket file gets its mode and the group of [FastCGI] SocketGroup first, while
// the process may still change them. Returns the listening socket. Throws ListenError when the
// address cannot be listened on, AccessError for a group or an account that cannot be used.
UniqueFd listen_as_told(const ListenAddress& address, bool allow_root);

}  // namespace dossierxml
