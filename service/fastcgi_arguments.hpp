// The persistent mode's command line: "--fastcgi ADDRESS" (the program listens itself),
// "--workers N" (the pool's size, over [FastCGI] Workers) and "--allow-root" (serve as root
// without [FastCGI] User), in any order. Without --fastcgi the listening socket is standard input.
// Read by the command line, which turns a mistake into a usage error, and by the FastCGI host.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fastcgi_host/listen_address.hpp"

namespace dossierxml {

// A persistent-mode command line that cannot be read; what() says why.
class ArgumentError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

struct PersistentArguments {
    std::optional<ListenAddress> address;  // none: the socket is standard input
    std::optional<unsigned> workers;       // none: [FastCGI] Workers decides
    bool allow_root = false;
};

// True when `args` (the words after the program's name) ask for the persistent mode: the first
// is "--fastcgi" (or "--fastcgi=..."), "--workers" or "--allow-root".
bool asks_for_persistent_mode(const std::vector<std::string>& args);

// Reads the persistent mode's words. Throws ArgumentError for an unknown or repeated option,
// "--fastcgi" without an address that parses (parse_listen_address), or "--workers" without a
// whole number from 1 to `max_workers`.
PersistentArguments parse_persistent_arguments(const std::vector<std::string>& args,
                                               unsigned max_workers);

}  // namespace dossierxml
