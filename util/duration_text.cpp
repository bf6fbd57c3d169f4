/*
 * Writes seconds with a given number of decimals; the millisecond overload first finds the fewest
 * decimals that lose nothing.
 */
#include "util/duration_text.hpp"

#include <algorithm>
#include <cstdio>

namespace dossierxml {

std::string seconds_text(double seconds, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f s", std::clamp(decimals, 0, 9), seconds);
    return text;
}

std::string seconds_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    // 250 is divisible by 10 but not by 100, hence two decimals.
    const int decimals = ms % 1000 == 0 ? 0 : ms % 100 == 0 ? 1 : ms % 10 == 0 ? 2 : 3;
    return seconds_text(static_cast<double>(ms) / 1000.0, decimals);
}

}  // namespace dossierxml
