/*
 * Cuts the text between two marker lines out of a file read whole, and either reports a difference
 * from the expected text as a test failure or writes the expected text back.
 */
#include "tests/support/document_part.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace dossierxml::testing {

void expect_document_part(const std::string& path, const std::string& begin,
                          const std::string& end, const std::string& expected,
                          const std::string& source) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    std::string text = read.str();
    const auto from = text.find(begin + "\n");
    const auto to = text.find(end + "\n");
    ASSERT_NE(from, std::string::npos) << path << " has no line " << begin;
    ASSERT_NE(to, std::string::npos) << path << " has no line " << end;
    // With a 5-byte marker found at 10, the part starts at 16, past the newline, and ends before
    // the end marker, so a rewrite keeps both marker lines.
    const std::size_t start = from + begin.size() + 1;
    const std::string actual = text.substr(start, to - start);
    if (actual != expected && std::getenv("DOSSIERXML_WRITE_DOCS") != nullptr) {
        text.replace(start, to - start, expected);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return;
    }
    EXPECT_EQ(actual, expected) << path << " differs from " << source
                                << " (DOSSIERXML_WRITE_DOCS=1 rewrites it)";
}

}  // namespace dossierxml::testing
