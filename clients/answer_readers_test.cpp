#include "clients/answer_readers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/xml_node.hpp"

namespace dossierxml {
namespace {

// A stub answer whose first payment stub holds `taxes` (the content of its Tributos), after
// `prolog`.
std::string stub_answer(const std::string& taxes, const std::string& prolog = "") {
    return prolog + "<R><Talones><Talon><Numero>1</Numero><Tributos>" + taxes +
           "</Tributos></Talon></Talones></R>";
}

std::string repeated(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

// The seven lines of one tax with nothing in it.
LineList empty_tax(int n) {
    return {"<Impuesto Num=\"" + std::to_string(n) + "\">", "<Concepto></Concepto>",
            "<Codigo></Codigo>", "<CodigoDNA></CodigoDNA>", "<Moneda>1</Moneda>",
            "<Importe>           0.00</Importe>", "</Impuesto>"};
}

TEST(ReadTaxStubAnswer, ReadsUpToAThousandTaxesAndRefusesMore) {
    LineList lines{"before"};
    read_tax_stub_answer(stub_answer(repeated("<t/>", 1000)), lines);
    ASSERT_EQ(lines.size(), 1u + 7 * 1000);
    EXPECT_EQ(lines[7 * 999 + 1], "<Impuesto Num=\"1000\">");

    // A comment is a child node like any other.
    for (const std::string& taxes :
         {repeated("<t/>", 1001), repeated("<t/>", 1000) + "<!--c-->", repeated("<t/>", 100000)}) {
        LineList refused{"before"};
        EXPECT_THROW(read_tax_stub_answer(stub_answer(taxes), refused), OutsideAnswerTooLarge);
        EXPECT_EQ(refused, LineList{"before"});
    }
}

TEST(ReadTaxStubAnswer, EntitiesAreNeitherStubsNorTheirContents) {
    const std::string stub_like = "<Numero>1</Numero><Tributos><a/><b/></Tributos>";
    // An entity named like the stub list, referred to where the list would be.
    LineList lines;
    read_tax_stub_answer("<!DOCTYPE R [<!ENTITY Talones \"" + stub_like +
                             "\"><!ENTITY Tributos \"x\">]><R>&Talones;</R>",
                         lines);
    EXPECT_EQ(lines, LineList{});

    // A reference among the taxes is one tax with nothing in it, as a comment is.
    const std::string prolog =
        "<!DOCTYPE R [<!ENTITY t \"<Descripcion>D</Descripcion><Monto>5</Monto>\">]>";
    read_tax_stub_answer(stub_answer("&t;<!--c-->", prolog), lines);
    LineList expected = empty_tax(1);
    const LineList second = empty_tax(2);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(lines, expected);
}

TEST(ReadTaxStubAnswer, MalformedAnswerThrows) {
    LineList lines;
    EXPECT_THROW(read_tax_stub_answer("<R><Talones>", lines), XmlError);
    EXPECT_THROW(read_tax_stub_answer("", lines), XmlError);
    EXPECT_TRUE(lines.empty());
}

TEST(ReadHistoryAnswer, ReadsTheThreeValues) {
    const HistoryAnswer answer = read_history_answer(
        "<!DOCTYPE R [<!ENTITY EST_DUA \"<EST_DUA>X</EST_DUA>\">]>"
        "<R><PRDFRECTI>2019-03-20</PRDFRECTI>&EST_DUA;<TIPO_AFORO> VERDE </TIPO_AFORO></R>");
    EXPECT_EQ(answer.http_status, 200);
    ASSERT_TRUE(answer.cumplido.has_value());
    EXPECT_DOUBLE_EQ(*answer.cumplido, 43544.0);
    EXPECT_EQ(answer.estado, "");
    EXPECT_EQ(answer.canal, "VERDE");
    EXPECT_THROW(read_history_answer("no"), XmlError);
}

}  // namespace
}  // namespace dossierxml
