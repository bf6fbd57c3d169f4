#include "service/diagnostics.hpp"

#include <cstdio>

#include "service/settings.hpp"

namespace dossierxml {

bool diagnostics_enabled() {
    static const bool enabled = own_setting("Log", "Errors") == "1";
    return enabled;
}

void log_failure(const std::string& what) noexcept {
    try {
        if (!diagnostics_enabled())
            return;
        std::string line = "dossierxml: " + what;
        for (char& c : line) {
            if (c == '\r' || c == '\n')
                c = ' ';
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
        // Diagnostics must never change the answer.
    }
}

}  // namespace dossierxml
