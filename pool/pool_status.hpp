// The status page of the FastCGI pool, read off the scoreboard: plain text for a person, or the
// Prometheus text format for a monitoring system. Never shows a query string: it may carry a
// dossier's identity.
#pragma once

#include <string>

#include "pool/scoreboard.hpp"

namespace dossierxml {

// The plain text: start time, generation, the program it runs (path, version and build time),
// workers total, busy and idle, the counters, then one line per worker (pid, state, requests, and
// the path and seconds of a request in progress).
std::string status_text(const Scoreboard& board);

// The same figures in the Prometheus text exposition format, each metric with its "# HELP" and
// "# TYPE" lines: the counters, the gauges (generation, start time, connections, workers by
// state, workers waiting on each outside service) and the histograms (request duration and
// database time by kind, outside call duration by service and outcome). The README lists every
// one of them, from this output (PoolStatus.TheReadmeListsExactlyTheMetricsOfThePage checks it).
std::string status_prometheus(const Scoreboard& board);

}  // namespace dossierxml
