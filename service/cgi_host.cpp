#include "service/cgi_host.hpp"

#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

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

void write_answer(int fd, std::string_view header, std::string_view body) {
    iovec parts[2] = {{const_cast<char*>(header.data()), header.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    iovec* part = parts;
    int count = 2;
    while (count > 0) {
        const ssize_t written = ::writev(fd, part, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "writing the answer");
        }
        auto left = static_cast<std::size_t>(written);
        while (count > 0 && left >= part->iov_len) {
            left -= part->iov_len;
            ++part;
            --count;
        }
        if (count > 0) {
            part->iov_base = static_cast<char*>(part->iov_base) + left;
            part->iov_len -= left;
        }
    }
}

}  // namespace dossierxml
