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

// The same counters in the Prometheus text exposition format, each metric with its "# HELP" and
// "# TYPE" lines: dossierxml_requests_total, dossierxml_requests_failed_total,
// dossierxml_requests_killed_total, dossierxml_requests_slow_total,
// dossierxml_workers_restarted_total, dossierxml_workers{state="busy"|"idle"|...},
// dossierxml_generation, dossierxml_start_time_seconds.
std::string status_prometheus(const Scoreboard& board);

}  // namespace dossierxml
