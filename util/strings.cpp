#include "util/strings.hpp"

#include <array>
#include <utility>

#include "util/encoding.hpp"

namespace dossierxml {
namespace {

bool is_trimmed_away(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

void replace_all(std::string& s, std::string_view pattern, std::string_view replacement) {
    std::string out;
    out.reserve(s.size());
    std::size_t from = 0;
    for (auto at = s.find(pattern); at != std::string::npos; at = s.find(pattern, from)) {
        out.append(s, from, at - from);
        out.append(replacement);
        from = at + pattern.size();
    }
    out.append(s, from);
    s = std::move(out);
}

}  // namespace

std::string trim(std::string_view s) {
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && is_trimmed_away(s[begin])) {
        ++begin;
    }
    while (end > begin && is_trimmed_away(s[end - 1])) {
        --end;
    }
    return std::string(s.substr(begin, end - begin));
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
    bool inside_quotes = false;
    for (std::size_t pos = 0; pos < s.size();) {
        const Utf8Char c = decode_utf8(s, pos);
        const std::string_view bytes = s.substr(pos, c.length);
        pos += c.length;
        if (c.valid && c.code == U'"') {
            inside_quotes = !inside_quotes;
        }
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
    // Order matters: the ampersand goes first so that it is escaped exactly once, and the
    // mis-decoded UTF-8 forms (starting with U+00C3) go before the bare U+00C3.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kReplacements{{
        {"&", "&amp;"},
        {"<", ""},
        {">", ""},
        {"\u00C1", "A"},
        {"\u00C9", "E"},
        {"\u00CD", "I"},
        {"\u00D3", "O"},
        {"\u00DA", "U"},
        {"\u00E1", "a"},
        {"\u00E9", "e"},
        {"\u00ED", "i"},
        {"\u00F3", "o"},
        {"\u00FA", "u"},
        {"\u00D1", "N"},
        {"\u00F1", "n"},
        {"\u00C3\u00B1", "n"},
        {"\u00C3\u00B3", "o"},
        {"\u00C3\u00AD", "i"},
        {"\u00C3\u2018", "N"},
        {"\n", ""},
        {"\r", ""},
        {"\u00C3", "A"},
        {"\u0081", ""},
    }};
    std::string text(source);
    for (const auto& [pattern, replacement] : kReplacements) {
        replace_all(text, pattern, replacement);
    }
    if (largo > 0) {
        text = std::string(utf16_prefix(text, static_cast<std::size_t>(largo)));
    }
    return trim(text);
}

std::string xml_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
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
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace dossierxml
