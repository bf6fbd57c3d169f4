// Strict conversions of the text form of a column value into the types the service reads. The
// drivers hand every value over as text; these decide what is a valid number or date-time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dossierxml {

// A whole number in decimal, with one optional sign and surrounding blanks. nullopt when the text
// is anything else or the value does not fit in 64 bits.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// A decimal number as databases print it ("12", "-2.5", "1.5e+20", ".5"), with optional
// surrounding blanks; one sign at most; "." is the only decimal point. A value too large for a
// double reads as an infinity of its sign, one too small as 0 (never -0). nullopt for anything
// else.
std::optional<double> parse_decimal_number(std::string_view text);

// A floating-point value (REAL, DOUBLE) that the driver hands over as text rounded to fewer
// digits than a double holds (SQLite's: 15 significant digits): as parse_decimal_number, except
// that a decimal text beyond the double range reads as the largest finite double of its sign,
// since it is the rounding of a finite value (the engine writes an infinity as a word, which
// still reads as an infinity). nullopt as parse_decimal_number.
std::optional<double> parse_rounded_real(std::string_view text);

// A date-time as databases print it: "yyyy-mm-dd", optionally followed by " " or "T" and
// "hh:mm[:ss[.fraction]]", or a time alone "hh:mm:ss[.fraction]". Gives the day count since
// 1899-12-30. nullopt when the text is not such a date-time or names a date that does not exist.
std::optional<double> parse_datetime_text(std::string_view text);

}  // namespace dossierxml
