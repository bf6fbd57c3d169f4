// The small text functions of the dossier answers: case-insensitive comparison, trimming, zero
// padding, SQL literals, field splitting, XML cleaning and escaping. All text is UTF-8 in
// std::string; where a length matters it counts UTF-16 code units. None of these functions throws
// on any input, and none depends on the C locale.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dossierxml {

// True when `a` and `b` are equal once the ASCII letters are compared without regard to case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Removes every leading and trailing character whose code is 32 or less.
std::string trim(std::string_view s);
// The same, as a view into `s`.
std::string_view trimmed(std::string_view s) noexcept;

// The value of `text` when it is 1 to `max_digits` ASCII digits and nothing else (no sign, no
// blank); nothing otherwise. `max_digits` is at most 18, so that the value always fits.
std::optional<long long> digits_value(std::string_view text, std::size_t max_digits = 9) noexcept;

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

}  // namespace dossierxml
