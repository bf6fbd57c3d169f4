/*
 * Writes the lines of an XML answer that carry an integer, putting the digits between tag pieces
 * in the list's single byte buffer.
 */
#include "util/line_list.hpp"

#include <charconv>

namespace dossierxml {

void LineList::append_number(std::int64_t value) {
    // An int64 takes at most 20 characters with its sign, so to_chars always has room and its
    // error code needs no check.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    bytes_.append(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void LineList::element(std::string_view tag, std::int64_t value) {
    open_tag(tag);
    append_number(value);
    close_tag(tag);
}

void LineList::numbered_start(std::string_view tag, std::int64_t number) {
    bytes_.push_back('<');
    bytes_.append(tag);
    bytes_.append(" Num=\"");
    append_number(number);
    bytes_.append("\">\r\n");
}

}  // namespace dossierxml
