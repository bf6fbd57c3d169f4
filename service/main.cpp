// dossierxml.cgi: serves one HTTP request through the CGI interface and exits; or, started by a
// FastCGI process manager or with --fastcgi ADDRESS, serves FastCGI requests until stopped; or
// runs one of the commands of a person at a shell. The command line is read once, into the
// description of the run (run_description.hpp), and the run is what it says.
#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "pool/pool_settings.hpp"
#include "service/cgi_host.hpp"
#include "service/command_line.hpp"
#include "service/run_description.hpp"
#include "service/run_fastcgi.hpp"

namespace dossierxml {
namespace {

// The surroundings the run depends on, each looked at once: a CGI request's environment, else
// a listening socket on standard input.
RunSurroundings surroundings() {
    RunSurroundings around;
    around.cgi_request = is_cgi_request();
    around.listening_stdin = !around.cgi_request && stdin_is_listening_socket();
    return around;
}

int run(const RunDescription& run) {
    using Mode = RunDescription::Mode;
    switch (run.mode) {
        case Mode::Cgi:
            return serve_cgi_request();
        case Mode::FastCgiPool:
            return run_fastcgi(run);
        default:
            return run_command(run, std::cout, std::cerr);
    }
}

}  // namespace
}  // namespace dossierxml

int main(int argc, char** argv) {
    using namespace dossierxml;
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    RunDescription description;
    try {
        description = describe_run(args, surroundings(), kMaxWorkers);
    } catch (const NothingAsked&) {
        return nothing_asked(std::cerr);
    } catch (const UsageError& e) {
        return usage_error(std::cerr, e.what());
    } catch (const std::exception& e) {
        std::cerr << "dossierxml.cgi: " << e.what() << '\n';
        return 2;
    }
    return run(description);
}
