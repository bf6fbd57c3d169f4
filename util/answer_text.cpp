#include "util/answer_text.hpp"

#include "util/encoding.hpp"
#include "util/invariant.hpp"
#include "util/text_cleaning.hpp"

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
    char32_t next() { return next_utf16_char(text_, pos_); }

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

// The byte of `code` in the text of an XML element: a control character XML 1.0 does not allow
// (not even as a character reference) is marked "?", as a character the code page lacks is, so
// that every XML reader can read the answer. U+FFFE and U+FFFF, which XML forbids too, are not in
// the code page.
char element_byte(char32_t code) {
    if (code >= 0x20 && code < 0x80)  // most characters: one comparison more than none
        return static_cast<char>(code);
    if (code < 0x20)
        return code == U'\t' || code == U'\n' || code == U'\r' ? static_cast<char>(code) : '?';
    return code_page_byte(code);
}

// Writes into room reserved in the buffer for the worst case; finish() gives back what was not
// used. No source unit becomes more than kMostBytesPerUnit bytes, so the room cannot run out.
class Writer {
  public:
    Writer(ByteBuffer& out, std::size_t units)
        : out_(out),
          start_(out.size()),
          first_(out.extend(units * kMostBytesPerUnit)),
          at_(first_),
          end_(first_ + units * kMostBytesPerUnit),
          kept_end_(first_) {}
    void put(char c) {
        DOSSIERXML_INVARIANT(at_ < end_);
        *at_++ = c;
    }
    void put(std::string_view s) {
        DOSSIERXML_INVARIANT(s.size() <= static_cast<std::size_t>(end_ - at_));
        for (char c : s)
            *at_++ = c;
    }
    // Marks the end of what is written so far as the end of the text kept by
    // drop_trailing_blanks().
    void keep_so_far() { kept_end_ = at_; }
    // Takes back what was written after the last keep_so_far() (the blanks and controls at the
    // end of a text, some of them written as "?").
    void drop_trailing_blanks() { at_ = kept_end_; }
    void finish() { out_.truncate(start_ + static_cast<std::size_t>(at_ - first_)); }

  private:
    ByteBuffer& out_;
    std::size_t start_;
    char* first_;
    char* at_;
    char* end_;
    char* kept_end_;
};

// `byte` is code_page_byte or element_byte.
template <class Reader>
void write_plain(ByteBuffer& out, Reader reader, char (*byte)(char32_t)) {
    Writer w(out, reader.units());
    while (!reader.done())
        w.put(byte(reader.next()));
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
                w.put(element_byte(c));
        }
    }
    w.finish();
}

// The shared cleaning rule (util/text_cleaning.hpp), trimmed at both ends: blanks and controls
// (codes up to 32) before the first kept character are skipped, those after the last taken back.
// The trim goes by the characters, not by the bytes written, since a control inside the text is
// written as "?".
template <class Reader>
void write_cleaned(ByteBuffer& out, Reader reader) {
    Writer w(out, reader.units());
    bool started = false;  // something kept: later blanks stay
    clean_text(reader, [&](char32_t c) {
        if (c <= 32 && !started)
            return;
        started = true;
        w.put(element_byte(c));
        if (c > 32)
            w.keep_so_far();
    });
    w.drop_trailing_blanks();
    w.finish();
}

}  // namespace

void append_cp1252(ByteBuffer& out, std::string_view utf8) {
    write_plain(out, Utf8Reader(utf8), code_page_byte);
}

void append_cp1252(ByteBuffer& out, std::u16string_view utf16) {
    write_plain(out, Utf16Reader(utf16), code_page_byte);
}

void append_element_text(ByteBuffer& out, std::string_view utf8) {
    write_plain(out, Utf8Reader(utf8), element_byte);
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
