// A property over random stored texts: whatever texts the dossiers hold (drawn from an alphabet
// of every control character but NUL and CR, XML specials, accented and misread letters, the C1
// characters, characters the code page lacks, plane-1 and plane-16 characters; empty, NULL and
// 2,000-character texts among them), every answer is well-formed and valid against docs/xsd
// (run_cgi checks each), and the document shows each text as the one rule says: "&", "<", ">"
// as entities, a control XML forbids or a character the code page lacks as "?".
//
// The seed is fixed (kDefaultSeed), so the suite is the same on every run; a longer run by hand:
// DOSSIERXML_TEXT_SEED=<n> DOSSIERXML_TEXT_DOSSIERS=<count> e2e_tests
// --gtest_filter='*RandomTexts*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>

#include "tests/e2e/e2e_fixture.hpp"
#include "util/encoding.hpp"

namespace dossierxml::testing {
namespace {

constexpr unsigned kDefaultSeed = 20270104;
constexpr int kDefaultDossiers = 40;

unsigned setting(const char* name, unsigned fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? static_cast<unsigned>(std::stoul(value)) : fallback;
}

// The alphabet, as UTF-8 pieces.
std::vector<std::string> alphabet() {
    std::vector<std::string> pieces = {
        "a",          "Z",          "0",          " ",          "\t",         "\n",
        "&",          "<",          ">",          "\"",         "'",          "\\",
        "é",          "Ñ",          "ú",          "Ã",          "±",          "\u0081",
        "\u008D",     "\u008F",     "\u0090",     "\u009D",     "\u0080",     "\u009F",
        "€",          "Ω",          "中",         "\uFFFD",     "\U0001F600", "\U00010000",
        "\U0010004A", "\U00100000", "\U00100001", "\U0010003C", "\U0010FFFD"};
    for (char c = 1; c < 0x20; ++c) {
        if (c != '\r' && c != '\t' && c != '\n')  // (the sqlite3 shell drops a CR)
            pieces.emplace_back(1, c);
    }
    return pieces;
}

// A stored text, or nullopt for NULL.
using Stored = std::optional<std::string>;

Stored random_text(std::mt19937& random, const std::vector<std::string>& pieces) {
    std::uniform_int_distribution<int> kind(0, 19);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    const int k = kind(random);
    if (k == 0)
        return std::nullopt;
    std::size_t length = k == 1   ? 0
                         : k == 2 ? 2000
                                  : std::uniform_int_distribution<std::size_t>(1, 40)(random);
    std::string text;
    for (; length > 0; --length)
        text += pieces[piece(random)];
    return text;
}

// What the document shows of a stored text, by the one rule (Windows-1252 bytes).
std::string shown(const Stored& stored) {
    std::string out;
    const std::string& s = stored.value_or("");
    for (std::size_t pos = 0; pos < s.size();) {
        const Utf8Char c = decode_utf8(s, pos);
        pos += c.length;
        if (c.code == U'&')
            out += "&amp;";
        else if (c.code == U'<')
            out += "&lt;";
        else if (c.code == U'>')
            out += "&gt;";
        else if (c.code < 0x20 && c.code != U'\t' && c.code != U'\n')
            out += '?';
        else
            out += cp1252_byte(c.code).value_or('?');
    }
    return out;
}

// The engines' test servers take a backslash in a literal as itself (MariaDB's runs with
// NO_BACKSLASH_ESCAPES).
std::string literal(const Stored& s) {
    if (!s)
        return "NULL";
    std::string out = "'";
    for (char c : *s)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

struct RandomDossier {
    Stored client, carrier, description;
};

class RandomTextsTest : public EngineTest {
  protected:
    unsigned seed() const { return setting("DOSSIERXML_TEXT_SEED", kDefaultSeed); }

    const std::vector<RandomDossier>& dossiers() {
        static std::map<std::string, std::vector<RandomDossier>> all;
        std::vector<RandomDossier>& d = all[GetParam()];
        if (d.empty()) {
            std::mt19937 random(seed());
            const auto pieces = alphabet();
            const int count =
                static_cast<int>(setting("DOSSIERXML_TEXT_DOSSIERS", kDefaultDossiers));
            for (int i = 0; i < count; ++i)
                d.push_back({random_text(random, pieces), random_text(random, pieces),
                             random_text(random, pieces)});
        }
        return d;
    }

    const std::string& odbc_dir() {
        static std::map<std::string, std::string> dirs;
        std::string& dir = dirs[GetParam()];
        if (!dir.empty())
            return dir;
        EngineWorld& w = world();
        const std::string& engine = GetParam();
        const std::string base = w.work.path() + "/random_texts";
        run_shell("mkdir -p '" + base + "/odbc'");
        std::string sql;
        for (const auto& [table, column] : {std::pair{"d0000006", "importador"},
                                            {"d0000006", "emp_transp"},
                                            {"dua00015", "desc1"}}) {
            if (engine == "postgresql")
                sql += std::string("ALTER TABLE ") + table + " ALTER COLUMN " + column +
                       " TYPE TEXT;\n";
            else if (engine == "mariadb")
                sql += std::string("ALTER TABLE ") + table + " MODIFY " + column + " TEXT;\n";
        }
        for (std::size_t i = 0; i < dossiers().size(); ++i) {
            const RandomDossier& d = dossiers()[i];
            const std::string cod = std::to_string(i + 1);
            sql +=
                "INSERT INTO d0000006 (cod, numero, tipo_oper, importador, emp_transp) VALUES (" +
                cod + ", 'R', '80', " + literal(d.client) + ", " + literal(d.carrier) + ");\n" +
                "INSERT INTO dua00015 (cod, orden, desc1) VALUES (" + cod + ", 0, " +
                literal(d.description) + ");\n";
        }
        write_file(base + "/dua.sql", sql);
        w.engine->create_database("dxrandomtexts",
                                  {w.engine->schema_file("dua"), base + "/dua.sql"});
        write_data_sources(base + "/odbc", {{"DUA", w.engine->dsn_entry("dxrandomtexts")},
                                            {"ADUANA", w.engine->dsn_entry("dxaduana")}});
        dir = base + "/odbc";
        return dir;
    }

    ProcessResult get_random(const std::string& path, const std::string& query) {
        return run_cgi(world(), path, query, Sources::Normal, {{"ODBCSYSINI", odbc_dir()}});
    }
};

std::string line(const std::string& tag, const std::string& bytes) {
    return "\r\n<" + tag + ">" + bytes + "</" + tag + ">\r\n";
}

TEST_P(RandomTextsTest, EveryAnswerIsWellFormedAndShowsTheTextsByTheRule) {
    SCOPED_TRACE("seed " + std::to_string(seed()));
    for (const char* desde : {"0", "7"}) {
        const ProcessResult listing = get_random("/listar", std::string("DESDE=") + desde);
        EXPECT_EQ(listing.out.rfind("Status: 200 OK\r\n", 0), 0u) << listing.out.substr(0, 300);
    }
    for (std::size_t i = 0; i < dossiers().size(); ++i) {
        SCOPED_TRACE("dossier " + std::to_string(i + 1));
        const RandomDossier& d = dossiers()[i];
        const std::string out = get_random("/Datos", "CODIGO=" + std::to_string(i + 1)).out;
        ASSERT_EQ(out.rfind("Status: 200 OK\r\n", 0), 0u) << out.substr(0, 300);
        EXPECT_NE(out.find(line("Cliente", shown(d.client))), std::string::npos);
        EXPECT_NE(out.find(line("Transportista", shown(d.carrier))), std::string::npos);
        EXPECT_NE(out.find(line("Descripcion", shown(d.description))), std::string::npos);
        if (::testing::Test::HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, RandomTextsTest, ::testing::ValuesIn(engine_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dossierxml::testing
