// The line list in which an XML answer is assembled: one element per line, no indentation, every
// line followed by CR LF, the last one included. The lines are written straight into the answer's
// final bytes (Windows-1252), once: there is no list of strings, no join and no later conversion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/answer_text.hpp"
#include "util/byte_buffer.hpp"

namespace dossierxml {

class LineList {
  public:
    // A whole line of UTF-8 text, written as it is (the controls XML forbids as "?").
    void add(std::string_view line) {
        append_element_text(bytes_, line);
        end_line();
    }

    // Bytes already in the answer's encoding (another list's), as they are.
    void add_bytes(std::string_view bytes) { bytes_.append(bytes); }

    // "<tag>" value "</tag>", the value (UTF-8) written as it is (the controls XML forbids as
    // "?").
    void element(std::string_view tag, std::string_view value) {
        open_tag(tag);
        append_element_text(bytes_, value);
        close_tag(tag);
    }
    // "<tag>" decimal number "</tag>".
    void element(std::string_view tag, std::int64_t value);

    // "<tag>" text "</tag>", the text escaped so that it cannot break the document (xml_text).
    void text_element(std::string_view tag, std::string_view utf8) {
        open_tag(tag);
        append_xml_text(bytes_, utf8);
        close_tag(tag);
    }
    void text_element(std::string_view tag, std::u16string_view utf16) {
        open_tag(tag);
        append_xml_text(bytes_, utf16);
        close_tag(tag);
    }

    // "<tag>" text "</tag>", the text cleaned as EscXml(text, 0) cleans it.
    void cleaned_element(std::string_view tag, std::u16string_view utf16) {
        open_tag(tag);
        append_cleaned_text(bytes_, utf16);
        close_tag(tag);
    }

    // "<tag Num="number">".
    void numbered_start(std::string_view tag, std::int64_t number);

    // Holds at most `memory_bytes` of the answer in memory from now on: the bytes before go on
    // in an unnamed file in `folder` (ByteBuffer::spill_past); writing then throws
    // std::system_error as well when that file cannot be made or written.
    void spill_past(std::size_t memory_bytes, std::string folder) {
        bytes_.spill_past(memory_bytes, std::move(folder));
    }

    // The answer bytes so far, while none has been spilled.
    std::string_view bytes() const { return bytes_.view(); }
    // Hands the bytes over, leaving the list empty.
    ByteBuffer take() { return std::move(bytes_); }

  private:
    void open_tag(std::string_view tag) {
        bytes_.push_back('<');
        bytes_.append(tag);
        bytes_.push_back('>');
    }
    void close_tag(std::string_view tag) {
        bytes_.append("</");
        bytes_.append(tag);
        bytes_.append(">\r\n");
    }
    void end_line() { bytes_.append("\r\n"); }
    void append_number(std::int64_t value);

    ByteBuffer bytes_;
};

}  // namespace dossierxml
