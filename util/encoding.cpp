/*
 * Reads UTF-8 one character at a time through decode_utf8 and rewrites it as UTF-16, Windows-1252
 * or well-formed UTF-8; the way back to UTF-8 goes through append_utf8. The loops over UTF-8
 * advance by the length decode_utf8 returns, which is at least one byte even for ill-formed input,
 * so they reach the end on any text. Lengths and cuts are counted in UTF-16 units, with an
 * ill-formed sequence counting as one.
 */
#include "util/encoding.hpp"

#include <array>

namespace dossierxml {
namespace {

std::size_t utf16_units(char32_t code) {
    return code >= 0x10000 ? 2 : 1;
}

// Characters of Windows-1252 bytes 0x80 to 0x9F. The five positions the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the C1 control of the same number.
constexpr std::array<char32_t, 32> kCp1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

// The lead byte settles how many bytes follow, which of its bits belong to the character and the
// range of the second byte. Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to
// 0x20AC.
Utf8Char decode_utf8(std::string_view s, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(s[pos]);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    int continuation_bytes = 0;
    char32_t code = 0;
    unsigned char low = 0x80;   // range of the first continuation byte (no overlong forms,
    unsigned char high = 0xBF;  // no surrogates, nothing above U+10FFFF)
    // C0 and C1 are left out because they could only spell characters below 0x80 in two bytes;
    // they end in the last branch, like a continuation byte with no lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation_bytes = 1;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation_bytes = 2;
        code = lead & 0x0F;
        // After E0 a byte below A0 would spell a character under U+0800, and after ED one above 9F
        // would spell a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation_bytes = 3;
        code = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {kReplacementChar, 1, false};
    }
    std::size_t length = 1;
    for (int k = 0; k < continuation_bytes; ++k) {
        if (pos + length >= s.size()) {
            return {kReplacementChar, length, false};
        }
        const auto byte = static_cast<unsigned char>(s[pos + length]);
        // The byte that does not fit is left out of the length, so the caller reads it next as a
        // start of its own: E2 82 78 gives one U+FFFD and then "x".
        if (byte < low || byte > high) {
            return {kReplacementChar, length, false};
        }
        // The narrowed range holds for the second byte alone; later ones may be anything from 80
        // to BF.
        low = 0x80;
        high = 0xBF;
        code = (code << 6) | (byte & 0x3F);
        ++length;
    }
    return {code, length, true};
}

// The code is not checked: for well-formed output it must be at most U+10FFFF and no surrogate.
// U+00F1 becomes C3 B1.
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The first `units` UTF-16 code units of `s`; a character that would only fit in half is left out.
std::string_view utf16_prefix(std::string_view s, std::size_t units) {
    std::size_t pos = 0;
    std::size_t counted = 0;
    while (pos < s.size()) {
        const Utf8Char c = decode_utf8(s, pos);
        // Tested before counting, so a surrogate pair goes in whole or not at all: two units of
        // "a" followed by U+1F600 give just "a".
        if (counted + utf16_units(c.code) > units) {
            break;
        }
        counted += utf16_units(c.code);
        pos += c.length;
    }
    return s.substr(0, pos);
}

std::string utf16_cut(std::string_view s, std::size_t units) {
    return std::string(utf16_prefix(s, units));
}

std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Char c = decode_utf8(utf8, pos);
        units += utf16_units(c.code);
        pos += c.length;
    }
    return units;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
    std::u16string out;
    assign_utf8_as_utf16(out, utf8);
    return out;
}

void assign_utf8_as_utf16(std::u16string& out, std::string_view utf8) {
    out.clear();
    // The byte count is enough room, as no sequence gives more units than it has bytes: four bytes
    // give two units, an ill-formed one gives one.
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Char c = decode_utf8(utf8, pos);
        pos += c.length;
        if (c.code >= 0x10000) {
            // U+1F600 leaves the offset 0xF600, whose upper ten bits give D83D and lower ten DE00.
            const char32_t offset = c.code - 0x10000;
            out += static_cast<char16_t>(0xD800 + (offset >> 10));
            out += static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
        } else {
            out += static_cast<char16_t>(c.code);
        }
    }
}

std::string utf16_to_utf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    // There is no step in the loop header because next_utf16_char moves i itself, by one unit or
    // two.
    for (std::size_t i = 0; i < utf16.size();)
        append_utf8(out, next_utf16_char(utf16, i));
    return out;
}

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Utf8Char c = decode_utf8(bytes, pos);
        if (c.valid) {
            out += bytes.substr(pos, c.length);
        } else {
            append_utf8(out, kReplacementChar);
        }
        pos += c.length;
    }
    return out;
}
std::optional<char> cp1252_byte(char32_t code) {
    if (code < 0x80 || (code >= 0xA0 && code <= 0xFF)) {
        return static_cast<char>(code);
    }
    // A C1 control whose byte the page gives to another character, such as U+0080, is not in the
    // table and ends as nullopt.
    for (std::size_t k = 0; k < kCp1252High.size(); ++k) {
        if (kCp1252High[k] == code) {
            return static_cast<char>(0x80 + k);
        }
    }
    return std::nullopt;
}

std::string utf8_to_cp1252(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Char c = decode_utf8(utf8, pos);
        pos += c.length;
        const auto byte = c.valid ? cp1252_byte(c.code) : std::nullopt;
        out += byte.value_or('?');
    }
    return out;
}

std::string cp1252_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char b : bytes) {
        // A plain char may be signed, which would make bytes from 0x80 up negative and spoil the
        // range test and the table index.
        const auto byte = static_cast<unsigned char>(b);
        append_utf8(out, byte >= 0x80 && byte <= 0x9F ? kCp1252High[byte - 0x80] : char32_t{byte});
    }
    return out;
}

}  // namespace dossierxml
