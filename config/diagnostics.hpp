// Operator diagnostics. Failures are written as one line each on standard error, which the web
// server keeps in its error log, when "[Log] Errors" of the service's settings file is on (off by
// default). A settings file that exists but cannot be read is reported always: the switch itself
// is in that file, and a broken installation must not go unnoticed.
//
// Every line starts with an ISO 8601 UTC time stamp and the process id and names the request
// (path and query string, each cut at 1 KiB). Callers pass texts that hold no password or
// credential.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace dossierxml {

// True when the settings switch the diagnostics on ("[Log] Errors" is 1, true, yes or on, in any
// letter case). Read once per process.
bool diagnostics_enabled();

// Writes a diagnostic line about `what` on standard error when the diagnostics are on; nothing
// otherwise. Never throws.
void log_failure(const std::string& what) noexcept;

// Writes a diagnostic line about `what` whether the diagnostics are on or not: for the few
// events an operator must see (an outside service left alone for a while, and back). Never
// throws.
void log_always(const std::string& what) noexcept;

// Writes an event of the service on standard error, whatever the diagnostics switch and the
// failure sink say: the pool's events (a worker replaced, a reload, a slow request) belong to the
// process's own log, not to a request's. Names the request `path`?`query` when `path` is not
// empty. Never throws.
void log_event(std::string_view what, std::string_view path = {},
               std::string_view query = {}) noexcept;

// The one writer of standard error for lines of the service: writes `line` (ended by a line
// feed) whole and flushes it. Never throws.
void write_to_standard_error(std::string_view line) noexcept;

// While it lives, the diagnostic lines (ended by a line feed) go to `sink` with `context` instead
// of standard error: a persistent process sends them to the request's own error stream, which
// the web server keeps in its error log. The previous destination comes back when it goes.
class ScopedFailureSink {
  public:
    using Sink = void (*)(void* context, const std::string& line);
    ScopedFailureSink(Sink sink, void* context) noexcept;
    ~ScopedFailureSink();
    ScopedFailureSink(const ScopedFailureSink&) = delete;
    ScopedFailureSink& operator=(const ScopedFailureSink&) = delete;

  private:
    Sink previous_sink_;
    void* previous_context_;
};

// When the service's settings file exists but cannot be read, writes a diagnostic line naming its
// path and the system's reason, whether the diagnostics are on or not. Never throws.
void report_unreadable_settings() noexcept;

// Names the request that the diagnostic lines of this thread belong to, from construction to
// destruction.
class DiagnosticRequestScope {
  public:
    DiagnosticRequestScope(std::string_view path, std::string_view query);
    ~DiagnosticRequestScope();
    DiagnosticRequestScope(const DiagnosticRequestScope&) = delete;
    DiagnosticRequestScope& operator=(const DiagnosticRequestScope&) = delete;
};

// One whole diagnostic line, line break included:
// "2026-01-31T23:59:59Z dossierxml[<pid>] <path>?<query>: <what>" ("?<query>" only when there is a
// query; no request part outside a request). Path and query longer than 1 KiB are cut and marked,
// `what` is cut at 4 KiB, and line breaks inside become blanks.
std::string diagnostic_line(std::time_t when, pid_t pid, bool in_request, std::string_view path,
                            std::string_view query, std::string_view what);

}  // namespace dossierxml
