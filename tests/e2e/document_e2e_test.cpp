// The dossier document end to end, without outside services (the brokers of these dossiers
// have no credentials): every header row and detail section compared byte for byte.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.hpp"

namespace dossierxml::testing {
namespace {

// The expected answer for a dossier: tests/e2e/expected/document_<cod>.xml holds its body, one
// element per line.
std::string expected_document(int cod) {
    const std::string text =
        read_file(source_dir() + "/tests/e2e/expected/document_" + std::to_string(cod) + ".xml");
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return cgi_answer(lines);
}

using DocumentTest = EngineTest;

TEST_P(DocumentTest, AnswersEveryHeaderRowAndSection) {
    // 100: all sections, invoice linked twice, tariff lines stored out of order, quoted
    //      warehouse name, NCM 84.71 and 01.01, stock padding.
    // 101: transit block of operation 80, missing supplier, no tariff lines.
    // 102: operation 40, no numbering date, supplier row of nulls, no broker row.
    // 103/104: the date presence boundary, operation types "080" and "80 ".
    for (int cod : {100, 101, 102, 103, 104}) {
        EXPECT_EQ(get("/Datos", "CODIGO=" + std::to_string(cod)).out, expected_document(cod))
            << "dossier " << cod;
    }
}

TEST_P(DocumentTest, EveryPathButTheListingServesTheDocument) {
    const std::string expected = expected_document(101);
    for (const char* path : {"/Datos", "/datos", "/", "", "/anything/else"}) {
        EXPECT_EQ(get(path, "CODIGO=101").out, expected) << path;
    }
}

TEST_P(DocumentTest, UnknownCodeGivesTheEmptyDocument) {
    const std::string empty = cgi_answer({"<Root>", "</Root>"});
    for (const char* query :
         {"CODIGO=999", "", "CODIGO=", "CODIGO=abc", "CODIGO=%20%2042abc", "codigo=-1"}) {
        EXPECT_EQ(get("/Datos", query).out, empty) << query;
    }
    // Leading blanks and trailing letters still read the digits.
    EXPECT_EQ(get("/Datos", "CODIGO=%20101x").out, expected_document(101));
}

TEST_P(DocumentTest, TextWhereANumberIsReadGivesTheErrorPage) {
    EXPECT_EQ(get("/Datos", "CODIGO=105").out,
              error_page("[22018] 'grande' is not a valid integer value", "/Datos"));
}

TEST_P(DocumentTest, MalformedEscapeGivesTheErrorPage) {
    EXPECT_EQ(get("/Datos", "CODIGO=%1").out,
              error_page("Error decoding URL style (%XX) encoded string at position 8", "/Datos"));
}

TEST_P(DocumentTest, RequestsThatDoNotCallOutNeverLoadTheOutsideServiceLibraries) {
    if (fastcgi_mode())
        GTEST_SKIP() << "a persistent process keeps what it loaded for its later requests";
    // The dynamic loader reports every library it loads; the ODBC one shows the report works.
    for (const auto& [path, query] :
         {std::pair<std::string, std::string>{"/listar", ""}, {"/Datos", "CODIGO=100"}}) {
        const ProcessResult result =
            run_cgi(world(), path, query, Sources::Normal, {{"LD_DEBUG", "files"}});
        EXPECT_NE(result.err.find("libodbc"), std::string::npos) << path;
        EXPECT_EQ(result.err.find("libdossierxml_outbound"), std::string::npos) << path;
        EXPECT_EQ(result.err.find("libcurl"), std::string::npos) << path;
        EXPECT_EQ(result.err.find("libxml2"), std::string::npos) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, DocumentTest, ::testing::ValuesIn(engine_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dossierxml::testing
