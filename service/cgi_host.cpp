/*
 * Serves one CGI request per process: the request is read from environment variables, answered on
 * connections opened for this run alone, and written to standard output. Reading and answering
 * both run inside answer_or_last_resort, so a failure there becomes the last-resort output instead
 * of ending the process. The header block comes back as the return value while the body stays in
 * the response, which must live until write_answer has sent both.
 */
#include "service/cgi_host.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>

#include "config/diagnostics.hpp"
#include "service/answer.hpp"
#include "util/write_all.hpp"

namespace dossierxml {
namespace {

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    // A missing variable comes as a null pointer, from which no std::string may be built.
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

CgiRequest cgi_request_from_environment() {
    return CgiRequest(env_or_empty("PATH_INFO"), env_or_empty("QUERY_STRING"));
}

void write_answer(int fd, std::string_view header, std::string_view body) {
    const auto write_some = [fd](const iovec* parts, int count) {
        return ::writev(fd, parts, count);
    };
    // A blocking descriptor: nothing to wait for.
    const auto would_block = [] {
        throw std::system_error(EAGAIN, std::generic_category(), "writing the answer");
    };
    try {
        write_all({header, body}, write_some, would_block);
    } catch (const std::system_error& e) {
        // Keeps the error code but gives each failed write the same wording.
        throw std::system_error(e.code(), "writing the answer");
    }
}

int serve_cgi_request() noexcept {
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

}  // namespace dossierxml
