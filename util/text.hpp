// Text helpers shared by the whole service: the small text functions of the dossier answers
// (zero padding, SQL literals, field splitting, XML cleaning), the text forms in which numbers and
// dates are written into the XML answers, the lenient integer reading, and the conversions between
// UTF-8 (the service's internal text), UTF-16 (how lengths and positions are counted) and
// Windows-1252 (the code page of the answer bodies).
//
// All text is UTF-8 in std::string. Where a length or a position matters it counts UTF-16 code
// units. None of these functions throws on any input, and none depends on the C locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dossierxml {

// True when `a` and `b` are equal once the ASCII letters are compared without regard to case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Removes every leading and trailing character whose code is 32 or less.
std::string trim(std::string_view s);

// `s` with every blank (U+0020) replaced by "0"; every other character and the length stay.
std::string pongo_ceros(std::string_view s);

// `s` as an SQL string literal: quoted, with every single quote doubled. The flags are accepted
// for the callers' sake and change nothing. Only for display and tests: statements bind values.
std::string StrQuoted(std::string_view s, bool ReplaceQuote, bool btrim);

// Field number `i` (from 1) of `s`, fields separated by `del` outside double quotes and by any
// "|"; double quotes are removed from the field; trimmed when `cortar`. Empty when there are
// fewer fields. `escape` is not consulted.
std::string saco_campo(std::string_view s, int i, char32_t del, char32_t escape, bool cortar);

// The local part of a qualified XML name: the text between the first colon and the next one
// (or the end); a name without a colon comes back unchanged.
std::string NodeName_sin_NS(std::string_view NodeName);

// Cleans a text for the XML answers and the number readers: escapes "&", removes "<", ">",
// CR, LF and U+0081, strips the Spanish accents (also in their mis-decoded forms), cuts to
// `largo` UTF-16 units when `largo` > 0, then trims.
std::string EscXml(std::string_view source, int largo);

// Escapes "&", "<" and ">" as entities so that a database or service text cannot break the
// XML answers; every other character is kept.
std::string xml_text(std::string_view s);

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

// The first `units` UTF-16 code units of a UTF-8 text; a character that would fit only in half is
// left out.
std::string utf16_cut(std::string_view s, std::size_t units);

// Number of UTF-16 code units of a UTF-8 text.
std::size_t utf16_length(std::string_view utf8);

std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// Windows-1252 bytes of a UTF-8 text; a character the code page lacks becomes "?".
std::string utf8_to_cp1252(std::string_view utf8);

// UTF-8 text of Windows-1252 bytes, one character per byte.
std::string cp1252_to_utf8(std::string_view bytes);

}  // namespace dossierxml
