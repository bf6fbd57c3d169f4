// Writers of text into an answer body in its final encoding, Windows-1252, in one pass: the text
// is read character by character (from UTF-8 or from the UTF-16 the drivers hand over), escaped or
// cleaned, and each character written as its code-page byte, with no intermediate string.
//
// A character the code page lacks is written as "?", an unpaired UTF-16 surrogate or an invalid
// UTF-8 sequence too. The writers of XML element text also write as "?" every control character
// that XML 1.0 forbids (U+0000-U+0008, U+000B, U+000C, U+000E-U+001F): tab, LF and CR stay. Every
// writer throws only std::bad_alloc (from the buffer).
#pragma once

#include <string_view>

#include "util/byte_buffer.hpp"

namespace dossierxml {

// The text as it is (for the bodies that are not XML: error pages and plain texts).
void append_cp1252(ByteBuffer& out, std::string_view utf8);
void append_cp1252(ByteBuffer& out, std::u16string_view utf16);

// The text of an XML answer as it is (markup, or a value that needs no escaping), the controls
// XML forbids written as "?".
void append_element_text(ByteBuffer& out, std::string_view utf8);

// The text with "&", "<" and ">" written as entities and the controls XML forbids as "?": the
// bytes of utf8_to_cp1252(xml_text(text)) with those controls' bytes replaced.
void append_xml_text(ByteBuffer& out, std::string_view utf8);
void append_xml_text(ByteBuffer& out, std::u16string_view utf16);

// The text cleaned as EscXml(text, 0) cleans it, the controls XML forbids as "?": the bytes of
// utf8_to_cp1252(EscXml(utf16_to_utf8(utf16), 0)) with those controls' bytes replaced.
void append_cleaned_text(ByteBuffer& out, std::u16string_view utf16);

}  // namespace dossierxml
