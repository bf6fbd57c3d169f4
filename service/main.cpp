// dossierxml.cgi: serves one HTTP request through the CGI interface and exits, or, started by a
// FastCGI process manager or with --fastcgi ADDRESS, serves FastCGI requests until stopped.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "service/answer.hpp"
#include "service/command_line.hpp"
#include "service/diagnostics.hpp"
#include "service/fastcgi.hpp"

int main(int argc, char** argv) {
    using namespace dossierxml;
    if (!is_cgi_request()) {
        const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
        if (const auto exit_code = run_command_line(args, std::cout, std::cerr))
            return *exit_code;
    }
    if (const auto exit_code = run_fastcgi_if_asked(argc, argv))
        return *exit_code;
    const std::string answer = answer_or_last_resort([] {
        const CgiRequest request = CgiRequest::from_environment();
        const DiagnosticRequestScope diagnostics(request.path(), request.query_string());
        report_unreadable_settings();
        ModuleConnections connections;
        return answer_request(request, connections);
    });
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);
    return 0;
}
