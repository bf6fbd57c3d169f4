#include "dossier/web_request.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "util/answer_text.hpp"
#include "util/encoding.hpp"
#include "util/header_block.hpp"
#include "util/strings.hpp"

namespace dossierxml {
namespace {

// Gives -1 for a character that is no hexadecimal digit; url_decode tests for it before combining
// two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Header values must stay on their line.
}  // namespace

std::string url_decode(std::string_view piece) {
    std::string bytes;
    bytes.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c != '%') {
            bytes += c;
        } else if (i + 1 < piece.size() && piece[i + 1] == '%') {
            // This case comes before the length test, so "%%" may end a piece. Skipping the second
            // "%" makes "%%41" give the text "%41" instead of starting an escape there.
            bytes += '%';
            ++i;
        } else if (i + 2 >= piece.size()) {
            // Positions count from 1 and name the character after the "%".
            throw UrlDecodeError("Error decoding URL style (%XX) encoded string at position " +
                                 std::to_string(i + 1));
        } else {
            const int high = hex_value(piece[i + 1]);
            const int low = hex_value(piece[i + 2]);
            if (high < 0 || low < 0) {
                throw UrlDecodeError("Invalid URL encoded character (%" +
                                     std::string(piece.substr(i + 1, 2)) + ") at position " +
                                     std::to_string(i + 1));
            }
            // For "%41" this is 4 * 16 + 1 = 65, the letter "A".
            bytes += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    // Done once all bytes are joined, because one character may span several escapes, as "%C3%B1"
    // does.
    return sanitize_utf8(bytes);
}

CgiRequest::CgiRequest(std::string path_info, std::string query_string)
    : path_(std::move(path_info)), query_string_(std::move(query_string)) {}

std::string CgiRequest::field(std::string_view name) const {
    if (!fields_) {
        std::vector<std::pair<std::string, std::string>> fields;
        std::size_t start = 0;
        // With "<=" an empty query or a trailing "&" still yields one empty piece; after the last
        // piece, start is size + 1 and the loop ends.
        while (start <= query_string_.size()) {
            std::size_t end = query_string_.find('&', start);
            if (end == std::string::npos)
                end = query_string_.size();
            // Pieces are cut at "&" before decoding but at "=" after it: an encoded "&" stays in
            // its value, while "a%3Db" becomes the name "a" with the value "b".
            const std::string decoded =
                url_decode(std::string_view(query_string_).substr(start, end - start));
            const auto eq = decoded.find('=');
            if (eq == std::string::npos) {
                fields.emplace_back(decoded, std::string());
            } else {
                fields.emplace_back(decoded.substr(0, eq), decoded.substr(eq + 1));
            }
            start = end + 1;
        }
        // Stored only when every piece has decoded; a throw above leaves fields_ unset, so the
        // next call decodes again and fails again.
        fields_ = std::move(fields);
    }
    for (const auto& [key, value] : *fields_) {
        if (equals_ignoring_ascii_case(key, name))
            return value;
    }
    return {};
}

void CgiResponse::set_text(std::string_view utf8) {
    body = ByteBuffer();
    append_cp1252(body, utf8);
}

std::string cgi_header(const CgiResponse& response) {
    std::optional<std::size_t> length;
    if (!response.body.empty())
        length = response.body.size();
    return header_block(
        {response.status_code, response.reason, response.content_type, length, true});
}

std::string html_escape(std::string_view text) {
    // Quotes are replaced after xml_text has run, so the "&" of "&quot;" is not itself escaped.
    const std::string escaped = xml_text(text);
    std::string out;
    out.reserve(escaped.size());
    for (char c : escaped) {
        if (c == '"') {
            out += "&quot;";
        } else {
            out += c;
        }
    }
    return out;
}

void set_error_page(CgiResponse& response, const std::string& message, const std::string& path) {
    response.set_text("<html><body><h1>Internal Application Error</h1>\r\n<p>" +
                      html_escape(message) + "\r\n<p><hr width=\"100%\"><i>" + html_escape(path) +
                      "</i></body></html>");
    response.status_code = 500;
    response.reason = "Internal Server Error";
}

std::string last_resort_output(const std::string& kind, const std::string& message) {
    const std::string body = utf8_to_cp1252(
        "<html><title>Internal Server Error 500</title>\r\n"
        "<h1>Internal Server Error 500</h1><hr>\r\n"
        "Exception: " +
        html_escape(kind) +
        "<br>\r\n"
        "Message: " +
        html_escape(message) + "<br></html>\r\n");
    const std::string reason = utf8_to_cp1252(message);
    return header_block({500, reason, "text/html", body.size()}) + body;
}

}  // namespace dossierxml
