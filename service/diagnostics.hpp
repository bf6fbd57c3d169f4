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

}  // namespace dossierxml
