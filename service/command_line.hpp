// The program's command line, for a person at a shell or a monitoring job: --help, --version,
// --check [--services], and the checks of --fastcgi ADDRESS before the persistent mode starts.
// A CGI request is never a command: with GATEWAY_INTERFACE or REQUEST_METHOD set the program
// answers the request, whatever its arguments.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dossierxml {

// True when the environment carries a CGI request (GATEWAY_INTERFACE or REQUEST_METHOD is set,
// even to an empty value).
bool is_cgi_request();

// Runs the command that `args` (the arguments after the program's name) asks for, printing on
// `out` (and usage errors on `err`), and returns the exit code: 0 for --help and --version, 0 or
// 2 for --check, 2 for an option this program does not know, for "--fastcgi" without one
// readable ADDRESS, and for no arguments at all when standard input is not a listening socket
// (the program run from a shell: the usage goes to `err`). nullopt when the persistent mode is
// to start: "--fastcgi ADDRESS" with an address that reads, or no arguments with a listening
// socket on standard input (a FastCGI process manager's start); the caller goes on. Never
// throws.
std::optional<int> run_command_line(const std::vector<std::string>& args, std::ostream& out,
                                    std::ostream& err);

}  // namespace dossierxml
