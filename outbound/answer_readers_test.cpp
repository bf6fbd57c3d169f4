#include "outbound/answer_readers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "outbound/xml_node.hpp"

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
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

// The seven lines of tax number `n` with nothing in it.
std::string empty_tax(int n) {
    return "<Impuesto Num=\"" + std::to_string(n) +
           "\">\r\n<Concepto></Concepto>\r\n<Codigo></Codigo>\r\n<CodigoDNA></CodigoDNA>\r\n"
           "<Moneda>1</Moneda>\r\n<Importe>           0.00</Importe>\r\n</Impuesto>\r\n";
}

std::string empty_taxes(int count) {
    std::string text;
    for (int n = 1; n <= count; ++n)
        text += empty_tax(n);
    return text;
}

TEST(ReadTaxStubAnswer, ReadsUpToAThousandTaxesAndRefusesMore) {
    LineList lines;
    lines.add("before");
    read_tax_stub_answer(stub_answer(repeated("<t/>", 1000)), lines);
    EXPECT_EQ(lines.bytes(), "before\r\n" + empty_taxes(1000));

    // A comment is a child node like any other.
    for (const std::string& taxes :
         {repeated("<t/>", 1001), repeated("<t/>", 1000) + "<!--c-->", repeated("<t/>", 100000)}) {
        LineList refused;
        refused.add("before");
        EXPECT_THROW(read_tax_stub_answer(stub_answer(taxes), refused), OutsideAnswerTooLarge);
        EXPECT_EQ(refused.bytes(), "before\r\n");
    }
}

TEST(ReadTaxStubAnswer, EntitiesAreNeitherStubsNorTheirContents) {
    const std::string stub_like = "<Numero>1</Numero><Tributos><a/><b/></Tributos>";
    // An entity named like the stub list, referred to where the list would be.
    LineList lines;
    read_tax_stub_answer("<!DOCTYPE R [<!ENTITY Talones \"" + stub_like +
                             "\"><!ENTITY Tributos \"x\">]><R>&Talones;</R>",
                         lines);
    EXPECT_EQ(lines.bytes(), "");

    // A reference among the taxes is one tax with nothing in it, as a comment is.
    const std::string prolog =
        "<!DOCTYPE R [<!ENTITY t \"<Descripcion>D</Descripcion><Monto>5</Monto>\">]>";
    read_tax_stub_answer(stub_answer("&t;<!--c-->", prolog), lines);
    EXPECT_EQ(lines.bytes(), empty_taxes(2));
}

TEST(ReadTaxStubAnswer, MalformedAnswerThrows) {
    LineList lines;
    EXPECT_THROW(read_tax_stub_answer("<R><Talones>", lines), XmlError);
    EXPECT_THROW(read_tax_stub_answer("", lines), XmlError);
    EXPECT_EQ(lines.bytes(), "");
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
