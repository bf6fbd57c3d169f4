// A request as the web module sees it (path and query fields), the response it fills in, and the
// bytes of the finished answer: a small header block and the body, kept apart so that the body is
// written out as it was built, never copied behind the header. The same in both modes: the hosts
// (service/) make the request from the CGI environment or the FastCGI parameters.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/byte_buffer.hpp"

namespace dossierxml {

// A query string that does not decode (a malformed "%" escape).
class UrlDecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Decodes one piece of a query string: "+" → blank, "%XX" → that byte, "%%" → "%"; the bytes are
// read as UTF-8 (invalid sequences become U+FFFD). Throws UrlDecodeError on a "%" that is
// followed neither by "%" nor by two hexadecimal digits.
std::string url_decode(std::string_view piece);

class CgiRequest {
  public:
    CgiRequest(std::string path_info, std::string query_string);

    const std::string& path() const { return path_; }
    // The query string as it arrived, not decoded.
    const std::string& query_string() const { return query_string_; }

    // The value of the first query field named `name` (matched without regard to ASCII case);
    // empty text when there is none. The whole query string is decoded at the first call: a
    // malformed escape anywhere in it throws UrlDecodeError, at that call and every later one.
    std::string field(std::string_view name) const;

  private:
    std::string path_;
    std::string query_string_;
    mutable std::optional<std::vector<std::pair<std::string, std::string>>> fields_;
};

struct CgiResponse {
    int status_code = 200;
    std::string reason = "OK";
    std::string content_type = "text/html";
    ByteBuffer body;  // the final bytes, in Windows-1252

    // Replaces the body by a UTF-8 text, converted to Windows-1252.
    void set_text(std::string_view utf8);
};

// The header block of an answer: Status, Content-Type, Content-Length (only for a non-empty
// body), "Content:" and an empty line. The body follows it unchanged.
std::string cgi_header(const CgiResponse& response);

// Turns `response` into the application error page for a handler that raised `message` while
// serving `path`. Both texts are HTML-escaped.
void set_error_page(CgiResponse& response, const std::string& message, const std::string& path);

// The complete answer written when a failure escapes the dispatch itself.
std::string last_resort_output(const std::string& kind, const std::string& message);

// Escapes "&", "<", ">" and the double quote for HTML text.
std::string html_escape(std::string_view text);

}  // namespace dossierxml
