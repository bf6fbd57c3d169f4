// dossierxml.cgi: serves one HTTP request through the CGI interface and exits, or, started by a
// FastCGI process manager or with --fastcgi ADDRESS, serves FastCGI requests until stopped.
#include <cstdio>

#include "service/answer.hpp"
#include "service/fastcgi.hpp"

int main(int argc, char** argv) {
    using namespace dossierxml;
    if (const auto code = run_fastcgi_if_asked(argc, argv))
        return *code;
    const std::string answer = answer_or_last_resort([] {
        const CgiRequest request = CgiRequest::from_environment();
        ModuleConnections connections;
        return answer_request(request, connections);
    });
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);
    return 0;
}
