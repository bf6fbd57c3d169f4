// The two outbound lookups end to end: the real program, real databases, and in-process
// stand-ins on 127.0.0.1 for the customs history service (HTTPS, test certificate authority)
// and the tax payment stub service (plain HTTP). Each test writes its own settings file that
// points the program at the stand-ins; answers are compared whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/standin_server.hpp"
#include "tests/support/test_certs.hpp"
#include "util/base64.hpp"

namespace dossierxml::testing {
namespace {

using test_support::RecordedRequest;
using test_support::StandinAnswer;
using test_support::StandinServer;
using test_support::test_certs;

constexpr const char* kHistoryPath = "/luciaws/afxmlhis.aspx";
constexpr const char* kStubsPath = "/ws/wstalonesdua.exe";

// ---- What the stand-ins answer ---------------------------------------------------------------

std::string xml_utf8(const std::string& content) {
    // The declaration has to be the first thing in the text, and `content` must really be UTF-8.
    // Cases that need another encoding write their own declaration instead of calling this.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + content;
}

StandinAnswer xml_answer(const std::string& body, int status = 200) {
    return StandinAnswer(status, "application/xml", body);
}

// `children` goes in unescaped, so callers write entities themselves. ADUANA is there in each
// answer built here, which lets a case leave out all three fields the lookup reads and still send
// a plausible declaration.
std::string history(const std::string& children) {
    return xml_utf8("<DUA>\n  <ADUANA>001</ADUANA>\n  " + children + "\n</DUA>\n");
}

// The values are pasted in raw: a caller who wants an ampersand in the text passes "&amp;". The
// element is built without inner whitespace, so what a case puts in a value is exactly what the
// program has to trim.
std::string tax(const std::string& descripcion, const std::string& codigo,
                const std::string& codigo_dna, const std::string& monto) {
    return "<Tributo><Descripcion>" + descripcion + "</Descripcion><Codigo>" + codigo +
           "</Codigo><CodigoDNA>" + codigo_dna + "</CodigoDNA><Monto>" + monto +
           "</Monto></Tributo>";
}

// A stub numbered `numero` holding `taxes` (whitespace between them, which is no tax).
std::string stub(const std::string& numero, const std::vector<std::string>& taxes) {
    std::string text = "    <Talon>\n      <Numero>" + numero + "</Numero>\n      <Tributos>\n";
    for (const auto& t : taxes)
        text += "        " + t + "\n";
    return text + "      </Tributos>\n    </Talon>\n";
}

std::string stubs(const std::vector<std::string>& talones) {
    std::string text = "<TalonesDua>\n  <Talones>\n";
    for (const auto& t : talones)
        text += t;
    return xml_utf8(text + "  </Talones>\n</TalonesDua>\n");
}

// These constants are built by the functions above when the program starts, in the order they are
// defined here. A constant that uses another one, as kClearedOutcome uses kOneTax, has to stay
// below it.
const std::string kClearedHistory = history(
    "<PRDFRECTI>2019-03-20</PRDFRECTI><EST_DUA>CANCELADO</EST_DUA><TIPO_AFORO>VERDE</TIPO_AFORO>");
const std::string kOneTaxStubs =
    stubs({stub("1", {tax("Impuesto al Valor Agregado", "IVA", "016", "11220.03")})});

// ---- What the document then holds ------------------------------------------------------------

// A tax element as written: the texts escaped, the amount as the answer spells it.
struct Tax {
    std::string concepto, codigo, codigo_dna, importe;
};

// The lines of `taxes`, numbered from 1; the amount right-aligned in 15 characters.
std::vector<std::string> tax_lines(const std::vector<Tax>& taxes) {
    std::vector<std::string> lines;
    int n = 0;
    for (const auto& t : taxes) {
        lines.push_back("<Impuesto Num=\"" + std::to_string(++n) + "\">");
        lines.push_back("<Concepto>" + t.concepto + "</Concepto>");
        lines.push_back("<Codigo>" + t.codigo + "</Codigo>");
        lines.push_back("<CodigoDNA>" + t.codigo_dna + "</CodigoDNA>");
        lines.push_back("<Moneda>1</Moneda>");
        // The padding fills up to 15: "11220.03" has 8 characters and gets 7 spaces in front. An
        // expected amount must not be longer than 15 characters, because the unsigned subtraction
        // would wrap round and the string constructor would throw.
        lines.push_back("<Importe>" + std::string(15 - t.importe.size(), ' ') + t.importe +
                        "</Importe>");
        lines.push_back("</Impuesto>");
    }
    return lines;
}

// What the two services contribute to a dossier document.
struct Outcome {
    // Filled by position, so the field order matters to the cases below. The last two fields have
    // defaults, which lets {"20190315", "CANCELADO", "VERDE"} stand for a document with no taxes
    // and status 0.
    std::string cumplido;  // compact date; empty: no "<Cumplido>" line
    std::string estado, canal;
    std::vector<std::string> impuestos = {};
    // Stays 0 when the history service answers 200 or is not asked. A refused history request puts
    // its HTTP status here; a refused stub request does not change it.
    int status = 0;
};

// The expected side of kOneTaxStubs. A change to one needs the same change in the other, or nearly
// every test here fails.
const std::vector<std::string> kOneTax =
    tax_lines({{"Impuesto al Valor Agregado", "IVA", "016", "11220.03"}});
const Outcome kClearedOutcome{"20190320", "CANCELADO", "VERDE", kOneTax};

// The dossiers of this suite (tests/e2e/fixture_dua.sql, 200-203): everything but the numbers
// below is empty, so the rest of the document is constant.
struct Dossier {
    // `cod` is the number in the request and also appears in the folder name, as "H-200". The
    // other fields are text so that leading zeros such as "000123" survive, both in the document
    // and in the queries to the services.
    int cod;
    std::string dua, ano, numerado, aduana;
};
const Dossier k200{200, "000123", "2019", "20190315", "001"};
const Dossier k201{201, "1234567", "2019", "20190502", "012"};
const Dossier k202{202, "000123", "", "", "001"};  // no numbering date
const Dossier k203{203, "000123", "2019", "20190315", "001"};

// Builds the whole expected output, since the tests compare for equality and not by searching. The
// order of the lines is therefore part of what is tested, and a new element in the document has to
// be added here at its exact place.
std::string document(const Dossier& d, const Outcome& o) {
    std::vector<std::string> lines = {
        "<Root>",
        "<TipoRegistro>A</TipoRegistro>",
        "<Codigo>" + std::to_string(d.cod) + "</Codigo>",
        "<Carpeta>H-" + std::to_string(d.cod) + "</Carpeta>",
        "<CarpetaCliente></CarpetaCliente>",
        "<Cliente>Historia</Cliente>",
        "<Dua>" + d.dua + "</Dua>",
        "<Ano>" + d.ano + "</Ano>",
        "<Numerado>" + d.numerado + "</Numerado>",
    };
    // Only this line disappears when its value is empty. Estado and Canal keep their elements and
    // are written with nothing inside.
    if (!o.cumplido.empty())
        lines.push_back("<Cumplido>" + o.cumplido + "</Cumplido>");
    lines.insert(lines.end(), {
                                  "<Regimen>10</Regimen>",
                                  "<TipoDespacho>0</TipoDespacho>",
                                  "<TipoDespachoNombre></TipoDespachoNombre>",
                                  "<Transporte>0</Transporte>",
                                  "<TransporteNombre></TransporteNombre>",
                                  "<PaisOrigen>000</PaisOrigen>",
                                  "<Procedencia>000</Procedencia>",
                                  "<PaisDestino>000</PaisDestino>",
                                  "<Proveedor>--</Proveedor>",
                                  "<Deposito>0000</Deposito>",
                                  "<Aduana>" + d.aduana + "</Aduana>",
                                  "<Bruto>0.000</Bruto>",
                                  "<Neto>0.000</Neto>",
                                  "<Folio></Folio>",
                                  "<CIF>0.000</CIF>",
                                  "<VNA>0.000</VNA>",
                                  "<Observaciones></Observaciones>",
                                  "<Estado>" + o.estado + "</Estado>",
                                  "<TC>0.00000</TC>",
                                  "<Canal>" + o.canal + "</Canal>",
                                  "<Facturas>",
                                  "</Facturas>",
                                  "<Contenedores>",
                                  "</Contenedores>",
                                  "<Bultos>",
                                  "</Bultos>",
                                  "<Impuestos>",
                              });
    // Has to come directly after the block above, whose last line opens <Impuestos>; the next
    // insert closes it. With no taxes the two tags simply follow each other.
    lines.insert(lines.end(), o.impuestos.begin(), o.impuestos.end());
    lines.insert(lines.end(), {"</Impuestos>", "<Partidas>", "</Partidas>", "<Stocks>", "</Stocks>",
                               "<Status>" + std::to_string(o.status) + "</Status>", "</Root>"});
    return cgi_answer(lines);
}

// The application error page on "/Datos" whose message starts with `message_start` (the rest
// comes from libcurl or libxml2).
void expect_error_page(const ProcessResult& result, const std::string& message_start) {
    // Stops just before the length value, because that number changes with the library's message
    // and cannot be fixed here.
    const std::string head =
        "Status: 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: ";
    EXPECT_EQ(result.out.compare(0, head.size(), head), 0) << result.out;
    EXPECT_NE(result.out.find("<h1>Internal Application Error</h1>\r\n<p>" + message_start),
              std::string::npos)
        << result.out;
    // The size is tested first: with output shorter than the tail, the subtraction would wrap
    // round and compare would throw out_of_range instead of reporting a failed expectation.
    const std::string tail = "<i>/Datos</i></body></html>";
    EXPECT_TRUE(result.out.size() >= tail.size() &&
                result.out.compare(result.out.size() - tail.size(), tail.size(), tail) == 0)
        << result.out;
}

// ---- The fixture -----------------------------------------------------------------------------

class OutboundTest : public EngineTest {
  protected:
    // The certificate and key make history_ serve HTTPS, while stubs_ is left on plain HTTP.
    // GoogleTest creates a new fixture object for each test, so both good answers are back in
    // place however the previous test changed them.
    OutboundTest() : history_(test_certs().server_cert, test_certs().server_key) {
        history_.set_answer(kHistoryPath, xml_answer(kClearedHistory));
        stubs_.set_answer(kStubsPath, xml_answer(kOneTaxStubs));
    }

    // The [Services] settings this test runs with; a value set here replaces the default.
    void set_service(const std::string& key, const std::string& value) { services_[key] = value; }

    // Runs the dossier document of `cod` with this test's settings: the world's settings file
    // (database credentials) followed by the services section and `more` lines.
    ProcessResult datos(int cod, const std::string& more = "",
                        std::map<std::string, std::string> env = {}) {
        std::string services = "\n[Services]\n";
        for (const auto& [key, value] : services_)
            services += key + "=" + value + "\n";
        write_file(settings_.path() + "/dossierxml.ini",
                   read_file(world().settings_dir + "/dossierxml.ini") + services + more);
        env["WINDIR"] = settings_.path();
        return run_cgi(world(), "/Datos", "CODIGO=" + std::to_string(cod), Sources::Normal, env);
    }

    StandinServer history_;
    StandinServer stubs_;
    TempDir settings_;
    std::map<std::string, std::string> services_ = {
        {"HistoryUrl", history_.base_url()},
        {"TaxStubUrl", stubs_.base_url()},
        {"CAFile", test_certs().ca_cert},
    };
};

TEST_P(OutboundTest, AsksForTheDeclarationWithTheBrokersCredentials) {
    const std::string broker1 = "broker1:pa:ss word";
    // The byte and the following 'a' are added as separate characters because 'a' is also a hex
    // digit: written as "\xF1a" in one literal, the escape would swallow it. This is the same
    // login as the UTF-8 "agente:contraseña" of dossier 203.
    const std::string agente_latin1 = std::string("agente:contrase") + '\xF1' + 'a';
    // The history query is office, year and number: dossier 201 gives "012,2019,1234567". The stub
    // query has no office, and is still sent when the year is empty, as "dua=000123&ano=" for
    // dossier 202, whose missing numbering date rules out the history request.
    const struct {
        Dossier dossier;
        std::string slashes;        // after both service addresses: doubles no slash
        std::string history_query;  // empty: no history request (no numbering date)
        std::string stubs_query;
        std::string basic;       // the history service's credentials (UTF-8)
        std::string user_agent;  // the stub service's credentials (ISO-8859-1)
        Outcome outcome;
    } cases[] = {
        {k200, "", "001,2019,000123", "dua=000123&ano=2019", broker1, broker1, kClearedOutcome},
        {k201, "/", "012,2019,1234567", "dua=1234567&ano=2019", broker1, broker1, kClearedOutcome},
        {k202, "//", "", "dua=000123&ano=", broker1, broker1, {"", "", "", kOneTax}},
        {k203, "/", "001,2019,000123", "dua=000123&ano=2019", "agente:contraseña", agente_latin1,
         kClearedOutcome},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dossier.cod);
        history_.clear_requests();
        stubs_.clear_requests();
        // With "//" the address ends in two slashes and the service path starts with another, yet
        // the path check below expects exactly one.
        set_service("HistoryUrl", history_.base_url() + c.slashes);
        set_service("TaxStubUrl", stubs_.base_url() + c.slashes);
        EXPECT_EQ(datos(c.dossier.cod).out, document(c.dossier, c.outcome));

        const auto asked = history_.requests();
        if (c.history_query.empty()) {
            EXPECT_TRUE(asked.empty());
        } else {
            // An ASSERT and not an EXPECT, because asked[0] would read outside the vector if no
            // request had come. It ends the test, so the remaining cases are not run.
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].method, "GET");
            EXPECT_EQ(asked[0].path, kHistoryPath);
            EXPECT_EQ(asked[0].query, c.history_query);
            // Name and password are encoded as one text. The password "pa:ss word" holds a colon
            // and a space of its own, which have to arrive unchanged.
            EXPECT_EQ(asked[0].header("Authorization"), "Basic " + base64_encode(c.basic));
        }
        const auto stubbed = stubs_.requests();
        ASSERT_EQ(stubbed.size(), 1u);
        EXPECT_EQ(stubbed[0].method, "GET");
        EXPECT_EQ(stubbed[0].path, kStubsPath);
        EXPECT_EQ(stubbed[0].query, c.stubs_query);
        // This service gets its credentials in User-Agent, with "BASIC" in capitals, unlike the
        // standard header checked above. The next line makes sure they are not sent in
        // Authorization as well.
        EXPECT_EQ(stubbed[0].header("User-Agent"), "BASIC " + base64_encode(c.user_agent));
        EXPECT_FALSE(stubbed[0].has_header("Authorization"));
    }
}

TEST_P(OutboundTest, BothServicesAreAskedAtTheSameTime) {
    // The two calls start together and run while both answers are awaited: each service is
    // asked before the other has answered, whichever would come first if they ran one by one.
    const std::chrono::milliseconds delay(1000);
    StandinAnswer slow_history = xml_answer(kClearedHistory);
    StandinAnswer slow_stubs = xml_answer(kOneTaxStubs);
    slow_history.delay = slow_stubs.delay = delay;
    history_.set_answer(kHistoryPath, slow_history);
    stubs_.set_answer(kStubsPath, slow_stubs);
    history_.clear_requests();
    stubs_.clear_requests();
    EXPECT_EQ(datos(200).out, document(k200, kClearedOutcome));
    ASSERT_EQ(history_.requests().size(), 1u);
    ASSERT_EQ(stubs_.requests().size(), 1u);
    const auto history_asked = history_.requests()[0].received;
    const auto stubs_asked = stubs_.requests()[0].received;
    EXPECT_LT(stubs_asked, history_asked + delay);
    EXPECT_LT(history_asked, stubs_asked + delay);
}

TEST_P(OutboundTest, HistoryAnswerGivesClearanceDateStateAndChannel) {
    // The date is kept only when the text starts as year-month-day with full digits and names a
    // real day: "2019-03-15T10:30:00" loses its time and becomes "20190315", 2020-02-29 passes as
    // a leap day, and 2019-02-31 is dropped although its layout fits.
    const struct {
        std::string body;
        Outcome outcome;  // the taxes are always the default stub's
    } cases[] = {
        {history("<PRDFRECTI>2019-03-15T10:30:00</PRDFRECTI><EST_DUA>CANCELADO</EST_DUA>"
                 "<TIPO_AFORO>VERDE</TIPO_AFORO>"),
         {"20190315", "CANCELADO", "VERDE"}},
        {history("<PRDFRECTI> 2019-03-15 </PRDFRECTI><EST_DUA>CANCELADO</EST_DUA>"
                 "<TIPO_AFORO>VERDE</TIPO_AFORO>"),
         {"20190315", "CANCELADO", "VERDE"}},
        {history("<PRDFRECTI>2020-02-29</PRDFRECTI><EST_DUA>A</EST_DUA><TIPO_AFORO>B</TIPO_AFORO>"),
         {"20200229", "A", "B"}},
        // Other layouts and impossible dates give no date; state and channel still come.
        {history("<PRDFRECTI>15/03/2019</PRDFRECTI><EST_DUA>A</EST_DUA><TIPO_AFORO>B</TIPO_AFORO>"),
         {"", "A", "B"}},
        {history("<PRDFRECTI>20190315</PRDFRECTI><EST_DUA>A</EST_DUA><TIPO_AFORO>B</TIPO_AFORO>"),
         {"", "A", "B"}},
        {history("<PRDFRECTI>2019-02-31</PRDFRECTI><EST_DUA>A</EST_DUA><TIPO_AFORO>B</TIPO_AFORO>"),
         {"", "A", "B"}},
        {history("<PRDFRECTI>2019-3-15</PRDFRECTI><EST_DUA>A</EST_DUA><TIPO_AFORO>B</TIPO_AFORO>"),
         {"", "A", "B"}},
        // Missing elements read as empty.
        {history("<EST_DUA> EN TRAMITE </EST_DUA>"), {"", "EN TRAMITE", ""}},
        {history("<PRDFRECTI/>"), {"", "", ""}},
        // Prefixed, in another namespace, in other letter case; service texts are escaped.
        {xml_utf8("<h:DUA xmlns:h=\"urn:lucia\"><h:PRDFRECTI>2019-03-15</h:PRDFRECTI>"
                  "<x:EST_DUA xmlns:x=\"urn:other\">CANCELADO</x:EST_DUA>"
                  "<tipo_aforo>ROJO &amp; &lt;AMARILLO&gt;</tipo_aforo></h:DUA>"),
         {"20190315", "CANCELADO", "ROJO &amp; &lt;AMARILLO&gt;"}},
        // Accented letters arrive as the answer's declaration encodes them.
        {history("<EST_DUA>EN TRÁNSITO</EST_DUA><TIPO_AFORO>AÑIL</TIPO_AFORO>"),
         {"", "EN TRÁNSITO", "AÑIL"}},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><DUA><EST_DUA>EN TR\xC1NSITO</EST_DUA>"
         "<TIPO_AFORO>A\xD1IL</TIPO_AFORO></DUA>",
         {"", "EN TRÁNSITO", "AÑIL"}},
    };
    for (const auto& c : cases) {
        history_.set_answer(kHistoryPath, xml_answer(c.body));
        // A copy, because the cases are const and leave the taxes out. Adding them here also shows
        // that an odd history answer does not disturb the stub lookup.
        Outcome expected = c.outcome;
        expected.impuestos = kOneTax;
        EXPECT_EQ(datos(200).out, document(k200, expected)) << c.body;
    }
}

// A refusal still yields a normal document: no date, state or channel, the HTTP code in <Status>,
// and the taxes as usual. 204 is among the codes because only 200 counts as an answer, not the
// whole 2xx range. The unclosed <br> would cause the error page if the body were parsed.
TEST_P(OutboundTest, RefusedHistoryRequestOnlySetsTheStatus) {
    // The body is not XML: it is never parsed.
    for (int code : {401, 404, 500, 204}) {
        history_.set_answer(kHistoryPath,
                            StandinAnswer(code, "text/html", "<html><body>No<br></body>"));
        EXPECT_EQ(datos(200).out, document(k200, {"", "", "", kOneTax, code})) << code;
    }
}

// Both services behave alike here: a 200 whose body does not parse, an empty one included, costs
// the whole document. This differs from a refused request, after which the document is still
// written.
TEST_P(OutboundTest, SuccessAnswerThatIsNotXmlEndsWithTheErrorPage) {
    const struct {
        bool history;  // which service answers it; the other answers normally
        std::string body;
    } cases[] = {
        {true, "<html><body>Mantenimiento<br></body></html>"},
        {true, ""},
        {false, "Servicio no disponible"},
        {false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Both answers are set in each round, so the bad body of an earlier case cannot linger
        // when the other service's turn comes.
        history_.set_answer(kHistoryPath, xml_answer(c.history ? c.body : kClearedHistory));
        stubs_.set_answer(kStubsPath, xml_answer(c.history ? kOneTaxStubs : c.body));
        expect_error_page(datos(200), "XML parse error");
    }
}

TEST_P(OutboundTest, TaxesComeFromTheLastStubNumberedOne) {
    // The inputs have fewer decimals than the expected lines on purpose: "100" must come out as
    // "100.00" and "2.5" as "2.50".
    const std::string iva = tax("IVA", "1", "016", "100");
    const std::string tasa = tax("Tasa", "2", "034", "2.5");
    const std::vector<std::string> iva_lines = tax_lines({{"IVA", "1", "016", "100.00"}});
    const std::vector<std::string> tasa_lines = tax_lines({{"Tasa", "2", "034", "2.50"}});
    // The number must equal 1 as a whole, so stub 11 does not match, and a later match replaces an
    // earlier one. Each child of the list takes a number, so the tax after the comment becomes Num
    // 3. The amount -0.125 is exact in binary, so the expected -0.13 fixes rounding of halves away
    // from zero; rounding to even would give -0.12.
    const struct {
        std::string name;
        std::string body;
        std::vector<std::string> lines;
    } cases[] = {
        {"stub 2 then stub 1", stubs({stub("2", {iva}), stub("1", {tasa})}), tasa_lines},
        {"two stubs numbered 1", stubs({stub("1", {iva}), stub("1", {tasa})}), tasa_lines},
        {"no stub numbered 1", stubs({stub("2", {iva}), stub("11", {tasa})}), {}},
        {"no Talones", xml_utf8("<TalonesDua><Otros/></TalonesDua>"), {}},
        // Layout whitespace inside an empty list is no tax.
        {"stub numbered 1 with no taxes", stubs({stub("1", {})}), {}},
        {"stub without Tributos",
         xml_utf8("<R><Talones><T><Numero>1</Numero></T></Talones></R>"),
         {}},
        {"three taxes of any name",
         stubs({stub("1", {"<Impuesto><Descripcion>A</Descripcion></Impuesto>",
                           "<x:Tasa xmlns:x=\"urn:x\"><Codigo>B</Codigo></x:Tasa>",
                           "<Tributo><CodigoDNA>C</CodigoDNA></Tributo>"})}),
         tax_lines({{"A", "", "", "0.00"}, {"", "B", "", "0.00"}, {"", "", "C", "0.00"}})},
        {"a comment counts as a tax", stubs({stub("1", {iva, "<!-- anulado -->", tasa})}),
         tax_lines(
             {{"IVA", "1", "016", "100.00"}, {"", "", "", "0.00"}, {"Tasa", "2", "034", "2.50"}})},
        {"amounts",
         stubs({stub(
             "1", {tax("A", "1", "2", "1234.5"), "<Tributo><Descripcion>B</Descripcion></Tributo>",
                   tax("C", "3", "4", "-0.125"), tax("D", "5", "6", "1,5")})}),
         tax_lines({{"A", "1", "2", "1234.50"},
                    {"B", "", "", "0.00"},
                    {"C", "3", "4", "-0.13"},
                    {"D", "5", "6", "1.00"}})},  // the digits before the comma
        {"texts escaped",
         stubs({stub("1", {tax("Tasa &amp; recargo &lt;B&gt;", " X ", "9", "1")})}),
         tax_lines({{"Tasa &amp; recargo &lt;B&gt;", "X", "9", "1.00"}})},
        {"prefixes and letter case",
         xml_utf8("<t:R xmlns:t=\"urn:t\"><t:TALONES><t:talon><t:NUMERO>1</t:NUMERO><TRIBUTOS>" +
                  tax("IVA", "1", "016", "100") + "</TRIBUTOS></t:talon></t:TALONES></t:R>"),
         iva_lines},
        {"accents in UTF-8", stubs({stub("1", {tax("Tasa de Inspección", "TI", "034", "1")})}),
         tax_lines({{"Tasa de Inspección", "TI", "034", "1.00"}})},
        {"accents in ISO-8859-1",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R><Talones><T><Numero>1</Numero>"
         "<Tributos>" +
             tax("Recargo M\xEDnimo", "RM", "001", "1") + "</Tributos></T></Talones></R>",
         tax_lines({{"Recargo Mínimo", "RM", "001", "1.00"}})},
    };
    for (const auto& c : cases) {
        stubs_.set_answer(kStubsPath, xml_answer(c.body));
        // Date, state and channel stay those of the cleared history in all these cases: whatever
        // the stub answer looks like, it may only change the tax lines.
        Outcome expected = kClearedOutcome;
        expected.impuestos = c.lines;
        EXPECT_EQ(datos(200).out, document(k200, expected)) << c.name;
    }
}

TEST_P(OutboundTest, RefusedStubRequestLeavesTheTaxesEmpty) {
    // The redirection target holds a perfectly good answer. If the program followed it, the
    // document would contain a tax and the comparison would fail.
    stubs_.set_answer("/moved", xml_answer(kOneTaxStubs));
    // The 500 carries valid stub XML, which shows that the status decides and the body is then
    // ignored.
    const StandinAnswer cases[] = {
        StandinAnswer(401, "text/html", "<html>No</html>"),
        StandinAnswer(500, "application/xml", kOneTaxStubs),
        StandinAnswer(404, "text/plain", "not found"),
        StandinAnswer(302, "text/plain", "", {{"Location", stubs_.base_url() + "/moved"}}),
    };
    for (const auto& answer : cases) {
        stubs_.clear_requests();
        stubs_.set_answer(kStubsPath, answer);
        // <Status> stays 0 here: it reports the history service only, so a refused stub request
        // leaves no trace in the document but the empty list.
        EXPECT_EQ(datos(200).out, document(k200, {"20190320", "CANCELADO", "VERDE"}))
            << answer.status;
        EXPECT_EQ(stubs_.requests().size(), 1u) << "a redirection is not followed";
    }
}

TEST_P(OutboundTest, StubListingMoreThanAThousandTaxesLeavesTheTaxesEmpty) {
    // Each empty child would become seven lines: the answer must not grow without bound.
    std::string empty_taxes;
    // 1001 is one more than the limit, and would give 7007 lines. The expected document has no
    // taxes at all, so a list that is too long is dropped whole and not cut to its first thousand.
    for (int i = 0; i < 1001; ++i)
        empty_taxes += "<t/>";
    stubs_.set_answer(kStubsPath,
                      xml_answer(xml_utf8("<R><Talones><T><Numero>1</Numero><Tributos>" +
                                          empty_taxes + "</Tributos></T></Talones></R>")));
    EXPECT_EQ(datos(200).out, document(k200, {"20190320", "CANCELADO", "VERDE"}));
}

TEST_P(OutboundTest, SilentServiceIsGivenUpAfterTheTimeout) {
    // In seconds. The value is far below the 30 seconds of the silent answer, so the program has
    // to give up first, and the test still ends quickly.
    set_service("Timeout", "1");
    StandinAnswer silent = xml_answer(kOneTaxStubs);
    silent.delay = std::chrono::seconds(30);  // cut short when the stand-in stops

    stubs_.set_answer(kStubsPath, silent);
    // A stub service that does not answer is treated like one that refuses: the document is
    // complete except for the taxes.
    EXPECT_EQ(datos(200).out, document(k200, {"20190320", "CANCELADO", "VERDE"}));

    // The body is stub XML, which does not matter because the program gives up before it arrives.
    // Silence from the history service is fatal, unlike a refusal, which only sets the status.
    history_.set_answer(kHistoryPath, silent);
    expect_error_page(datos(200), "Timeout was reached");
}

TEST_P(OutboundTest, EmptyServiceAddress) {
    // An empty stub address simply leaves the taxes out, while an empty history address further
    // down is an error that replaces the document.
    set_service("TaxStubUrl", "");
    EXPECT_EQ(datos(200).out, document(k200, {"20190320", "CANCELADO", "VERDE"}));

    // The run above did ask the history service, so its request has to go before the check that
    // the next run sends none.
    history_.clear_requests();
    set_service("HistoryUrl", "");
    // This message is the program's own and fully known, so the page is compared whole instead of
    // by the start of its message.
    EXPECT_EQ(datos(200).out, error_page("The setting [Services] HistoryUrl is empty", "/Datos"));
    EXPECT_TRUE(history_.requests().empty());
}

TEST_P(OutboundTest, UntrustedCertificateEndsWithTheErrorPage) {
    // The system's authorities do not know the test authority.
    set_service("CAFile", "");
    expect_error_page(datos(200), "SSL peer certificate or SSH remote key was not OK");
    // The TLS handshake fails before any HTTP is sent, so the Authorization header with the
    // broker's credentials does not reach the server.
    EXPECT_TRUE(history_.requests().empty());

    // A trusted certificate for another host name.
    StandinServer other(test_certs().other_cert, test_certs().other_key);
    // A good answer is ready, so the certificate is the only thing that can make this run fail.
    other.set_answer(kHistoryPath, xml_answer(kClearedHistory));
    // The test authority is accepted again here, which leaves the wrong host name as the only
    // reason for the refusal. libcurl reports both causes with the same message.
    set_service("CAFile", test_certs().ca_cert);
    set_service("HistoryUrl", other.base_url());
    expect_error_page(datos(200), "SSL peer certificate or SSH remote key was not OK");
    EXPECT_TRUE(other.requests().empty());
}

TEST_P(OutboundTest, BrokerWithoutCredentialsCausesNoTraffic) {
    // 100 and 101: a broker with empty credentials; 102: no broker row.
    for (int cod : {100, 101, 102}) {
        // The base fixture's `get` knows nothing of services_, so equal output means that
        // configuring the services makes no difference to these dossiers.
        EXPECT_EQ(datos(cod).out, get("/Datos", "CODIGO=" + std::to_string(cod)).out) << cod;
    }
    EXPECT_TRUE(history_.requests().empty());
    EXPECT_TRUE(stubs_.requests().empty());
}

// The outside-service library of the build folder with another build's id in place of its own,
// in a folder of its own: a library of another build, as a package upgrade leaves beside a
// program still running. Only the id is compared before loading, so the rest of the file may stay
// this build's.
std::string library_of_another_build(const TempDir& folder) {
    std::string bytes = read_file(std::string(DOSSIERXML_BUILD_DIR) + "/libdossierxml_outbound.so");
    const std::string mark = "dossierxml build id ";
    for (std::size_t at = bytes.find(mark); at != std::string::npos; at = bytes.find(mark, at + 1))
        bytes.replace(at + mark.size(), 16, "0123456789abcdef");
    const std::string path = folder.path() + "/libdossierxml_outbound.so";
    write_file(path, bytes);
    return path;
}

// Found first (LD_LIBRARY_PATH comes before the program's run path), the library of another build
// is refused before it is loaded: documents answer as the README says for a missing library (the
// error page for a broker with credentials, no call made; the others as always).
TEST_P(OutboundTest, ALibraryOfAnotherBuildIsNeverLoaded) {
    TempDir other;
    const std::string library = library_of_another_build(other);
    const std::map<std::string, std::string> env = {{"LD_LIBRARY_PATH", other.path()}};
    expect_error_page(datos(200, "", env), "Cannot load the outside-service library: " + library +
                                               " is of another build (build 0123456789abcdef; "
                                               "this program is build ");
    EXPECT_TRUE(history_.requests().empty());
    EXPECT_TRUE(stubs_.requests().empty());
    EXPECT_EQ(datos(100, "", env).out, get("/Datos", "CODIGO=100").out);
    // The build folder's own library, found through the run path, is this build's.
    EXPECT_EQ(datos(200).out, document(k200, kClearedOutcome));
}

TEST_P(OutboundTest, LogsTheCausesOfFailuresButNoCredentials) {
    history_.set_answer(kHistoryPath, StandinAnswer(401, "text/plain", "no"));
    stubs_.set_answer(kStubsPath, StandinAnswer(500, "text/plain", "no"));
    const ProcessResult result = datos(200, "\n[Log]\nErrors=1\n");
    // Both services refuse with different codes, which shows that the 401 of the history service
    // is the one written; the 500 of the stub service appears only in the log.
    EXPECT_EQ(result.out, document(k200, {"", "", "", {}, 401}));
    EXPECT_NE(result.err.find("customs history lookup: the service answered status 401"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("tax payment stub lookup: the server answered with status 500"),
              std::string::npos)
        << result.err;
    // The password is looked for as plain text and in the Base64 form used in the request headers,
    // since that form can be turned straight back into the password.
    const std::string secrets[] = {"pa:ss word", base64_encode("broker1:pa:ss word")};
    for (const std::string& secret : secrets) {
        EXPECT_EQ(result.err.find(secret), std::string::npos) << secret;
    }
}

TEST_P(OutboundTest, LogsAHistoryAnswerWithoutTheExpectedFields) {
    const std::string logged =
        "customs history lookup: answer without the expected fields "
        "(PRDFRECTI, EST_DUA, TIPO_AFORO) from " +
        history_.base_url();
    const struct {
        std::string body;
        bool logged;
    } cases[] = {
        {history("<OTRO>1</OTRO>"), true},
        {xml_utf8("<html><body>Mantenimiento</body></html>"), true},
        {history("<TIPO_AFORO/>"), false},
        {kClearedHistory, false},
    };
    for (const auto& c : cases) {
        history_.set_answer(kHistoryPath, xml_answer(c.body));
        const ProcessResult result = datos(200, "\n[Log]\nErrors=1\n");
        EXPECT_EQ(result.out.rfind("Status: 200 OK\r\n", 0), 0u) << result.out;
        EXPECT_EQ(result.err.find(logged) != std::string::npos, c.logged) << c.body << result.err;
    }
}

TEST_P(OutboundTest, NamesNumberSettingsItCannotRead) {
    set_service("ConnectTimeout", "abc");
    set_service("Timeout", "-5");
    // The engines differ here: a persistent process refuses to start, while the other one uses the
    // defaults and serves the request, so the test splits in two.
    if (fastcgi_mode()) {
        // A persistent process does not start with them, and says why.
        try {
            // The refusal to start is expected to surface as a std::runtime_error from this call;
            // if it returns normally, the next line records the failure. Both bad settings must be
            // named in the one message.
            datos(200);
            ADD_FAILURE() << "started with settings that do not read";
        } catch (const std::runtime_error& e) {
            for (const char* named : {"[Services] ConnectTimeout: \"abc\" is not a whole number",
                                      "[Services] Timeout: \"-5\" is not a whole number"})
                EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
        }
        return;
    }
    // Without a [Log] section nothing may reach the error stream, even though the settings are
    // bad. This run is also the reference for the output of the next one.
    const ProcessResult quiet = datos(200);
    EXPECT_EQ(quiet.err, "");
    const ProcessResult result = datos(200, "\n[Log]\nErrors=yes\n");
    // Turning the log on may add text to the error stream only; the document has to stay the same.
    EXPECT_EQ(result.out, quiet.out);
    for (const char* named :
         {"[Services] ConnectTimeout = \"abc\" is not a whole number above 0; the default 10 "
          "applies",
          "[Services] Timeout = \"-5\" is not a whole number above 0; the default 30 applies"}) {
        EXPECT_NE(result.err.find(named), std::string::npos) << result.err;
    }
}

// Runs each TEST_P above once for each engine name. The name becomes part of the test's name, so
// it must be unique and made of letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Engines, OutboundTest, ::testing::ValuesIn(engine_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dossierxml::testing
