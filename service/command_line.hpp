// The program's commands for a person at a shell or a monitoring job: --help, --version,
// --check [--services] and --check --document CODE, and the usage errors of the command line
// (see run_description.hpp for how the words are read).
#pragma once

#include <ostream>
#include <string>

#include "service/run_description.hpp"

namespace dossierxml {

// Runs the command of `run` (Help, Version, Check or DocumentCheck), printing on `out`, and
// returns the exit code: 0 for --help and --version, 0 or 2 for the checks. A failure that
// escapes a check is one line on `err` and exit code 2. Never throws.
int run_command(const RunDescription& run, std::ostream& out, std::ostream& err);

// A command line that cannot be read: "dossierxml.cgi: WHAT" and where to find help on `err`.
// Returns 2, the exit code of a usage error.
int usage_error(std::ostream& err, const std::string& what);

// No arguments from a shell: the usage line and what the program is for on `err`. Returns 2.
int nothing_asked(std::ostream& err);

}  // namespace dossierxml
