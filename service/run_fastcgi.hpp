// The FastCGI service as the run description asks for it: the listening socket opened (or taken
// from standard input), then a pool of workers or a single process answering the requests. A
// single process behaves as a pool of one: its settings are read once when it starts and again
// after SIGHUP, between two requests (never during one); SIGHUP, SIGUSR1 and SIGUSR2 never end it.
#pragma once

#include "service/run_description.hpp"

namespace dossierxml {

// Serves FastCGI as `run` (FastCgiPool or FastCgiSingle) says and returns the exit code: 0 after
// a stop signal; 1 when the socket cannot be opened or fails, or the pool stops in a crash loop;
// 2 for a setting that does not read, or a [FastCGI] AllowedClients, SocketGroup or User that
// cannot be used (one line on standard error says why). Never writes to standard output.
int run_fastcgi(const RunDescription& run);

}  // namespace dossierxml
