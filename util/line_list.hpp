// The line list in which an XML answer is assembled: one text line per element, no indentation.
#pragma once

#include <string>
#include <vector>

namespace dossierxml {

using LineList = std::vector<std::string>;

// Every line followed by a carriage return and a line feed, the last one included.
inline std::string line_list_text(const LineList& lines) {
    std::size_t size = 0;
    for (const auto& line : lines) size += line.size() + 2;
    std::string text;
    text.reserve(size);
    for (const auto& line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

// "<tag>" value "</tag>", the value written as given.
inline std::string element(const char* tag, const std::string& value) {
    std::string line;
    line.reserve(value.size() + 32);
    line.append("<").append(tag).append(">").append(value).append("</").append(tag).append(">");
    return line;
}

}  // namespace dossierxml
