/*
 * Reads a CGI request from environment variables and writes the finished answer to a descriptor.
 * The answer is complete before its first byte goes out, so a failure while answering cannot leave
 * half a page behind. Writing takes one of two routes: a body held in memory goes out together
 * with its header, a spilled one as header, file part, then the part still in memory.
 */
#include "service/cgi_host.hpp"

#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "config/diagnostics.hpp"
#include "service/answer.hpp"
#include "util/write_all.hpp"

namespace dossierxml {
namespace {

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

CgiRequest cgi_request_from_environment() {
    return CgiRequest(env_or_empty("PATH_INFO"), env_or_empty("QUERY_STRING"));
}

namespace {

void write_pieces(int fd, const std::vector<std::string_view>& pieces) {
    const auto write_some = [fd](const iovec* parts, int count) {
        return ::writev(fd, parts, count);
    };
    // A blocking descriptor: nothing to wait for.
    const auto would_block = [] {
        throw std::system_error(EAGAIN, std::generic_category(), "writing the answer");
    };
    try {
        write_all(pieces, write_some, would_block);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "writing the answer");
    }
}

// Sends the first `size` bytes of file `from` to `fd` with sendfile; false when `fd` does not
// take sendfile at all (nothing was sent then).
bool send_from_file(int fd, int from, std::size_t size) {
    off_t at = 0;
    while (static_cast<std::size_t>(at) < size) {
        // sendfile moves `at` forward itself: with 5000 bytes to send and 2000 taken, `at` is 2000
        // and the next call asks for 3000.
        const ssize_t n = ::sendfile(fd, from, &at, size - static_cast<std::size_t>(at));
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        // Falling back is allowed only while nothing was sent; later, the caller would send the
        // body again from its start and repeat bytes.
        if (n < 0 && at == 0 && (errno == EINVAL || errno == ENOSYS))
            return false;
        // Zero means the file ended before `size` bytes; errno is not set then, so EIO stands in
        // for it.
        throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "writing the answer");
    }
    return true;
}

}  // namespace

void write_answer(int fd, std::string_view header, const ByteBuffer& body) {
    if (!body.spilled()) {
        write_pieces(fd, {header, body.view()});
        return;
    }
    // The header is out before the body's route is chosen, so neither route below may send it
    // again.
    write_pieces(fd, {header});
    const ByteBuffer::SpilledPart file = body.spilled_part();
    if (send_from_file(fd, file.fd, file.size)) {
        write_pieces(fd, {body.memory_part()});
        return;
    }
    std::vector<char> scratch(1 << 20);
    body.each_piece(scratch, [fd](std::string_view piece) { write_pieces(fd, {piece}); });
}

int serve_cgi_request() noexcept {
    // Declared outside the lambda because the body, and the file it may have spilled to, must last
    // until write_answer is done.
    CgiResponse response;
    const std::string header = answer_or_last_resort(response, [&] {
        const CgiRequest request = cgi_request_from_environment();
        const DiagnosticRequestScope diagnostics(request.path(), request.query_string());
        report_unreadable_settings();
        ModuleConnections connections;
        return answer_request(request, connections, response);
    });
    try {
        write_answer(STDOUT_FILENO, header, response.body);
    } catch (const std::exception& e) {
        // The web server went away: nobody is left to answer.
        log_failure(std::string("writing the answer failed: ") + e.what());
        return 1;
    }
    return 0;
}

}  // namespace dossierxml
