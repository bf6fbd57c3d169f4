/*
 * Handles UTF-8 in two ways. Rules about ASCII characters run byte by byte, which works because no
 * byte of a multi-byte character is below 128; saco_campo and EscXml decode whole characters,
 * since a delimiter or an accented letter may take several bytes. Trimming has one rule, in
 * is_trimmed_away, which trim, EscXml and, on request, saco_campo share. NodeName_sin_NS is field
 * splitting with a colon as the delimiter.
 */
#include "util/strings.hpp"

#include "util/encoding.hpp"
#include "util/text_cleaning.hpp"

namespace dossierxml {
namespace {

bool is_trimmed_away(char c) {
    // Where char is signed, the two bytes of "ñ" are negative and would count as 32 or less; the
    // cast makes them 195 and 177, so they stay.
    return static_cast<unsigned char>(c) <= 32;
}

// Reads the characters of a UTF-8 text for the cleaning rule. The bytes of an invalid sequence
// pass through as they are (kRawByte + the byte): no replacement of the rule matches them.
class RawPreservingUtf8Reader {
  public:
    static constexpr char32_t kRawByte = 0x110000;  // above every Unicode character
    explicit RawPreservingUtf8Reader(std::string_view text) : text_(text) {}
    bool done() const { return pos_ >= text_.size(); }
    char32_t next() {
        const Utf8Char c = decode_utf8(text_, pos_);
        if (c.valid) {
            pos_ += c.length;
            return c.code;
        }
        // Byte by byte: no valid character starts inside an invalid sequence.
        return kRawByte + static_cast<unsigned char>(text_[pos_++]);
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string_view trimmed(std::string_view s) noexcept {
    while (!s.empty() && is_trimmed_away(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_trimmed_away(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string trim(std::string_view s) {
    return std::string(trimmed(s));
}

std::optional<long long> digits_value(std::string_view text, std::size_t max_digits) noexcept {
    // Eighteen digits stay below 10^18, which long long holds, so the loop needs no overflow
    // check.
    if (text.empty() || text.size() > max_digits || max_digits > 18)
        return std::nullopt;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // For "42": 0 * 10 + 4 = 4, then 4 * 10 + 2 = 42.
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string pongo_ceros(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c == ' ') {
            c = '0';
        }
    }
    return out;
}

std::string StrQuoted(std::string_view s, bool /*ReplaceQuote*/, bool /*btrim*/) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    out += '\'';
    return out;
}

std::string saco_campo(std::string_view s, int i, char32_t del, char32_t /*escape*/, bool cortar) {
    if (s.empty() || i < 1) {
        return {};
    }
    std::string field;
    int number = 1;
    // Flips at each double quote, so a quote that is never closed shields `del` up to the end of
    // the text.
    bool inside_quotes = false;
    for (std::size_t pos = 0; pos < s.size();) {
        const Utf8Char c = decode_utf8(s, pos);
        const std::string_view bytes = s.substr(pos, c.length);
        pos += c.length;
        if (c.valid && c.code == U'"') {
            inside_quotes = !inside_quotes;
        }
        // Quotes shield only `del`, not the bar: in a;"x|y" field 2 is x and field 3 is y.
        const bool separates = c.valid && ((c.code == del && !inside_quotes) || c.code == U'|');
        if (separates) {
            if (number == i) {
                break;
            }
            ++number;
            field.clear();
        } else if (!(c.valid && c.code == U'"')) {
            field += bytes;
        }
    }
    // With too few fields, `field` still holds the last one: for field 4 of "a;b;c" the count
    // stops at 3, and without this check "c" would come back.
    if (number < i) {
        return {};
    }
    return cortar ? trim(field) : field;
}

std::string NodeName_sin_NS(std::string_view NodeName) {
    if (NodeName.find(':') == std::string_view::npos) {
        return std::string(NodeName);
    }
    return saco_campo(NodeName, 2, U':', U'\0', false);
}

std::string EscXml(std::string_view source, int largo) {
    std::string text;
    text.reserve(source.size());
    RawPreservingUtf8Reader reader(source);
    clean_text(reader, [&](char32_t c) {
        if (c >= RawPreservingUtf8Reader::kRawByte)
            text += static_cast<char>(c - RawPreservingUtf8Reader::kRawByte);
        else
            append_utf8(text, c);
    });
    // The cut follows the cleaning, so `largo` counts escaped text, and precedes the trim, so
    // blanks that the cut leaves at the end go too.
    if (largo > 0) {
        text = std::string(utf16_prefix(text, static_cast<std::size_t>(largo)));
    }
    return trim(text);
}

std::string xml_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // One pass over the input, so the "&" of an entity just written is not escaped again.
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // 'A' (65) becomes 'a' (97); bytes outside A to Z are compared as they are, so "Ñ" and "ñ"
        // differ.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

}  // namespace dossierxml
