// The text forms in which numbers are written into the XML answers: blank- or zero-padded
// integers and fixed-point numbers. None of these functions throws, and none depends on the C
// locale.
#pragma once

#include <cstdint>
#include <string>

namespace dossierxml {

// Decimal integer text right-aligned in `width` characters with blanks; never cut.
std::string right_aligned(std::int64_t value, int width);

// Zero-padded text of width `width`: pongo_ceros(right_aligned(value, width)).
std::string zero_padded(std::int64_t value, int width);

// Fixed-point text with `decimals` digits after ".", rounded half away from zero on the value's
// 15-significant-digit decimal form, right-aligned in 15 characters, never cut. A value that
// rounds to zero has no minus sign.
std::string fixed_point(double value, int decimals);

// fixed_point without its leading blanks.
std::string fixed_point_trimmed(double value, int decimals);

}  // namespace dossierxml
