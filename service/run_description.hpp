// The run the command line and the process's surroundings ask for, read once when the program
// starts: a CGI request (GATEWAY_INTERFACE or REQUEST_METHOD set, whatever the arguments: a CGI
// request's query words never select the mode), the FastCGI service as a pool (of one
// worker or more) (standard input a listening socket handed over by a FastCGI process manager, or
// "--fastcgi ADDRESS"; "--workers N" and "--allow-root" in any order), or a command for a person at
// a shell or a monitoring job: --help, --version, --check [--services], --check --document CODE.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fastcgi_host/listen_address.hpp"

namespace dossierxml {

// A command line that cannot be read; what() says why.
class UsageError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// No arguments from a shell: nothing to do (a CGI answer to no request would only confuse).
class NothingAsked : public UsageError {
  public:
    NothingAsked() : UsageError("nothing asked") {}
};

struct RunDescription {
    enum class Mode { Cgi, FastCgiPool, Check, DocumentCheck, Help, Version };
    Mode mode = Mode::Cgi;
    bool check_services = false;           // Check: ask the outside services too
    std::int32_t dossier = 0;              // DocumentCheck: the dossier's code
    std::optional<ListenAddress> address;  // FastCGI: none, the socket is standard input
    std::optional<unsigned> workers;       // FastCGI: --workers; none, [FastCGI] Workers decides
    bool allow_root = false;               // FastCGI: --allow-root
};

// What the program finds around it when it starts.
struct RunSurroundings {
    bool cgi_request = false;          // see is_cgi_request
    bool listening_stdin = false;      // see stdin_is_listening_socket
};

// True when the environment carries a CGI request (GATEWAY_INTERFACE or REQUEST_METHOD is set,
// even to an empty value).
bool is_cgi_request();

// True when standard input is a listening socket: a FastCGI process manager (lighttpd's
// bin-path, spawn-fcgi, systemd's StandardInput=socket) started the program to serve on it.
bool stdin_is_listening_socket();

// The run `args` (the words after the program's name) ask for in `around`. A FastCGI run of one
// worker or more is FastCgiPool. Throws NothingAsked for no arguments from a shell
// (no CGI request, no listening socket), UsageError for an unknown, repeated or misplaced option,
// "--fastcgi" without an address that parses (parse_listen_address), "--workers" without a whole
// number from 1 to `max_workers`, the FastCGI options without --fastcgi and without a listening
// socket, and "--check --document" without a dossier code (1 to 9 digits).
RunDescription describe_run(const std::vector<std::string>& args, const RunSurroundings& around,
                            unsigned max_workers);

}  // namespace dossierxml
