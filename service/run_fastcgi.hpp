// The FastCGI service as the run description asks for it: the listening socket opened (or taken
// from standard input), then the supervised pool of workers answering the requests (one worker
// or more: every persistent run is a pool).
#pragma once

#include "service/run_description.hpp"

namespace dossierxml {

// Serves FastCGI as `run` (FastCgiPool) says and returns the exit code: 0 after
// a stop signal, or once an upgrade's proving run proved the program (run_pool); 1 when the socket
// cannot be opened or fails, or the pool stops in a crash loop; 2 for a setting that does not read,
// or a [FastCGI] AllowedClients, SocketGroup or User that cannot be used (one line on standard
// error says why). Never writes to standard output.
int run_fastcgi(const RunDescription& run);

}  // namespace dossierxml
