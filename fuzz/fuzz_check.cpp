/*
 * Text counts as valid when sanitizing it changes nothing.
 */
#include "fuzz/fuzz_check.hpp"

#include "util/encoding.hpp"

namespace dossierxml::fuzz {

bool valid_utf8(std::string_view text) {
    return sanitize_utf8(text) == text;
}

}  // namespace dossierxml::fuzz
