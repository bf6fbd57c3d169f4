// The FastCGI host: the process serves FastCGI requests one after another on a listening socket,
// accepting only the clients of [FastCGI] AllowedClients, until SIGTERM or SIGINT ends it after
// the request in progress. It holds up to [FastCGI] MaxConnections connections (default 32) and
// serves whichever has a request ready, each with the limits of [FastCGI] (MaxParams, default
// 1048576 bytes; IdleTimeout, default 10 seconds). What the
// requests mean is the answer function's business, and what the process around it does (a pool's
// worker, a single process) is its hooks' (see serve_hooks.hpp).
#pragma once

#include "fastcgi/fastcgi_connection.hpp"
#include "fastcgi_host/fastcgi_access.hpp"
#include "fastcgi_host/listen_address.hpp"
#include "fastcgi_host/serve_hooks.hpp"
#include "util/unique_fd.hpp"

namespace dossierxml {

// Serves FastCGI connections accepted on the listening socket `listen_fd`, one request at a time,
// each answered by `answer` (its diagnostics go to the request's error stream) unless the hooks
// answer it themselves, until SIGTERM or SIGINT (after the request in progress) or until the
// hooks say the process retires; telling the web server that `workers` requests are answered at
// once (and `workers` times MaxConnections connections). SIGHUP calls hooks.reload() between two
// requests and the loop reads its settings again;
// SIGUSR1, SIGUSR2 and SIGPIPE are ignored: none of them ends the process. Returns 0 then, 1 when
// accepting or waiting keeps failing. Never writes to standard output.
int serve_listener(int listen_fd, const RequestHandler& answer, ServeHooks& hooks,
                   unsigned workers);

// [FastCGI] AllowedClients. Throws AccessError when the list does not read.
AllowedClients allowed_clients_setting();

// Listens on `address` and, started as root, gives root up ([FastCGI] User, or stays root with
// `allow_root`): a socket file gets its mode and the group of [FastCGI] SocketGroup first, while
// the process may still change them. Returns the listening socket. Throws ListenError when the
// address cannot be listened on, AccessError for a group or an account that cannot be used.
UniqueFd listen_as_told(const ListenAddress& address, bool allow_root);

}  // namespace dossierxml
