#include "util/answer_text.hpp"

#include "util/encoding.hpp"

namespace dossierxml {
namespace {

// The most bytes one source unit (a UTF-8 byte or a UTF-16 unit) can become: "&amp;".
constexpr std::size_t kMostBytesPerUnit = 5;

// Reads the characters of a UTF-16 text; an unpaired surrogate reads as U+FFFD.
class Utf16Reader {
  public:
    explicit Utf16Reader(std::u16string_view text) : text_(text) {}
    std::size_t units() const { return text_.size(); }
    bool done() const { return pos_ >= text_.size(); }
    char32_t next() {
        const char16_t unit = text_[pos_++];
        if (unit < 0xD800 || unit > 0xDFFF)
            return unit;
        if (unit <= 0xDBFF && pos_ < text_.size() && text_[pos_] >= 0xDC00 &&
            text_[pos_] <= 0xDFFF) {
            return 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (text_[pos_++] - 0xDC00);
        }
        return kReplacementChar;
    }

  private:
    std::u16string_view text_;
    std::size_t pos_ = 0;
};

// Reads the characters of a UTF-8 text; an invalid sequence reads as U+FFFD.
class Utf8Reader {
  public:
    explicit Utf8Reader(std::string_view text) : text_(text) {}
    std::size_t units() const { return text_.size(); }
    bool done() const { return pos_ >= text_.size(); }
    char32_t next() {
        const auto lead = static_cast<unsigned char>(text_[pos_]);
        if (lead < 0x80) {
            ++pos_;
            return lead;
        }
        const Utf8Char c = decode_utf8(text_, pos_);
        pos_ += c.length;
        return c.valid ? c.code : kReplacementChar;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

char code_page_byte(char32_t code) {
    if (code < 0x80 || (code >= 0xA0 && code <= 0xFF))
        return static_cast<char>(code);
    return cp1252_byte(code).value_or('?');
}

// Writes into room reserved in the buffer for the worst case; finish() gives back what was not
// used.
class Writer {
  public:
    Writer(ByteBuffer& out, std::size_t units)
        : out_(out),
          start_(out.size()),
          first_(out.extend(units * kMostBytesPerUnit)),
          at_(first_) {}
    void put(char c) { *at_++ = c; }
    void put(std::string_view s) {
        for (char c : s)
            *at_++ = c;
    }
    // Takes back the blanks and controls (codes up to 32) at the end of what was written.
    void drop_trailing_blanks() {
        while (at_ > first_ && static_cast<unsigned char>(at_[-1]) <= 32)
            --at_;
    }
    void finish() { out_.truncate(start_ + static_cast<std::size_t>(at_ - first_)); }

  private:
    ByteBuffer& out_;
    std::size_t start_;
    char* first_;
    char* at_;
};

template <class Reader>
void write_plain(ByteBuffer& out, Reader reader) {
    Writer w(out, reader.units());
    while (!reader.done())
        w.put(code_page_byte(reader.next()));
    w.finish();
}

template <class Reader>
void write_escaped(ByteBuffer& out, Reader reader) {
    Writer w(out, reader.units());
    while (!reader.done()) {
        const char32_t c = reader.next();
        switch (c) {
            case U'&':
                w.put("&amp;");
                break;
            case U'<':
                w.put("&lt;");
                break;
            case U'>':
                w.put("&gt;");
                break;
            default:
                w.put(code_page_byte(c));
        }
    }
    w.finish();
}

// The plain letter of an accented Spanish letter; 0 for any other character.
char plain_letter(char32_t c) {
    switch (c) {
        case U'\u00C1':
            return 'A';
        case U'\u00C9':
            return 'E';
        case U'\u00CD':
            return 'I';
        case U'\u00D3':
            return 'O';
        case U'\u00DA':
            return 'U';
        case U'\u00E1':
            return 'a';
        case U'\u00E9':
            return 'e';
        case U'\u00ED':
            return 'i';
        case U'\u00F3':
            return 'o';
        case U'\u00FA':
            return 'u';
        case U'\u00D1':
            return 'N';
        case U'\u00F1':
            return 'n';
        default:
            return 0;
    }
}

// The letter a UTF-8 text misread as Latin-1 shows as "Ã" followed by `c`; 0 when "Ã" and `c`
// form no such pair.
char misread_letter(char32_t c) {
    switch (c) {
        case U'\u00B1':
            return 'n';
        case U'\u00B3':
            return 'o';
        case U'\u00AD':
            return 'i';
        case U'\u2018':
            return 'N';
        default:
            return 0;
    }
}

// The cleaning of EscXml in one pass. EscXml applies its replacements one after the other over
// the whole text; their effect per character is: "<" and ">" vanish first (so the characters on
// either side meet), "&" becomes "&amp;", accented letters lose their accent, "Ã" followed by
// one of the four misread second characters becomes that letter, CR, LF and U+0081 vanish only
// after those pairs were looked for (so they keep "Ã" and its partner apart), and a remaining
// "Ã" becomes "A". Then blanks and controls are trimmed at both ends.
template <class Reader>
void write_cleaned(ByteBuffer& out, Reader reader) {
    Writer w(out, reader.units());
    bool pending_a = false;  // an "Ã" whose partner is not yet known
    bool started = false;    // something kept: later blanks stay
    while (!reader.done()) {
        const char32_t c = reader.next();
        if (c == U'<' || c == U'>')
            continue;
        if (pending_a) {
            pending_a = false;
            if (const char letter = misread_letter(c)) {
                w.put(letter);
                continue;
            }
            w.put('A');
        }
        if (c == U'&') {
            w.put("&amp;");
        } else if (c == U'\n' || c == U'\r' || c == U'\u0081') {
            continue;
        } else if (c == U'\u00C3') {
            pending_a = true;
        } else if (const char letter = plain_letter(c)) {
            w.put(letter);
        } else if (c <= 32 && !started) {
            continue;
        } else {
            w.put(code_page_byte(c));
        }
        started = true;
    }
    if (pending_a)
        w.put('A');
    w.drop_trailing_blanks();
    w.finish();
}

}  // namespace

void append_cp1252(ByteBuffer& out, std::string_view utf8) {
    write_plain(out, Utf8Reader(utf8));
}

void append_cp1252(ByteBuffer& out, std::u16string_view utf16) {
    write_plain(out, Utf16Reader(utf16));
}

void append_xml_text(ByteBuffer& out, std::string_view utf8) {
    write_escaped(out, Utf8Reader(utf8));
}

void append_xml_text(ByteBuffer& out, std::u16string_view utf16) {
    write_escaped(out, Utf16Reader(utf16));
}

void append_cleaned_text(ByteBuffer& out, std::u16string_view utf16) {
    write_cleaned(out, Utf16Reader(utf16));
}

}  // namespace dossierxml
