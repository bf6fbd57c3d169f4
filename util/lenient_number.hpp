// The lenient number readings of request fields and service texts: they never fail, reading
// what they can (see each function). Neither throws nor depends on the C locale.
#pragma once

#include <cstdint>
#include <string_view>

namespace dossierxml {

// The lenient integer reading: leading blanks, optional sign, decimal digits or hexadecimal
// after "$", "x", "X", "0x", "0X". A fully read text gives the signed number; otherwise the
// digits read before the first character that does not fit, unsigned (0 when none).
std::int32_t lenient_int(std::string_view text);

// The lenient real reading: leading blanks, optional sign, decimal digits with an optional "."
// (digits may be missing on either side), then optionally "E" or "e", an optional sign and at
// least one digit. The point is always ".", whatever the locale. A fully read text gives its
// number (an exponent too large gives an infinity, too small 0); otherwise every digit read
// before the first character that does not fit, taken as one whole number (0 when none).
double lenient_real(std::string_view text);

}  // namespace dossierxml
