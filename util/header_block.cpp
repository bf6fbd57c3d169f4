/*
 * Builds an answer's head in one string. Both free texts pass through header_safe first, so the
 * only line ends in the result are the ones appended here.
 */
#include "util/header_block.hpp"

namespace dossierxml {

std::string header_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c != '\r' && c != '\n')
            out += c;
    }
    return out;
}

std::string header_block(const HeaderBlock& head) {
    std::string out;
    out.reserve(128);
    out += "Status: " + std::to_string(head.status) + " " + header_safe(head.reason) + "\r\n";
    out += "Content-Type: " + header_safe(head.content_type) + "\r\n";
    // Tests whether a length was given, not its value, so a length of 0 still gets its line.
    if (head.content_length)
        out += "Content-Length: " + std::to_string(*head.content_length) + "\r\n";
    if (head.content_line)
        out += "Content:\r\n";
    out += "\r\n";
    return out;
}

}  // namespace dossierxml
