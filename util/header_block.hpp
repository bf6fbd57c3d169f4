// The header block of an answer, as a CGI program writes it and a FastCGI application sends it
// on its output stream: the one writer of every answer's head (the dossier answers, the
// last-resort page, the pool's status page).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dossierxml {

struct HeaderBlock {
    int status = 200;
    std::string_view reason = "OK";
    std::string_view content_type = "text/html";
    std::optional<std::size_t> content_length;  // none: no Content-Length line
    // The empty "Content:" line that the dossier answers have always carried before the blank
    // line; the other answers have none.
    bool content_line = false;
};

// "Status: <status> <reason>", "Content-Type: <type>", "Content-Length: <n>" when given, the
// "Content:" line when asked, then the empty line; each line ends in CR LF. A CR or LF inside
// the reason or the type is dropped, so that no text can add a line. Throws only std::bad_alloc.
std::string header_block(const HeaderBlock& head);

// `text` without its CR and LF characters.
std::string header_safe(std::string_view text);

}  // namespace dossierxml
