// The FastCGI host's settings and the worker's side of it. The pool's supervisor holds the web
// server connections (connection_hub.hpp) and hands each whole request to a free worker over the
// worker's handoff socket; the worker answers it on the connection, says it is done and is free
// again. What the requests mean is the answer function's business, and what the worker keeps
// around them (its slot of the scoreboard, its limits) is its hooks' (see serve_hooks.hpp).
#pragma once

#include "fastcgi/fastcgi_connection.hpp"
#include "fastcgi_host/connection_hub.hpp"
#include "fastcgi_host/fastcgi_access.hpp"
#include "fastcgi_host/listen_address.hpp"
#include "fastcgi_host/serve_hooks.hpp"
#include "util/unique_fd.hpp"

namespace dossierxml {

// Serves the requests handed over on `handoff` (the worker's end of its socket to the
// supervisor), one at a time, each answered by `answer` (its diagnostics go to the request's
// error stream) unless the hooks answer it themselves, with the limits of `limits` (the time a
// web server may take to read an answer; the size of a request's parameters). Ends after a Stop
// message, when the supervisor's end closes, at SIGTERM or SIGINT (after the request in progress
// and those already handed over), or when the hooks say the worker retires after a request.
// SIGHUP, SIGUSR1, SIGUSR2 and SIGPIPE are ignored. Returns 0 then, 1 when the handoff socket
// fails. Never writes to standard output.
int serve_handed_requests(int handoff, const RequestHandler& answer, ServeHooks& hooks,
                          const ConnectionLimits& limits);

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
