// Base64 (RFC 4648, standard alphabet, "=" fill, one line): how credentials travel in the header
// lines of the outbound requests.
#pragma once

#include <string>
#include <string_view>

namespace dossierxml {

// The Base64 text of `bytes`: standard alphabet, padded with "=" to a multiple of four
// characters, no line breaks. The empty input gives the empty text. Never throws but
// std::bad_alloc.
std::string base64_encode(std::string_view bytes);

}  // namespace dossierxml
