// Scale-out: the service only reads, so it can answer from a PostgreSQL hot standby. A streaming
// standby of the test server is made with pg_basebackup, data is written on the primary after it
// started, and the listing and a document answered from the standby through its own data source
// (by a persistent process) are the same, byte for byte, as from the primary.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/fastcgi_client.hpp"

namespace dossierxml::testing {
namespace {

std::string pg_dir() {
    const char* dir = std::getenv("DOSSIERXML_PG_DIR");
    return dir == nullptr ? std::string() : dir;
}

std::string script() {
    return "'" + source_dir() + "/tests/scripts/postgres.sh'";
}

// One value from a query on the server in `dir`.
std::string query_value(const std::string& dir, const std::string& db, const std::string& sql) {
    std::string out = run_shell("psql -X -A -t -h '" + dir + "/sock' -p $(cat '" + dir +
                                "/port') -U postgres -d " + db + " -c \"" + sql + "\"");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// A streaming standby of the test server, stopped when it goes.
class Standby {
  public:
    Standby() {
        // The server runs as the postgres account, which must reach its folder.
        run_shell("chmod 755 '" + dir_.path() + "' && " + script() + " standby '" + dir_.path() +
                  "/pg' '" + pg_dir() + "'");
    }
    ~Standby() {
        try {
            run_shell(script() + " stop '" + dir_.path() + "/pg'");
        } catch (...) {
        }
    }
    Standby(const Standby&) = delete;
    Standby& operator=(const Standby&) = delete;
    std::string dir() const { return dir_.path() + "/pg"; }
    std::string port() const { return query_value(dir(), "postgres", "show port"); }

  private:
    TempDir dir_;
};

class StandbyTest : public EngineTest {};

TEST_P(StandbyTest, AnswersFromTheStandbyAreTheSameAsFromThePrimary) {
    if (GetParam() != "postgresql" || !fastcgi_mode())
        GTEST_SKIP() << "runs with the persistent-mode suite on PostgreSQL";
    Engine& primary = *world().engine;
    Standby standby;
    ASSERT_EQ(query_value(standby.dir(), "postgres", "select pg_is_in_recovery()"), "t");

    // Written on the primary once the standby runs: it reaches the standby by streaming only.
    const std::string fixtures = source_dir() + "/tests/e2e/";
    primary.create_database("dxsdua", {primary.schema_file("dua"), fixtures + "fixture_dua.sql"});
    primary.create_database("dxsaduana",
                            {primary.schema_file("aduana"), fixtures + "fixture_aduana.sql"});
    const std::string written = query_value(pg_dir(), "postgres", "select pg_current_wal_lsn()");
    const std::string caught_up = "select pg_last_wal_replay_lsn() >= '" + written + "'::pg_lsn";
    for (int i = 0; i < 300 && query_value(standby.dir(), "postgres", caught_up) != "t"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(query_value(standby.dir(), "postgres", caught_up), "t");

    TempDir odbc;
    const auto on = [&](const std::string& db, const std::string& port) {
        return std::regex_replace(primary.dsn_entry(db), std::regex("Port=[0-9]+"), "Port=" + port);
    };
    const std::string primary_port = query_value(pg_dir(), "postgres", "show port");
    run_shell("mkdir -p '" + odbc.path() + "/primary' '" + odbc.path() + "/standby'");
    write_data_sources(odbc.path() + "/primary", {{"DUA", on("dxsdua", primary_port)},
                                                  {"ADUANA", on("dxsaduana", primary_port)}});
    write_data_sources(odbc.path() + "/standby", {{"DUA", on("dxsdua", standby.port())},
                                                  {"ADUANA", on("dxsaduana", standby.port())}});
    FastcgiProcess from_primary(DOSSIERXML_CGI_PATH, {{"ODBCSYSINI", odbc.path() + "/primary"},
                                                      {"WINDIR", world().settings_dir}});
    FastcgiProcess from_standby(DOSSIERXML_CGI_PATH, {{"ODBCSYSINI", odbc.path() + "/standby"},
                                                      {"WINDIR", world().settings_dir}});
    for (const auto& [path, query] :
         {std::pair<std::string, std::string>{"/listar", "DESDE=0"}, {"/Datos", "CODIGO=100"}}) {
        const std::string expected = from_primary.request(request_params(path, query)).out;
        EXPECT_EQ(expected.rfind("Status: 200 OK\r\nContent-Type: text/xml\r\n", 0), 0u)
            << expected;
        EXPECT_EQ(from_standby.request(request_params(path, query)).out, expected) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, StandbyTest, ::testing::ValuesIn(engine_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dossierxml::testing
