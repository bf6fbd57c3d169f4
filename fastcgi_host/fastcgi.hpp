// The persistent mode: the program serves FastCGI requests one after another on a listening
// socket, keeping its database connections and loaded libraries from one request to the next,
// until SIGTERM or SIGINT ends it after the request in progress; or, with [FastCGI] Workers above 1,
// a supervisor keeps a pool of such processes (see pool_supervisor.hpp). Each connection is served
// by serve_connection with the limits of section [FastCGI] of the settings (MaxParams, default
// 1048576 bytes; IdleTimeout, default 10 seconds), read when the process starts.
#pragma once

#include <optional>

namespace dossierxml {

// Decides the mode from the command line and standard input. With "--fastcgi ADDRESS" (see
// parse_listen_address), or when standard input is a listening socket handed over by a FastCGI
// process manager, serves FastCGI and returns the exit code: 0 after a stop signal, 1 when the
// socket cannot be opened or fails. Returns nothing when the process is a CGI program, also when
// the web server passed arguments: a CGI request's query words never select the mode. Never
// writes to standard output.
//
// "--workers N" after "--fastcgi ADDRESS", or alone with the socket on standard input, overrides
// [FastCGI] Workers: above 1 the process becomes the supervisor of a pool (run_pool).
std::optional<int> run_fastcgi_if_asked(int argc, char** argv);

class PoolWorker;

// Serves FastCGI connections accepted on the listening socket `listen_fd`, one request at a time,
// until SIGTERM or SIGINT (after the request in progress) or, with a pool's `worker`, until the
// worker is due to retire; telling the web server that `workers` requests are answered at once.
// Returns 0 then, 1 when accepting keeps failing. Never writes to standard output.
int serve_listener(int listen_fd, PoolWorker* worker, unsigned workers);

}  // namespace dossierxml
