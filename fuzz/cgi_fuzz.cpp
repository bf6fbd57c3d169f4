// Query decoding and the assembly of answers and error pages over any path and query string.
#include <fuzzer/FuzzedDataProvider.h>

#include "dossier/web_request.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace dossierxml;
using dossierxml::fuzz::require;

namespace {

// The header block of a CGI answer: lines that hold no stray CR or LF, then an empty line.
void check_header(const std::string& out, bool has_content_line) {
    const std::size_t end = out.find("\r\n\r\n");
    require(end != std::string::npos, "the answer has a header block", out);
    const std::string head = out.substr(0, end + 2);
    require(head.rfind("Status: ", 0) == 0, "the answer starts with its status", head);
    std::size_t start = 0;
    while (start < head.size()) {
        const std::size_t line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end - start);
        require(line.find_first_of("\r\n") == std::string::npos, "no bare CR or LF in a header",
                head);
        start = line_end + 2;
    }
    const std::string body = out.substr(end + 4);
    const std::size_t length = head.find("\r\nContent-Length: ");
    if (length != std::string::npos) {
        require(std::stoul(head.substr(length + 18)) == body.size(),
                "Content-Length counts the body", head);
    } else {
        require(body.empty(), "a body has its Content-Length", head);
    }
    require(!has_content_line || head.find("\r\nContent:\r\n") != std::string::npos,
            "the Content line is there", head);
}

// The bytes that leave the process for `response`: its header block, then its body.
std::string answer_of(const CgiResponse& response) {
    return cgi_header(response) + std::string(response.body.view());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string path = input.ConsumeRandomLengthString(256);
    const std::string name = input.ConsumeRandomLengthString(32);
    const std::string query = input.ConsumeRemainingBytesAsString();

    std::string message;
    std::string value;
    try {
        const CgiRequest request(path, query);
        value = request.field(name);
        require(fuzz::valid_utf8(value), "a decoded field is UTF-8", query);
        require(request.field(name) == value, "a field reads the same twice", query);
    } catch (const UrlDecodeError& e) {
        message = e.what();
        require(query.find('%') != std::string::npos, "only a % escape fails to decode", query);
    }

    // The answer holding the value, then the error page about the same request.
    CgiResponse response;
    response.set_text(value);
    check_header(answer_of(response), true);
    set_error_page(response, message.empty() ? value : message, path);
    const std::string page = answer_of(response);
    check_header(page, true);
    require(page.rfind("Status: 500 ", 0) == 0, "the error page is a 500", page);

    const std::string escaped = html_escape(value + path);
    require(escaped.find_first_of("<>\"") == std::string::npos, "HTML-escaped text", escaped);

    check_header(last_resort_output(path, value), false);
    return 0;
}
