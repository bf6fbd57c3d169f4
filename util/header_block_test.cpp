/*
 * Compares header_block's whole output with literal strings, so the order of the lines, the spaces
 * and the closing empty line all count.
 */
#include "util/header_block.hpp"

#include <gtest/gtest.h>

namespace dossierxml {
namespace {

TEST(HeaderBlock, WritesTheLinesAskedForEachEndingInCrLf) {
    // The 500 case loses a CR LF inside the reason, the last case a lone LF inside the type; its
    // length of 0 must still be written.
    const struct {
        HeaderBlock head;
        const char* expected;
    } cases[] = {
        {{200, "OK", "text/xml", 22, true},
         "Status: 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 22\r\nContent:\r\n\r\n"},
        {{200, "OK", "text/xml", std::nullopt, true},
         "Status: 200 OK\r\nContent-Type: text/xml\r\nContent:\r\n\r\n"},
        {{500, "it\r\nfailed", "text/html", 7, false},
         "Status: 500 itfailed\r\nContent-Type: text/html\r\nContent-Length: 7\r\n\r\n"},
        {{200, "OK", "text/plain\nX-Injected: 1", 0, false},
         "Status: 200 OK\r\nContent-Type: text/plainX-Injected: 1\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(header_block(c.head), c.expected);
}

}  // namespace
}  // namespace dossierxml
