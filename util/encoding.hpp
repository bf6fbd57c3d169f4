// Conversions between the three encodings of the service's text: UTF-8 (the internal text),
// UTF-16 (what the ODBC drivers hand over, and how lengths and positions are counted) and
// Windows-1252 (the code page of the answer bodies). None of these functions throws on any input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dossierxml {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One character read from UTF-8 bytes. An invalid sequence (its maximal ill-formed prefix, at
// least one byte) reads as U+FFFD with `valid` false.
struct Utf8Char {
    char32_t code;
    std::size_t length;
    bool valid;
};

// The character starting at byte `pos` (< s.size()) of `s`.
Utf8Char decode_utf8(std::string_view s, std::size_t pos);

// The character starting at unit `pos` (< text.size()) of a UTF-16 text, `pos` moved past it: two
// units for a surrogate pair, one for anything else. An unpaired surrogate reads as U+FFFD. The
// one reader of UTF-16 characters; inline because answers read every driver text through it.
inline char32_t next_utf16_char(std::u16string_view text, std::size_t& pos) {
    const char16_t unit = text[pos++];
    if (unit < 0xD800 || unit > 0xDFFF)
        return unit;
    if (unit <= 0xDBFF && pos < text.size() && text[pos] >= 0xDC00 && text[pos] <= 0xDFFF)
        return 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (text[pos++] - 0xDC00);
    return kReplacementChar;
}

// Appends the UTF-8 bytes of `code` to `out`.
void append_utf8(std::string& out, char32_t code);

// The first `units` UTF-16 code units of a UTF-8 text, as a view into it; a character that would
// fit only in half is left out.
std::string_view utf16_prefix(std::string_view s, std::size_t units);

// The first `units` UTF-16 code units of a UTF-8 text; a character that would fit only in half is
// left out.
std::string utf16_cut(std::string_view s, std::size_t units);

// Number of UTF-16 code units of a UTF-8 text.
std::size_t utf16_length(std::string_view utf8);

std::u16string utf8_to_utf16(std::string_view utf8);
// The same into `out`, which it replaces, keeping its room: for reading many values into one
// buffer. An invalid sequence becomes U+FFFD.
void assign_utf8_as_utf16(std::u16string& out, std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// The Windows-1252 byte of character `code`; nullopt when the code page lacks it.
std::optional<char> cp1252_byte(char32_t code);

// Windows-1252 bytes of a UTF-8 text; a character the code page lacks becomes "?".
std::string utf8_to_cp1252(std::string_view utf8);

// UTF-8 text of Windows-1252 bytes, one character per byte.
std::string cp1252_to_utf8(std::string_view bytes);

}  // namespace dossierxml
