#include "fuzz/fuzz_check.hpp"

#include "util/text.hpp"

namespace dossierxml::fuzz {

bool valid_utf8(std::string_view text) {
    return sanitize_utf8(text) == text;
}

}  // namespace dossierxml::fuzz
