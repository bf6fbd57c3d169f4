// The CGI side of a request: the request read from the environment the web server set, answered,
// and the finished answer written to standard output.
#pragma once

#include <string_view>

#include "dossier/web_request.hpp"

namespace dossierxml {

// The request of PATH_INFO and QUERY_STRING of the environment (missing ones read as empty).
CgiRequest cgi_request_from_environment();

// Writes a finished answer, header block then body, whole to file descriptor `fd` (one writev
// call unless the descriptor takes less); a body spilled to its temporary file goes from the file
// to `fd` in the kernel (sendfile), read back in pieces where `fd` does not take that. Throws
// std::system_error when the descriptor or the file fails.
void write_answer(int fd, std::string_view header, const ByteBuffer& body);

// Answers the CGI request of the environment on standard output and returns the exit code: 0,
// or 1 when the answer could not be written (the web server went away). Never throws.
int serve_cgi_request() noexcept;

}  // namespace dossierxml
