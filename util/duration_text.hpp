// The one way a duration is written for a person (log lines, the status page): seconds with a
// fixed number of decimals and the unit, "2 s", "1.5 s", "0.25 s".
#pragma once

#include <chrono>
#include <string>

namespace dossierxml {

// `seconds` with `decimals` digits after the point (0 to 9) and " s". Never throws but bad_alloc.
std::string seconds_text(double seconds, int decimals);

// A whole duration as briefly as it reads exactly: "10 s" for whole seconds, "1.5 s" or
// "0.25 s" otherwise (down to milliseconds). Never throws but bad_alloc.
std::string seconds_text(std::chrono::milliseconds duration);

}  // namespace dossierxml
