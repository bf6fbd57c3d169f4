// Texts come back whole on every engine: accented letters (one driver misreports the length of
// some), Windows-1252 punctuation, characters the code page lacks, and values at, just past and
// far past the size of one read. Each text is a client name (the listing's and the document's)
// and a carrier name (the document's), in a database of its own.
#include <gtest/gtest.h>

#include <map>

#include "tests/e2e/e2e_fixture.hpp"
#include "util/encoding.hpp"

namespace dossierxml::testing {
namespace {

// UTF-16 units of one read of a short text column (terminator included): SQLite keeps a client
// name of any length in its short column, which is then read in pieces of this size. Elsewhere
// the long names need a wider column, whose values are read whole.
constexpr int kPiece = 1024;

struct Letter {
    const char* stored;
    const char* listed;  // the listing's client name drops the Spanish accents
    const char* shown;   // what the document shows
    int units;
};

// Letters to build long texts from: every kind that matters, with "Ú" (the one that MariaDB's
// driver miscounts) often.
const Letter kCycle[] = {{"Ú", "U", "Ú", 1}, {"a", "a", "a", 1}, {"Ñ", "N", "Ñ", 1},
                         {"é", "e", "é", 1}, {"€", "€", "€", 1}, {"Ú", "U", "Ú", 1},
                         {"—", "—", "—", 1}, {"ñ", "n", "ñ", 1}, {"…", "…", "…", 1}};
const Letter kBeyondBmp{"😀", "?", "?", 2};

struct Text {
    std::string stored, listed, shown;
};

// A text of exactly `units` UTF-16 units; a character beyond the BMP straddles each `kPiece - 1`
// boundary it reaches, so that a read that splits it must join its halves.
Text long_text(int units) {
    Text t;
    int at = 0, i = 0;
    while (at < units) {
        const bool straddle = (at + 1) % (kPiece - 1) == 0 && at + 2 <= units;
        const Letter& l = straddle ? kBeyondBmp : kCycle[i++ % std::size(kCycle)];
        t.stored += l.stored;
        t.listed += l.listed;
        t.shown += l.shown;
        at += l.units;
    }
    return t;
}

// The first texts are short; the long ones follow.
constexpr std::size_t kShortTexts = 6;

const std::vector<Text>& texts() {
    static const std::vector<Text> all = [] {
        std::vector<Text> v = {
            {"ÁÉÍÓÚ áéíóú Ññ", "AEIOU aeiou Nn", "ÁÉÍÓÚ áéíóú Ññ"},
            {"ÁÉÍÓÚÁÉÍÓÚÁÉÍÓ", "AEIOUAEIOUAEIO", "ÁÉÍÓÚÁÉÍÓÚÁÉÍÓ"},
            {"ÚÚÚÚa", "UUUUa", "ÚÚÚÚa"},
            {"Peña ñandú Ñ", "Pena nandu N", "Peña ñandú Ñ"},
            {"Precio € — fin…", "Precio € — fin…", "Precio € — fin…"},
            {"Ω 中 😀 Ú", "? ? ? U", "? ? ? Ú"},
        };
        for (int units : {kPiece - 1, kPiece, 3 * kPiece + 5})
            v.push_back(long_text(units));
        return v;
    }();
    return all;
}

// The carrier of dossier `i`: one of the short texts, which fit the carrier column everywhere.
std::size_t carrier_of(std::size_t i) {
    return i % kShortTexts;
}

// Long texts need a text column where the engine enforces declared sizes.
const std::map<std::string, std::string> kWidenClientName = {
    {"postgresql", "ALTER TABLE d0000006 ALTER COLUMN importador TYPE TEXT;\n"},
    {"mariadb", "ALTER TABLE d0000006 MODIFY importador TEXT;\n"},
};

std::string sql_literal(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

class TextLengthTest : public EngineTest {
  protected:
    // The data-source folder of a dossier database holding the texts as dossiers 1, 2, ...
    const std::string& odbc_dir() {
        static std::map<std::string, std::string> dirs;
        std::string& dir = dirs[GetParam()];
        if (!dir.empty())
            return dir;
        EngineWorld& w = world();
        const std::string base = w.work.path() + "/texts";
        run_shell("mkdir -p '" + base + "/odbc'");
        std::string sql = kWidenClientName.count(GetParam()) ? kWidenClientName.at(GetParam()) : "";
        for (std::size_t i = 0; i < texts().size(); ++i) {
            // Operation 80 shows the carrier; carriers are short columns everywhere.
            sql +=
                "INSERT INTO d0000006 (cod, numero, tipo_oper, importador, emp_transp, despachante)"
                " VALUES (" +
                std::to_string(i + 1) + ", 'T', '80', " + sql_literal(texts()[i].stored) + ", " +
                sql_literal(texts()[carrier_of(i)].stored) + ", 2);\n";
        }
        write_file(base + "/texts.sql", sql);
        w.engine->create_database("dxtexts", {w.engine->schema_file("dua"), base + "/texts.sql"});
        write_data_sources(base + "/odbc", {{"DUA", w.engine->dsn_entry("dxtexts")},
                                            {"ADUANA", w.engine->dsn_entry("dxaduana")}});
        dir = base + "/odbc";
        return dir;
    }

    ProcessResult get_texts(const std::string& path, const std::string& query) {
        return run_cgi(world(), path, query, Sources::Normal, {{"ODBCSYSINI", odbc_dir()}});
    }
};

std::string cp1252(const std::string& s) {
    return utf8_to_cp1252(s);
}

TEST_P(TextLengthTest, ListingShowsEveryClientNameWhole) {
    std::vector<std::string> lines{"<Root>"};
    for (std::size_t i = 0; i < texts().size(); ++i) {
        lines.push_back("<Record Num=\"" + std::to_string(i + 1) + "\">");
        lines.push_back("<Codigo>" + std::to_string(i + 1) + "</Codigo>");
        lines.push_back("<Carpeta>T</Carpeta>");
        lines.push_back("<Operacion>80</Operacion>");
        lines.push_back("<Cliente>" + texts()[i].listed + "</Cliente>");
        lines.push_back("</Record>");
    }
    lines.push_back("</Root>");
    EXPECT_EQ(get_texts("/listar", "DESDE=0").out, cgi_answer(lines));
}

TEST_P(TextLengthTest, DocumentShowsClientAndCarrierWhole) {
    for (std::size_t i = 0; i < texts().size(); ++i) {
        const std::string out = get_texts("/Datos", "CODIGO=" + std::to_string(i + 1)).out;
        const std::string& client = texts()[i].shown;
        const std::string& carrier = texts()[carrier_of(i)].shown;
        EXPECT_NE(out.find(cp1252("\r\n<Cliente>" + client + "</Cliente>\r\n")), std::string::npos)
            << "dossier " << i + 1;
        EXPECT_NE(out.find(cp1252("\r\n<Transportista>" + carrier + "</Transportista>\r\n")),
                  std::string::npos)
            << "dossier " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, TextLengthTest, ::testing::ValuesIn(engine_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dossierxml::testing
