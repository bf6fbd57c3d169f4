// Any value the databases hold gives a well-formed, schema-valid answer with the right value: texts
// of every control character XML forbids, the five C1 characters that Windows-1252 leaves
// undefined, characters beyond the BMP (plane 1 and plane 16), XML specials and a 10 KB text,
// through every text element of the listing and the document; lookups by a key that holds a
// plane-16 character; and the extreme finite numbers in every number column. run_cgi validates
// every 200 answer against docs/xsd, so a body no XML reader takes fails each test it appears in.
#include <gtest/gtest.h>

#include <map>

#include "tests/e2e/e2e_fixture.hpp"
#include "util/encoding.hpp"

namespace dossierxml::testing {
namespace {

// A stored text, what the document shows of it (escaped, a character XML forbids or the code
// page lacks as "?") and what the listing's client name shows (cleaned: accents dropped, "<"
// and ">" removed, CR, LF and U+0081 dropped). UTF-8; the answers are Windows-1252, where the
// five C1 characters U+0081, U+008D, U+008F, U+0090 and U+009D are the bytes of their numbers.
struct Hostile {
    std::string stored, shown, listed;
};

std::string repeated(const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i)
        s += piece;
    return s;
}

const std::vector<Hostile>& hostile_texts() {
    static const std::vector<Hostile> all = {
        {"a\x01"
         "b\x02"
         "c\x03"
         "d\x04"
         "e\x05"
         "f\x06"
         "g\x07"
         "h\x08"
         "i",
         "a?b?c?d?e?f?g?h?i", "a?b?c?d?e?f?g?h?i"},
        {"v\x0B"
         "w\x0C"
         "x\x0E"
         "y\x0F\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F"
         "z",
         "v?w?x?y?????????????????z", "v?w?x?y?????????????????z"},
        {"tab\there\nline", "tab\there\nline", "tab\thereline"},  // (the sqlite3 shell drops a CR)
        {"C1 \u0081\u008D\u008F\u0090\u009D|\u0080\u0085\u009F end",
         "C1 \u0081\u008D\u008F\u0090\u009D|??? end", "C1 \u008D\u008F\u0090\u009D|??? end"},
        {"Dep \U0001F600 \U00010000 end", "Dep ? ? end", "Dep ? ? end"},
        {"Dep \U0010004A \U00100000 \U00100001 \U0010003C \U0010FFFD end", "Dep ? ? ? ? ? end",
         "Dep ? ? ? ? ? end"},
        {"<a & b> \"q\" 'x' Ñandú", "&lt;a &amp; b&gt; \"q\" 'x' Ñandú",
         "a &amp; b \"q\" 'x' Nandu"},
        {repeated("é\x01"
                  "ab",
                  2000) +
             "Z",
         repeated("é?ab", 2000) + "Z", repeated("e?ab", 2000) + "Z"},
        // Characters of 3 and 4 bytes: the pieces of a long UTF-8 read end inside them.
        {repeated("€\U0001F600", 1500) + "Z", repeated("€?", 1500) + "Z",
         repeated("€?", 1500) + "Z"},
    };
    return all;
}

// Plane-16 keys of the lookups: the warehouse (by name) and the folio (by folder number).
const std::string kWarehouseKey = "Dep \U0010FFFD";
const std::string kFolderKey = "F\U0010004A";

// The text columns the texts go in, widened where the engine holds a text to its declared size.
const std::map<std::string, std::vector<std::string>> kTextColumns = {
    {"d0000006", {"numero", "carpeta", "importador", "deposito", "calmdest", "emp_transp", "obs1"}},
    {"d0000002", {"numero", "condicion"}},
    {"d0000007", {"nombre"}},
    {"dua00021", {"marcas", "pre1", "pre2", "pre3"}},
    {"dua00015", {"desc1", "marcas_a", "clase_bultos"}},
    {"dua00185", {"deposito"}},
    {"lg000007", {"numero"}},
};
const std::map<std::string, std::vector<std::string>> kLookupTextColumns = {
    {"dua00003", {"nombre"}}, {"dua00078", {"nombre"}}, {"dua00014", {"nombre"}}};

std::string widen(const std::string& engine,
                  const std::map<std::string, std::vector<std::string>>& columns) {
    std::string sql;
    for (const auto& [table, names] : columns) {
        for (const auto& name : names) {
            if (engine == "postgresql")
                sql += "ALTER TABLE " + table + " ALTER COLUMN " + name + " TYPE TEXT;\n";
            else if (engine == "mariadb")
                sql += "ALTER TABLE " + table + " MODIFY " + name + " TEXT;\n";
        }
    }
    return sql;
}

std::string literal(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Dossier `cod` holding text `t` in every text column it has, with one row of each detail table.
std::string hostile_dossier(int cod, const std::string& t) {
    const std::string c = std::to_string(cod), v = literal(t);
    return "INSERT INTO d0000006 (cod, numero, tipo_oper, carpeta, importador, transporte, "
           "proveedor, tipo_despacho, deposito, calmdest, emp_transp, obs1) VALUES (" +
           c + ", " + v + ", '80', " + v + ", " + v + ", " + c + ", " + c + ", " + c + ", " + v +
           ", " + v + ", " + v + ", " + v + ");\n" +
           "INSERT INTO d0000002 (codigo, numero, condicion) VALUES (" + c + ", " + v + ", " + v +
           ");\n" + "INSERT INTO d0000005 (cod, factura) VALUES (" + c + ", " + c + ");\n" +
           "INSERT INTO d0000007 (codigo, nombre, pais) VALUES (" + c + ", " + v + ", 1);\n" +
           "INSERT INTO dua00021 (cod, marcas, tamano, pre1, pre2, pre3) VALUES (" + c + ", " + v +
           ", '20', " + v + ", " + v + ", " + v + ");\n" +
           "INSERT INTO dua00015 (cod, orden, posicion, desc1, marcas_a, clase_bultos, "
           "cant_bultos) VALUES (" +
           c + ", 0, '1234.56', " + v + ", " + v + ", " + v + ", 1);\n" +
           "INSERT INTO dua00185 (cod, deposito, movimiento, ano_mov, bultos) VALUES (" + c + ", " +
           v + ", 1, 2020, 1);\n";
}

// The dossiers of the extreme numbers, from kFirstNumberDossier on: each number column holds
// the largest double, its negative, the smallest positive double, and the sum of the issue's
// Recargo (1.2345678901234567e17 + -283.25) in TRMI and trad.
constexpr int kFirstNumberDossier = 100;
const char* const kExtremes[] = {"1.7976931348623157e308", "-1.7976931348623157e308", "5e-324"};

std::string number_dossier(int cod, const std::string& x, const std::string& trmi,
                           const std::string& trad) {
    const std::string c = std::to_string(cod);
    return "INSERT INTO d0000006 (cod, numero, tipo_oper, bruto, neto, tipo_camb) VALUES (" + c +
           ", 'N', '10', " + x + ", " + x + ", " + x + ");\n" +
           "INSERT INTO dua00015 (cod, orden, cant_com, fas, cif, vna, netos, brutos, cant_uvf, "
           "tima, TRMI, trad, iva, ant, clase_bultos, cant_bultos) VALUES (" +
           c + ", 0, " + x + ", " + x + ", " + x + ", " + x + ", " + x + ", " + x + ", " + x +
           ", " + x + ", " + trmi + ", " + trad + ", " + x + ", " + x + ", 'CJ', " + x + ");\n" +
           "INSERT INTO dua00185 (cod, deposito, movimiento, ano_mov, bultos) VALUES (" + c +
           ", 'D', " + x + ", 2020, " + x + ");\n";
}

class HostileValuesTest : public EngineTest {
  protected:
    const std::string& odbc_dir() {
        static std::map<std::string, std::string> dirs;
        std::string& dir = dirs[GetParam()];
        if (!dir.empty())
            return dir;
        EngineWorld& w = world();
        const std::string base = w.work.path() + "/hostile";
        run_shell("mkdir -p '" + base + "/odbc'");
        std::string dua = widen(GetParam(), kTextColumns);
        std::string aduana = widen(GetParam(), kLookupTextColumns);
        for (std::size_t i = 0; i < hostile_texts().size(); ++i) {
            const int cod = static_cast<int>(i) + 1;
            dua += hostile_dossier(cod, hostile_texts()[i].stored);
            for (const char* table : {"dua00003", "dua00078"}) {
                aduana += std::string("INSERT INTO ") + table + " (codigo, nombre) VALUES (" +
                          std::to_string(cod) + ", " + literal(hostile_texts()[i].stored) + ");\n";
            }
        }
        // The lookups' rows: dossier 50 names the warehouse and the folder by plane-16 keys.
        dua += "INSERT INTO d0000006 (cod, numero, tipo_oper, deposito) VALUES (50, " +
               literal(kFolderKey) + ", '10', " + literal(kWarehouseKey) + ");\n" +
               "INSERT INTO lg000006 (codigo, numero) VALUES (7, '0007');\n" +
               "INSERT INTO lg000007 (numero, folio) VALUES (" + literal(kFolderKey) + ", 7);\n";
        aduana +=
            "INSERT INTO dua00014 (codigo, nombre) VALUES (77, " + literal(kWarehouseKey) + ");\n";
        int cod = kFirstNumberDossier;
        for (const char* x : kExtremes)
            dua += number_dossier(cod++, x, "0", "0");
        dua += number_dossier(cod, "1", "1.2345678901234567e17", "-283.25");
        write_file(base + "/dua.sql", dua);
        write_file(base + "/aduana.sql", aduana);
        w.engine->create_database("dxhostile", {w.engine->schema_file("dua"), base + "/dua.sql"});
        w.engine->create_database("dxhostileaduana",
                                  {w.engine->schema_file("aduana"), base + "/aduana.sql"});
        write_data_sources(base + "/odbc", {{"DUA", w.engine->dsn_entry("dxhostile")},
                                            {"ADUANA", w.engine->dsn_entry("dxhostileaduana")}});
        dir = base + "/odbc";
        return dir;
    }

    ProcessResult get_hostile(const std::string& path, const std::string& query) {
        return run_cgi(world(), path, query, Sources::Normal, {{"ODBCSYSINI", odbc_dir()}});
    }

    std::string document(int cod) {
        const ProcessResult r = get_hostile("/Datos", "CODIGO=" + std::to_string(cod));
        EXPECT_EQ(r.out.rfind("Status: 200 OK\r\n", 0), 0u) << r.out.substr(0, 300);
        return r.out;
    }
};

// "\r\n<tag>text</tag>\r\n" in the answer's bytes.
std::string line(const std::string& tag, const std::string& text) {
    return utf8_to_cp1252("\r\n<" + tag + ">" + text + "</" + tag + ">\r\n");
}

TEST_P(HostileValuesTest, ListingShowsEveryHostileTextInWellFormedXml) {
    const std::string out = get_hostile("/listar", "DESDE=1").out;
    ASSERT_EQ(out.rfind("Status: 200 OK\r\n", 0), 0u) << out.substr(0, 300);
    for (std::size_t i = 0; i < hostile_texts().size(); ++i) {
        const Hostile& h = hostile_texts()[i];
        const std::string record =
            utf8_to_cp1252("<Record Num=\"" + std::to_string(i + 1) + "\">\r\n<Codigo>" +
                           std::to_string(i + 1) + "</Codigo>\r\n<Carpeta>" + h.shown +
                           "</Carpeta>\r\n<Operacion>80</Operacion>\r\n"
                           "<Cliente>" +
                           h.listed + "</Cliente>\r\n</Record>\r\n");
        EXPECT_NE(out.find(record), std::string::npos) << "text " << i + 1;
    }
}

TEST_P(HostileValuesTest, DocumentShowsEveryHostileTextInEveryTextElement) {
    // Every element that shows a text of the dossier, its lookups or its detail rows.
    const char* const elements[] = {
        "Carpeta",          "CarpetaCliente", "Cliente",       "TipoDespachoNombre",
        "TransporteNombre", "Proveedor",      "Transportista", "Observaciones",
        "Condicion",        "Precinto1",      "Precinto2",     "Precinto3",
        "Descripcion",      "Marcas",         "Deposito"};
    for (std::size_t i = 0; i < hostile_texts().size(); ++i) {
        const Hostile& h = hostile_texts()[i];
        const std::string out = document(static_cast<int>(i) + 1);
        for (const char* tag : elements)
            EXPECT_NE(out.find(line(tag, h.shown)), std::string::npos)
                << "text " << i + 1 << " " << tag;
        // The invoice's and the container's number, and the package kind's code, inside their
        // numbered elements.
        const std::string invoice = utf8_to_cp1252("<Factura Num=\"1\">\r\n<Numero>" + h.shown);
        const std::string container =
            utf8_to_cp1252("<Contenedor Num=\"1\">\r\n<Numero>" + h.shown);
        const std::string package = utf8_to_cp1252("<Bulto Num=\"1\">\r\n<Codigo>" + h.shown);
        EXPECT_NE(out.find(invoice), std::string::npos) << "text " << i + 1;
        EXPECT_NE(out.find(container), std::string::npos) << "text " << i + 1;
        EXPECT_NE(out.find(package), std::string::npos) << "text " << i + 1;
        // The warehouse is looked up by the stored name, which no row has.
        EXPECT_NE(out.find(line("Deposito", "0000")), std::string::npos) << "text " << i + 1;
    }
}

TEST_P(HostileValuesTest, LookupsByAPlane16KeyFindTheirRows) {
    const std::string out = document(50);
    EXPECT_NE(out.find(line("Deposito", "0077")), std::string::npos) << out;
    EXPECT_NE(out.find(line("Folio", "0007")), std::string::npos) << out;
    EXPECT_NE(out.find(line("Carpeta", "F?")), std::string::npos) << out;
}

// The 15-significant-digit form of the largest double, as every number element writes it.
std::string largest(const std::string& decimals) {
    return "179769313486232" + std::string(294, '0') + decimals;
}

TEST_P(HostileValuesTest, ExtremeFiniteNumbersStayFiniteInEveryNumberColumn) {
    struct Expected {
        int cod;
        std::string sign;
        std::string digits3, digits5, digits2, digits0;  // by the decimals written
    };
    const Expected cases[] = {
        {kFirstNumberDossier, "", largest(".000"), largest(".00000"), largest(".00"), largest("")},
        {kFirstNumberDossier + 1, "-", largest(".000"), largest(".00000"), largest(".00"),
         largest("")},
        {kFirstNumberDossier + 2, "", "0.000", "0.00000", "0.00", "0"},
    };
    for (const Expected& e : cases) {
        SCOPED_TRACE(e.cod);
        const std::string out = document(e.cod);
        const std::string s = e.sign;
        for (const char* tag : {"Bruto", "Neto", "CIF"})
            EXPECT_NE(out.find(line(tag, s + e.digits3)), std::string::npos) << tag;
        EXPECT_NE(out.find(line("TC", s + e.digits5)), std::string::npos);
        for (const char* tag :
             {"ValorOrigen", "Netos", "Brutos", "CantUVF", "Imaduni", "Iva", "AntIva"})
            EXPECT_NE(out.find(line(tag, s + e.digits2)), std::string::npos) << tag;
        EXPECT_NE(out.find(line("CantComercial", s + e.digits3)), std::string::npos);
        EXPECT_NE(out.find(line("Cantidad", s + e.digits3)), std::string::npos);
        // These two are right-aligned in 15 characters.
        const auto aligned = [](const std::string& text) {
            return std::string(text.size() < 15 ? 15 - text.size() : 0, ' ') + text;
        };
        EXPECT_NE(out.find(line("Movimiento", aligned(s + e.digits0))), std::string::npos);
        EXPECT_NE(out.find(line("Bultos", aligned(s + e.digits3))), std::string::npos);
        EXPECT_EQ(out.find("INF"), std::string::npos);
    }
}

TEST_P(HostileValuesTest, RecargoSumsTheStoredValues) {
    const std::string out = document(kFirstNumberDossier + 3);
    EXPECT_NE(out.find(line("Recargo", "123456789012345000.00")), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Engines, HostileValuesTest, ::testing::ValuesIn(engine_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dossierxml::testing
