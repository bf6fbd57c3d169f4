// The worker's side of the FastCGI host. Each worker of the pool accepts connections on the
// shared listening socket itself (one idle worker woken per connection), checks AllowedClients,
// reads the request and answers it; after an answer without FCGI_KEEP_CONN it closes the
// connection first. It keeps a connection the web server keeps and answers its next requests
// itself while it has nothing else to do. A connection that must not wait in a worker goes to the
// supervisor's hub (connection_hub.hpp) over the worker's handoff socket, with the bytes read of
// it: one that did not bring a whole plain request at once (half a request, nothing yet, a
// management record), and the one it keeps when it takes another connection or a request the hub
// hands it, retires or stops. The hub hands it each request read whole on a connection it holds.
// What the requests mean is the answer function's business, and what the worker keeps around
// them (its slot of the scoreboard, its limits) is its hooks' (see serve_hooks.hpp).
#pragma once

#include "fastcgi/fastcgi_connection.hpp"
#include "fastcgi_host/host_settings.hpp"
#include "fastcgi_host/serve_hooks.hpp"

namespace dossierxml {

// Serves the connections of listening socket `listen_fd` (non-blocking, shared with the other
// workers; -1: none, only what is handed over) and the requests handed over on `handoff` (the
// worker's end of its socket to the supervisor), one at a time, each answered by `answer` (its
// diagnostics go to the request's error stream) unless the hooks answer it themselves, with the
// limits and the clients allowed of `settings`. Ends after a Stop message, when the supervisor's
// end closes, at SIGTERM or SIGINT (after the request in progress and those already handed
// over), or when the hooks say the worker retires after a request; what it keeps goes to the hub
// first. SIGHUP, SIGUSR1, SIGUSR2 and SIGPIPE are ignored. Returns 0 then, 1 when the handoff
// socket fails. Never writes to standard output.
int serve_connections(int listen_fd, int handoff, const RequestHandler& answer, ServeHooks& hooks,
                      const HubSettings& settings);

}  // namespace dossierxml
