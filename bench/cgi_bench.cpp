// Request cost, measured beside its floor: a whole CGI request (process start, two ODBC
// connections, the queries, the answer) against starting a trivial process, on the demo SQLite
// databases. Also the hot text forms, against copying the same text.
//
//   build/bench/cgi_bench --benchmark_min_time=2
//
// DOSSIERXML_CGI names another build of the program to time (an older one, to compare).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>

#include "tests/support/engines.hpp"
#include "tests/support/process.hpp"
#include "util/number_format.hpp"
#include "util/strings.hpp"

namespace {

using dossierxml::testing::run_process;

struct DemoWorld {
    dossierxml::testing::TempDir dir;
    std::map<std::string, std::string> env;

    DemoWorld() {
        const std::string root = dossierxml::testing::source_dir();
        const std::string d = dir.path();
        dossierxml::testing::run_shell(
            "sqlite3 -bail " + d + "/dua.db < " + root + "/schema/sqlite/dua.sql && " +
            "sqlite3 -bail " + d + "/dua.db < " + root + "/demo/demo_dua.sql && " +
            "sqlite3 -bail " + d + "/aduana.db < " + root + "/schema/sqlite/aduana.sql && " +
            "sqlite3 -bail " + d + "/aduana.db < " + root + "/demo/demo_aduana.sql");
        dossierxml::testing::write_data_sources(
            d, {{"DUA", "Driver=SQLite3\nDatabase=" + d + "/dua.db\nNoCreat=1\n"},
                {"ADUANA", "Driver=SQLite3\nDatabase=" + d + "/aduana.db\nNoCreat=1\n"}});
        dossierxml::testing::write_file(d + "/dossierxml.ini", "[DUA]\nUser=\n");
        env = {{"ODBCSYSINI", d}, {"WINDIR", d}, {"REQUEST_METHOD", "GET"}};
    }
};

DemoWorld& world() {
    static DemoWorld w;
    return w;
}

std::string program() {
    const char* other = std::getenv("DOSSIERXML_CGI");
    return other != nullptr && *other != '\0' ? other : DOSSIERXML_CGI_PATH;
}

void run_cgi(benchmark::State& state, const std::string& path, const std::string& query) {
    auto env = world().env;
    env["PATH_INFO"] = path;
    env["QUERY_STRING"] = query;
    for (auto _ : state) {
        const auto result = run_process({program()}, env);
        if (result.out.rfind("Status: 200", 0) != 0)
            state.SkipWithError("request failed");
        benchmark::DoNotOptimize(result.out.data());
    }
}

void BM_Floor_ProcessStart(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(run_process({"/bin/true"}, {}).exit_code);
}
BENCHMARK(BM_Floor_ProcessStart)->Unit(benchmark::kMillisecond);

void BM_Listing(benchmark::State& state) {
    run_cgi(state, "/listar", "DESDE=0");
}
BENCHMARK(BM_Listing)->Unit(benchmark::kMillisecond);

// Dossier 1002's broker has no credentials: database work only, no outside call.
void BM_Document(benchmark::State& state) {
    run_cgi(state, "/Datos", "CODIGO=1002");
}
BENCHMARK(BM_Document)->Unit(benchmark::kMillisecond);

const std::string kText = "Compañía Ñandubay & Hijos <Montevideo> Ã± línea\r\n";

void BM_Floor_CopyText(benchmark::State& state) {
    for (auto _ : state) {
        std::string copy = kText;
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_Floor_CopyText);

void BM_EscXml(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(dossierxml::EscXml(kText, 0).data());
}
BENCHMARK(BM_EscXml);

void BM_FixedPoint(benchmark::State& state) {
    double v = 1234.125;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dossierxml::fixed_point(v, 3).data());
        v += 0.001;
    }
}
BENCHMARK(BM_FixedPoint);

}  // namespace

BENCHMARK_MAIN();
