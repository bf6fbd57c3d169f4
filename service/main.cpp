// dossierxml.cgi: serves one HTTP request through the CGI interface and exits, or, started by a
// FastCGI process manager or with --fastcgi ADDRESS, serves FastCGI requests until stopped.
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "service/answer.hpp"
#include "service/cgi_host.hpp"
#include "service/command_line.hpp"
#include "config/diagnostics.hpp"
#include "fastcgi_host/fastcgi.hpp"

int main(int argc, char** argv) {
    using namespace dossierxml;
    if (!is_cgi_request()) {
        const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
        if (const auto exit_code = run_command_line(args, std::cout, std::cerr))
            return *exit_code;
    }
    if (const auto exit_code = run_fastcgi_if_asked(argc, argv))
        return *exit_code;
    CgiResponse response;
    const std::string header = answer_or_last_resort(response, [&] {
        const CgiRequest request = cgi_request_from_environment();
        const DiagnosticRequestScope diagnostics(request.path(), request.query_string());
        report_unreadable_settings();
        ModuleConnections connections;
        return answer_request(request, connections, response);
    });
    try {
        write_answer(STDOUT_FILENO, header, response.body.view());
    } catch (const std::exception& e) {
        // The web server went away: nobody is left to answer.
        log_failure(std::string("writing the answer failed: ") + e.what());
        return 1;
    }
    return 0;
}
