// The answer schemas (docs/xsd) and their validator: the golden answers and the forms the
// outside services add validate, and each kind of broken answer is refused with a message that
// names the line, the element and the fault.
#include "tests/support/xml_schema.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/e2e/e2e_fixture.hpp"
#include "util/encoding.hpp"

namespace dossierxml::testing {
namespace {

// A golden body of tests/e2e/expected: UTF-8, one element per line ended by LF.
std::string golden_text(int cod) {
    // The path is built from source_dir(), not from the working directory; golden_text(100) reads
    // document_100.xml.
    return read_file(source_dir() + "/tests/e2e/expected/document_" + std::to_string(cod) + ".xml");
}

// A UTF-8 text with LF line ends as the program sends it: CR LF line ends, Windows-1252 bytes.
std::string wire(const std::string& text) {
    // The input must have bare LF line ends: a text that already holds CR LF would come out with
    // CR CR LF. "a\nb" becomes "a\r\nb", so the number of lines stays as it was, and a line number
    // in a message is also the line in the LF text.
    std::string crlf;
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    // The conversion comes last and works on the whole text, because one character may take
    // several UTF-8 bytes: o-acute goes in as C3 B3 and comes out as the single byte F3.
    return utf8_to_cp1252(crlf);
}

// `text` with its first occurrence of `from` replaced by `to`; fails the test when absent.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Later occurrences stay untouched. The match includes tags and padding, so "<Ano>  19</Ano>"
    // and "<Ano>2019</Ano>" pick out different elements although they share a name.
    const std::size_t at = text.find(from);
    // This is EXPECT and not ASSERT because ASSERT needs a function returning void. The failure is
    // recorded and the caller goes on with the unchanged text.
    EXPECT_NE(at, std::string::npos) << "no " << from;
    // std::string::replace with npos as its position would throw std::out_of_range.
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// No messages give an empty string. The tests compare the result with "", so that a failure prints
// the validator's messages and not just a count.
std::string joined(const std::vector<std::string>& messages) {
    std::string text;
    for (const auto& m : messages)
        text += m + "\n";
    return text;
}

// Dossier 100 as it reads when both outside services answered: a clearance date, a state and a
// channel from the history service, three taxes from the tax stub service, and a Status that a
// refused history request would have left.
std::string document_with_services() {
    // Each replacement below relies on text that document_100.xml holds. If the golden file
    // changes, replaced() reports the missing fragment here, before a case built on this document
    // gives a puzzling result.
    std::string text = golden_text(100);
    text = replaced(text, "<Numerado>20190315</Numerado>\n",
                    "<Numerado>20190315</Numerado>\n<Cumplido>20190320</Cumplido>\n");
    text = replaced(text, "<Estado></Estado>", "<Estado>CANCELADO &amp; CERRADO</Estado>");
    text = replaced(text, "<Canal></Canal>", "<Canal>V</Canal>");
    // The amounts are right-aligned in 15 characters: 8 blanks and "1234.50", 11 blanks and
    // "0.00", and "123456789012.25", which fills the width exactly. The first tax has escaped text
    // and the second has empty texts with a zero amount, so both the padding and the optional
    // content are exercised.
    text = replaced(text, "<Impuestos>\n</Impuestos>\n",
                    "<Impuestos>\n"
                    "<Impuesto Num=\"1\">\n<Concepto>Tasa &amp; recargo</Concepto>\n"
                    "<Codigo>T1</Codigo>\n<CodigoDNA>101</CodigoDNA>\n<Moneda>1</Moneda>\n"
                    "<Importe>        1234.50</Importe>\n</Impuesto>\n"
                    "<Impuesto Num=\"2\">\n<Concepto></Concepto>\n<Codigo></Codigo>\n"
                    "<CodigoDNA></CodigoDNA>\n<Moneda>1</Moneda>\n"
                    "<Importe>           0.00</Importe>\n</Impuesto>\n"
                    "<Impuesto Num=\"3\">\n<Concepto>IVA</Concepto>\n<Codigo>5</Codigo>\n"
                    "<CodigoDNA>2</CodigoDNA>\n<Moneda>1</Moneda>\n"
                    "<Importe>123456789012.25</Importe>\n</Impuesto>\n"
                    "</Impuestos>\n");
    // The golden Status of 0 becomes 500, which the schema must accept as well.
    // RefuseBrokenServiceForms then searches for this exact element, so the two must change
    // together.
    return replaced(text, "<Status>0</Status>", "<Status>500</Status>");
}

// A listing with the corner cases of the real answers: a negative code, escaped characters in
// every text, empty texts, a code of several digits.
const char* const kListing =
    "<Root>\n"
    "<Record Num=\"1\">\n<Codigo>-3</Codigo>\n<Carpeta>L-3</Carpeta>\n"
    "<Operacion>10</Operacion>\n<Cliente>Perez &amp; Cia</Cliente>\n</Record>\n"
    "<Record Num=\"2\">\n<Codigo>9</Codigo>\n<Carpeta>L&amp;9</Carpeta>\n"
    "<Operacion>4&lt;0</Operacion>\n<Cliente>Gomez Hnos</Cliente>\n</Record>\n"
    "<Record Num=\"3\">\n<Codigo>12</Codigo>\n<Carpeta></Carpeta>\n"
    "<Operacion></Operacion>\n<Cliente></Cliente>\n</Record>\n"
    "<Record Num=\"10\">\n<Codigo>2147483647</Codigo>\n<Carpeta> T-1 </Carpeta>\n"
    "<Operacion>80 </Operacion>\n<Cliente>M\xC3\xBCller\tS.A.</Cliente>\n</Record>\n"
    "</Root>\n";

// These are the positive cases. The tests that refuse broken answers start from the same texts, so
// they mean something only while this one passes: otherwise a refusal could come from a fault
// already in the base text.
TEST(AnswerSchemas, AcceptTheGoldenAndTheRealAnswerForms) {
    // One loop covers the five golden files, and the dossier number is added to a failure because
    // the messages alone would not tell which file was refused.
    for (int cod : {100, 101, 102, 103, 104}) {
        EXPECT_EQ(joined(document_schema().validate_cp1252(wire(golden_text(cod)))), "")
            << "dossier " << cod;
    }
    EXPECT_EQ(joined(document_schema().validate_cp1252(wire(document_with_services()))), "");
    // Besides plain rows the listing holds a jump from Num 3 to Num 10, the largest 32-bit code,
    // and blanks around Carpeta and after Operacion. All of these must pass.
    EXPECT_EQ(joined(listing_schema().validate_cp1252(wire(kListing))), "");
    // No dossier, no listed row: the same empty Root suits both.
    for (const XmlSchema* schema : {&document_schema(), &listing_schema()}) {
        // This literal already has CR LF line ends and holds only ASCII, so it needs no wire().
        EXPECT_EQ(joined(schema->validate_cp1252("<Root>\r\n</Root>\r\n")), "");
    }
}

// Padding sets a minimum width, not a maximum. Dua is zero-filled to six characters, so -5 reads
// "0000-5", while "-1234567" is simply longer. Movimiento is blank-filled to 15: ten blanks and
// "-1234" fit, "INF" takes twelve blanks, and the 16 digits of "1234567890123456" overflow without
// any.
TEST(AnswerSchemas, AcceptEveryNumberFormTheProgramWrites) {
    // Forms beyond the golden answers: negative and oversized values, non-finite reals.
    const struct {
        // The first text is searched for in the golden document and the second put in its place.
        // Both carry their tags, so that a bare number cannot match inside another element.
        std::string from, to;
    } cases[] = {
        {"<Dua>000123</Dua>", "<Dua>0000-5</Dua>"},
        {"<Dua>000123</Dua>", "<Dua>-1234567</Dua>"},
        {"<Dua>000123</Dua>", "<Dua>2147483647</Dua>"},
        {"<Dua>000123</Dua>", "<Dua>000000</Dua>"},
        {"<Aduana>001</Aduana>", "<Aduana>-12</Aduana>"},
        {"<Deposito>0015</Deposito>", "<Deposito>00-5</Deposito>"},
        {"<Bruto>12.500</Bruto>", "<Bruto>123456789012345678.000</Bruto>"},
        {"<Neto>-2.500</Neto>", "<Neto>0.000</Neto>"},
        {"<TC>43.10000</TC>", "<TC>NAN</TC>"},
        {"<TC>43.10000</TC>", "<TC>-INF</TC>"},
        {"<Codigo>100</Codigo>", "<Codigo>-2147483648</Codigo>"},
        {"<Movimiento>           1234</Movimiento>", "<Movimiento>          -1234</Movimiento>"},
        {"<Movimiento>           1234</Movimiento>", "<Movimiento>1234567890123456</Movimiento>"},
        {"<Movimiento>           1234</Movimiento>", "<Movimiento>            INF</Movimiento>"},
        {"<Ano>  19</Ano>", "<Ano>  -5</Ano>"},
        {"<Ano>  19</Ano>", "<Ano>12345</Ano>"},
        {"<Bultos>         10.000</Bultos>", "<Bultos>        -10.000</Bultos>"},
        {"<Fecha>18991230</Fecha>", "<Fecha>00010101</Fecha>"},
    };
    const std::string golden = golden_text(100);
    for (const auto& c : cases) {
        // Each case starts again from the unchanged golden text, so one accepted form cannot hide
        // or cause trouble in the next.
        EXPECT_EQ(joined(document_schema().validate_cp1252(wire(replaced(golden, c.from, c.to)))),
                  "")
            << c.to;
    }
}

TEST(AnswerSchemas, RefuseBrokenDocumentsWithClearMessages) {
    // Each case breaks one thing in an answer and names the fragments the first message holds.
    const struct {
        // An empty second text removes the element. Its line end is then part of the first text,
        // so that no blank line is left behind and the following element moves up one line.
        std::string from, to;
        // The first message must hold every fragment of its case, in any order. The fragments are
        // pieces of the message and not the whole of it, so the rest of the wording may vary.
        std::vector<std::string> fragments;
    } cases[] = {
        // Structure: order, a missing or stray element, a partial optional block.
        {"<Bruto>12.500</Bruto>\n<Neto>-2.500</Neto>",
         "<Neto>-2.500</Neto>\n<Bruto>12.500</Bruto>",
         {"line 21: ", "Element 'Neto'", "not expected",
          "Expected is one of ( DepositoDestino, Bruto )"}},
        {"<Folio>0042</Folio>\n", "", {"line 23: ", "Element 'CIF'", "Expected is ( Folio )"}},
        {"<Aduana>001</Aduana>\n",
         "<Aduana>001</Aduana>\n<DepositoDestino>0015</DepositoDestino>\n",
         {"Element 'Bruto'", "Expected is ( Receptoria )"}},
        {"<Numerado>20190315</Numerado>\n", "", {"Element 'Regimen'", "Expected is ( Numerado )"}},
        {"<CIF>1203.300</CIF>", "<CIF>1203.300</CIF>\n<FOB>1203.300</FOB>", {"Element 'FOB'"}},
        {"<Status>0</Status>\n", "", {"Element 'Root'", "Expected is ( Status )"}},
        {"<Factura Num=\"1\">", "<Factura>", {"Element 'Factura'", "'Num' is required"}},
        {"<Facturas>\n", "<Facturas>\nx\n", {"Element 'Facturas'", "not allowed"}},
        // Number forms.
        {"<Bruto>12.500</Bruto>",
         "<Bruto>12.5</Bruto>",
         {"line 21: ", "Element 'Bruto'", "'12.5'"}},
        {"<Bruto>12.500</Bruto>", "<Bruto> 12.500</Bruto>", {"Element 'Bruto'", "' 12.500'"}},
        {"<TC>43.10000</TC>", "<TC>43.1</TC>", {"Element 'TC'", "'43.1'"}},
        {"<Codigo>100</Codigo>", "<Codigo>+100</Codigo>", {"Element 'Codigo'", "'+100'"}},
        {"<Codigo>100</Codigo>", "<Codigo> 100</Codigo>", {"Element 'Codigo'", "' 100'"}},
        {"<Dua>000123</Dua>", "<Dua>123</Dua>", {"Element 'Dua'", "length"}},
        {"<Dua>000123</Dua>", "<Dua>0001234</Dua>", {"Element 'Dua'", "'0001234'"}},
        {"<PaisOrigen>076</PaisOrigen>", "<PaisOrigen>76</PaisOrigen>", {"Element 'PaisOrigen'"}},
        {"<Numerado>20190315</Numerado>",
         "<Numerado>2019-03-15</Numerado>",
         {"Element 'Numerado'", "'2019-03-15'"}},
        {"<Embarque>20190201</Embarque>", "<Embarque>20191301</Embarque>", {"Element 'Embarque'"}},
        {"<Ano>2019</Ano>", "<Ano>19</Ano>", {"line 8: ", "Element 'Ano'", "'19'"}},
        {"<Cantidad>10.000</Cantidad>", "<Cantidad>10</Cantidad>", {"Element 'Cantidad'"}},
        {"<ValorOrigen>1000.10</ValorOrigen>",
         "<ValorOrigen>1000.100</ValorOrigen>",
         {"Element 'ValorOrigen'", "'1000.100'"}},
        {"<Movimiento>           1234</Movimiento>",
         "<Movimiento>1234</Movimiento>",
         {"Element 'Movimiento'", "length"}},
        {"<Movimiento>           1234</Movimiento>",
         "<Movimiento>            1234</Movimiento>",
         {"Element 'Movimiento'"}},
        {"<Ano>  19</Ano>", "<Ano>0019</Ano>", {"Element 'Ano'", "'0019'"}},
        {"<Bultos>         10.000</Bultos>",
         "<Bultos>         10.00</Bultos>",
         {"Element 'Bultos'"}},
        // Texts that are trimmed or fixed.
        {"<TipoRegistro>A</TipoRegistro>",
         "<TipoRegistro></TipoRegistro>",
         {"Element 'TipoRegistro'", "{'A'}"}},
        {"<Observaciones>A   B</Observaciones>",
         "<Observaciones>A   B </Observaciones>",
         {"Element 'Observaciones'"}},
        // Not well-formed: a bare ampersand, a bare angle bracket.
        {"Perez &amp; Cia", "Perez & Cia", {"line 6: not well-formed XML: ", "EntityRef"}},
        {"Computadoras &amp; &lt;partes&gt;", "Computadoras <partes>", {"not well-formed XML: "}},
    };
    // Read once and copied by replaced() for each case, because that helper takes its text by
    // value.
    const std::string golden = golden_text(100);
    for (const auto& c : cases) {
        const std::vector<std::string> messages =
            document_schema().validate_cp1252(wire(replaced(golden, c.from, c.to)));
        // ASSERT is needed because front() on an empty vector is undefined. It also ends the test,
        // so the cases after an accepted broken document are not run.
        ASSERT_FALSE(messages.empty()) << c.to;
        // Just the first message is searched, since one fault may bring others after it. The full
        // list is printed on failure to show what came instead.
        for (const auto& fragment : c.fragments) {
            EXPECT_NE(messages.front().find(fragment), std::string::npos) << c.to << " gave:\n"
                                                                          << joined(messages);
        }
    }
}

// These cases start from the document with service data, because the elements they break are empty
// or absent in the golden one.
TEST(AnswerSchemas, RefuseBrokenServiceFormsInTheDocument) {
    const struct {
        // The Importe cases break the width and the decimals: "1234.50" without its blanks has 7
        // characters where 15 are needed, and "1234.5" has one decimal where two are needed. Num 0
        // is refused because the numbering starts at 1, and Canal and Concepto refuse a blank
        // before or after the text.
        std::string from, to;
        std::string fragment;
    } cases[] = {
        {"<Importe>        1234.50</Importe>", "<Importe>1234.50</Importe>", "Element 'Importe'"},
        {"<Importe>        1234.50</Importe>", "<Importe>        1234.5</Importe>",
         "Element 'Importe'"},
        {"<Moneda>1</Moneda>", "<Moneda>2</Moneda>", "Element 'Moneda'"},
        {"<Moneda>1</Moneda>\n", "", "Expected is ( Moneda )"},
        {"<Impuesto Num=\"2\">", "<Impuesto Num=\"0\">", "attribute 'Num'"},
        {"<Concepto>IVA</Concepto>", "<Concepto>IVA </Concepto>", "Element 'Concepto'"},
        {"<Cumplido>20190320</Cumplido>", "<Cumplido></Cumplido>", "Element 'Cumplido'"},
        {"<Canal>V</Canal>", "<Canal> V</Canal>", "Element 'Canal'"},
        {"<Status>500</Status>", "<Status></Status>", "Element 'Status'"},
    };
    // Built once outside the loop. A fragment missing from the golden file is therefore reported
    // once and not for each case.
    const std::string with_services = document_with_services();
    for (const auto& c : cases) {
        const std::vector<std::string> messages =
            document_schema().validate_cp1252(wire(replaced(with_services, c.from, c.to)));
        // As front() follows, an empty list has to end the test here.
        ASSERT_FALSE(messages.empty()) << c.to;
        EXPECT_NE(messages.front().find(c.fragment), std::string::npos) << c.to << " gave:\n"
                                                                        << joined(messages);
    }
}

// Texts differ by field. Carpeta and Operacion pass with outer blanks in kListing, while a blank
// after Cliente is refused. Cliente takes u-umlaut, a tab and an ampersand, but o-acute and angle
// brackets are refused there, although Operacion accepts "4&lt;0".
TEST(AnswerSchemas, RefuseBrokenListings) {
    const struct {
        // Changing just the opening Root leaves the closing tag unmatched, so that case fails as
        // XML before the schema matters. Num "03" shows that a leading zero is refused, where "3"
        // passes.
        std::string from, to;
        std::string fragment;
    } cases[] = {
        {"<Codigo>9</Codigo>", "<Codigo>nine</Codigo>", "Element 'Codigo'"},
        {"<Record Num=\"3\">", "<Record>", "'Num' is required"},
        {"<Record Num=\"3\">", "<Record Num=\"03\">", "attribute 'Num'"},
        {"<Carpeta>L-3</Carpeta>\n<Operacion>10</Operacion>",
         "<Operacion>10</Operacion>\n<Carpeta>L-3</Carpeta>", "Expected is ( Carpeta )"},
        {"<Cliente>Gomez Hnos</Cliente>", "<Cliente>G\xC3\xB3mez Hnos</Cliente>",
         "Element 'Cliente'"},
        {"<Cliente>Gomez Hnos</Cliente>", "<Cliente>Gomez &lt;Hnos&gt;</Cliente>",
         "Element 'Cliente'"},
        {"<Cliente>Gomez Hnos</Cliente>", "<Cliente>Gomez Hnos </Cliente>", "Element 'Cliente'"},
        {"<Root>", "<Raiz>", "not well-formed XML: "},
        {"<Cliente>Gomez Hnos</Cliente>\n", "", "Expected is ( Cliente )"},
    };
    for (const auto& c : cases) {
        // The literal kListing becomes a new std::string on each call, so the cases do not affect
        // each other.
        const std::vector<std::string> messages =
            listing_schema().validate_cp1252(wire(replaced(kListing, c.from, c.to)));
        ASSERT_FALSE(messages.empty()) << c.to;
        EXPECT_NE(messages.front().find(c.fragment), std::string::npos) << c.to << " gave:\n"
                                                                        << joined(messages);
    }
    // A document is not a listing, and the other way round.
    EXPECT_NE(joined(listing_schema().validate_cp1252(wire(golden_text(101))))
                  .find("Element 'TipoRegistro'"),
              std::string::npos);
    // Both bodies have the root element Root, so the refusal has to come from the first child that
    // the other schema does not know.
    EXPECT_NE(joined(document_schema().validate_cp1252(wire(kListing))).find("Element 'Record'"),
              std::string::npos);
    // Here the root element itself is wrong, and the message must name it.
    EXPECT_NE(joined(listing_schema().validate_cp1252("<Raiz/>")).find("Raiz"), std::string::npos);
}

TEST(AnswerSchemas, DecodeTheBodyAsWindows1252) {
    // "Deposito" with o-acute is the single byte 0xF3 on the wire; read as UTF-8 it would be an
    // encoding error.
    const std::string body = wire(golden_text(100));
    // Without this byte in the body the two checks below would prove nothing. The escape \xF3 ends
    // before the "s", which is not a hexadecimal digit, so the literal needs no split.
    ASSERT_NE(body.find("Dep\xF3sito"), std::string::npos);
    EXPECT_EQ(joined(document_schema().validate_cp1252(body)), "");
    // In UTF-8 the byte F3 opens a sequence of four bytes, and the "s" after it cannot continue
    // one. The same bytes that just passed must therefore fail here.
    EXPECT_FALSE(document_schema().validate_utf8(body).empty());
}

TEST(AnswerSchemas, PrintNothingAndReportUnusableSchemaFiles) {
    ::testing::internal::CaptureStderr();
    // Everything down to the end of the capture runs with stderr redirected: an ill-formed body,
    // an empty one, an unknown element and three schemas that do not load. Faults have to come
    // back as messages or exceptions, with nothing printed.
    EXPECT_FALSE(document_schema().validate_cp1252("<Root>&</Root>").empty());
    EXPECT_FALSE(document_schema().validate_cp1252("").empty());
    EXPECT_FALSE(document_schema().validate_cp1252("<Root><Bogus/></Root>").empty());
    TempDir dir;
    // The files live in the temporary directory, so dir has to stay in scope until the schemas
    // have been tried.
    const std::string not_xml = dir.path() + "/not_xml.xsd";
    const std::string not_schema = dir.path() + "/not_schema.xsd";
    // A tag that breaks off cannot be parsed as XML. The next file is well-formed XML, but its
    // xs:element has neither a name nor a ref, which XML Schema requires.
    write_file(not_xml, "<xs:schema");
    write_file(not_schema,
               "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element/>"
               "</xs:schema>");
    const struct {
        std::string path, fragment;
    } cases[] = {
        {dir.path() + "/missing.xsd", "cannot read the XML Schema"},
        {not_xml, "not well-formed XML"},
        {not_schema, "invalid XML Schema"},
    };
    // One entry is added per case, in the order of the cases, so that index i below pairs each
    // text with the path and fragment it should hold.
    std::vector<std::string> errors;
    for (const auto& c : cases) {
        try {
            XmlSchema schema(c.path);
            // This text holds neither the expected fragment nor the path, so a schema that loads
            // by mistake fails both checks below.
            errors.push_back("no exception");
        } catch (const std::runtime_error& e) {
            errors.push_back(e.what());
        }
    }
    // This call also ends the capture, so it must come before the test ends.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_NE(errors[i].find(cases[i].fragment), std::string::npos) << errors[i];
        EXPECT_NE(errors[i].find(cases[i].path), std::string::npos) << errors[i];
    }
}

// EXPECT_NONFATAL_FAILURE passes when its statement records exactly one non-fatal failure holding
// the given text, and it keeps that failure from failing this test. The bare calls to
// expect_valid_answer must record none.
TEST(AnswerSchemas, TheFixtureChecksOnlySuccessfulXmlAnswers) {
    const std::string bad_listing = cgi_answer({"<Root>", "<Bogus/>", "</Root>"});
    EXPECT_NONFATAL_FAILURE(expect_valid_answer("/LISTAR", "DESDE=1", bad_listing),
                            "the answer to /LISTAR?DESDE=1 does not follow docs/xsd/listing.xsd");
    // The same body is refused under another path, now against the other schema, and the message
    // still names the stray element.
    EXPECT_NONFATAL_FAILURE(expect_valid_answer("/Datos", "CODIGO=7", bad_listing),
                            "Element 'Bogus'");
    // The path chooses the schema: a listing is no document.
    const std::string listing = cgi_answer_text(kListing, "200 OK", "text/xml");
    // Letter case in the path does not matter, but a slash at the end does: "/Listar" is checked
    // as a listing, while "/listar/" on the next line is checked against document.xsd.
    expect_valid_answer("/Listar", "", listing);
    EXPECT_NONFATAL_FAILURE(expect_valid_answer("/listar/", "", listing), "document.xsd");
    // Error pages, fixed texts and other statuses are not XML answers.
    expect_valid_answer("/Datos", "", error_page("boom & <bang>", "/Datos"));
    expect_valid_answer("/Datos", "", cgi_answer_text("No conecto a Base de Datos DUA. "));
    // The body is not well-formed, so this passes only because the 404 status keeps it from being
    // validated.
    expect_valid_answer("/Datos", "", cgi_answer({"<Root>", "&", "</Root>"}, "404 Not Found"));
    expect_valid_answer("/Datos", "", "no header block");
}

}  // namespace
}  // namespace dossierxml::testing
