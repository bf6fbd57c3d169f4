// Operator diagnostics, off by default: with "[Log] Errors=1" in the service's settings file,
// each failure is written as one line on standard error, which the web server keeps in its error
// log. Callers pass texts that hold no password or credential.
#pragma once

#include <string>

namespace dossierxml {

// True when the settings switch the diagnostics on. Read once per process.
bool diagnostics_enabled();

// Writes "dossierxml: <what>" on standard error when the diagnostics are on; nothing otherwise.
// Line breaks inside `what` become blanks. Never throws.
void log_failure(const std::string& what) noexcept;

// Writes a finished line to where log_failure writes now (the current sink or standard error).
// Has the shape of a sink so that a loaded library's diagnostics can follow the program's.
// Never throws.
void deliver_failure_line(void* context, const std::string& line) noexcept;

// While it lives, log_failure hands its lines (ended by a line feed) to `sink` with `context`
// instead of writing them on standard error: a persistent process sends them to the request's
// own error stream. The previous destination comes back when it goes.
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

}  // namespace dossierxml
