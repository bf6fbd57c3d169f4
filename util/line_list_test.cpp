/*
 * Checks the exact bytes of a small XML answer, then the buffer beneath it through growth, moves
 * and truncation. The expected text fixes line ends, escaping and the Windows-1252 encoding
 * together.
 */
#include "util/line_list.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dossierxml {
namespace {

TEST(LineList, EveryLineEndsWithCrLfInWindows1252) {
    LineList l;
    l.add("<Root>");
    l.numbered_start("Record", 7);
    l.element("Codigo", std::int64_t{-42});
    l.element("Dua", "000123");
    l.text_element("Carpeta", "A&B <\xC3\xB1>");
    // The euro sign becomes the single byte 0x80. The expected literal is split right after it, or
    // the following "1" would be read as part of the hexadecimal escape.
    l.text_element("Numero", std::u16string_view(u"\u20AC1"));
    l.cleaned_element("Cliente", u" Compa\u00F1\u00EDa & Hijos ");
    l.add("</Root>");
    EXPECT_EQ(l.bytes(),
              "<Root>\r\n<Record Num=\"7\">\r\n<Codigo>-42</Codigo>\r\n<Dua>000123</Dua>\r\n"
              "<Carpeta>A&amp;B &lt;\xF1&gt;</Carpeta>\r\n<Numero>\x80"
              "1</Numero>\r\n<Cliente>Compania &amp; Hijos</Cliente>\r\n</Root>\r\n");
    // Copied first, because bytes() is only a view of the buffer that take() moves away.
    const std::string before(l.bytes());
    const ByteBuffer taken = l.take();
    EXPECT_EQ(taken.view(), before);
    EXPECT_TRUE(l.bytes().empty());
}

TEST(ByteBuffer, KeepsEveryByteAcrossGrowthAndMoves) {
    ByteBuffer buffer;
    std::string expected;
    // The pieces add up to almost two million bytes.
    for (int i = 0; i < 300000; ++i) {  // several growths past the first block
        const std::string piece = std::to_string(i) + ",";
        buffer.append(piece);
        expected += piece;
    }
    ByteBuffer moved(std::move(buffer));
    // LineList::take() counts on a moved-from buffer being empty.
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(moved.view(), expected);
    moved.truncate(3);
    EXPECT_EQ(moved.view(), "0,1");
    ByteBuffer assigned;
    assigned = std::move(moved);
    assigned.push_back('!');
    EXPECT_EQ(assigned.view(), "0,1!");
}

}  // namespace
}  // namespace dossierxml
