#include "util/invariant.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dossierxml {

void invariant_broken(const char* condition, const char* file, int line) noexcept {
    // One write of a line made without allocating much: the process is in a state it should
    // never reach, and the answer must not go out half built.
    char number[16];
    std::snprintf(number, sizeof number, "%d", line);
    char text[1024];
    std::size_t used = 0;
    const char* const pieces[] = {
        "dossierxml: invariant broken at ", file, ":", number, ": ", condition, "\n"};
    for (const char* piece : pieces) {
        const std::size_t n = std::min(std::strlen(piece), sizeof text - 1 - used);
        std::memcpy(text + used, piece, n);
        used += n;
    }
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, used);
    std::abort();
}

}  // namespace dossierxml
