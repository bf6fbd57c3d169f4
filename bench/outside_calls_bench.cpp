// The outside calls of the dossier document measured through one persistent (FastCGI) process:
// stand-in services on 127.0.0.1 that answer after a fixed delay (HTTPS history, plain HTTP
// stubs), the demo SQLite databases, and one request at a time. Per case: documents per second
// and the median and 90th-percentile latency of the document of dossier 1001 (both calls), and
// of dossier 1002 (no outside call) as the floor. Goal: median with calls <= 1.2 x (one delay +
// median without calls).
//
//   build/bench/outside_calls_bench [documents per case, default 200] [delay ms, default 50]
//                                   [another build of the program to compare, e.g. one from
//                                    before the calls ran side by side]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/run_line.hpp"
#include "tests/support/engines.hpp"
#include "tests/support/fastcgi_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/standin_server.hpp"
#include "tests/support/test_certs.hpp"

namespace {

using namespace dossierxml::testing;
using dossierxml::test_support::StandinAnswer;
using dossierxml::test_support::StandinServer;
using dossierxml::test_support::test_certs;
using Clock = std::chrono::steady_clock;

StandinAnswer xml_answer(const std::string& body, std::chrono::milliseconds delay) {
    StandinAnswer answer(200, "application/xml", "<?xml version=\"1.0\"?>\n" + body);
    answer.delay = delay;
    return answer;
}

struct Figures {
    double per_second = 0;
    double median_ms = 0;
    double p90_ms = 0;
    int failed = 0;
};

// `count` documents of dossier `code`, one at a time, after a few not counted.
Figures measure(FastcgiProcess& server, const std::string& code, int count) {
    const auto params = request_params("/Datos", "CODIGO=" + code);
    const std::string expected = server.request(params).out;
    for (int i = 0; i < 3; ++i)
        server.request(params);
    std::vector<double> ms;
    Figures figures;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        const std::string out = server.request(params).out;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (out != expected || out.rfind("Status: 200", 0) != 0)
            ++figures.failed;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(ms.begin(), ms.end());
    figures.per_second = count / seconds;
    figures.median_ms = ms[ms.size() / 2];
    figures.p90_ms = ms[ms.size() * 9 / 10];
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    dossierxml::bench::print_run_line();
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::chrono::milliseconds delay(argc > 2 ? std::atoi(argv[2]) : 50);
    const std::string other = argc > 3 ? argv[3] : "";

    TempDir dir;
    const std::string d = dir.path();
    const std::string root = source_dir();
    run_shell("cd '" + d + "' && sqlite3 -bail dua.db < " + root + "/schema/sqlite/dua.sql && " +
              "sqlite3 -bail dua.db < " + root + "/demo/demo_dua.sql && " +
              "sqlite3 -bail aduana.db < " + root + "/schema/sqlite/aduana.sql && " +
              "sqlite3 -bail aduana.db < " + root + "/demo/demo_aduana.sql");
    const auto dsn = [&](const std::string& db) {
        return "Driver=SQLite3\nDatabase=" + d + "/" + db + ".db\nNoCreat=1\n";
    };
    write_data_sources(d, {{"DUA", dsn("dua")}, {"ADUANA", dsn("aduana")}});

    StandinServer history(test_certs().server_cert, test_certs().server_key);
    StandinServer stubs;
    history.set_answer("/luciaws/afxmlhis.aspx",
                       xml_answer("<DUA><PRDFRECTI>2019-03-20</PRDFRECTI><EST_DUA>CANCELADO"
                                  "</EST_DUA><TIPO_AFORO>VERDE</TIPO_AFORO></DUA>",
                                  delay));
    stubs.set_answer("/ws/wstalonesdua.exe",
                     xml_answer("<R><Talones><Talon><Numero>1</Numero><Tributos><Tributo>"
                                "<Descripcion>IVA</Descripcion><Monto>1</Monto></Tributo>"
                                "</Tributos></Talon></Talones></R>",
                                delay));

    struct Case {
        std::string label, program, services;
    };
    std::vector<Case> cases;
    if (!other.empty())
        cases.push_back({"other build (" + other + ")", other, ""});
    cases.push_back({"this build, connections kept", DOSSIERXML_CGI_PATH, ""});
    cases.push_back({"this build, KeepAlive=0", DOSSIERXML_CGI_PATH, "KeepAlive=0\n"});

    std::printf("stand-in delay %lld ms, %d documents per case, one request at a time\n",
                static_cast<long long>(delay.count()), count);
    std::printf("%-60s %10s %10s %10s %7s\n", "case", "docs/s", "median ms", "p90 ms", "failed");
    for (const Case& c : cases) {
        TempDir settings;
        write_file(settings.path() + "/dossierxml.ini",
                   "[Services]\nHistoryUrl=" + history.base_url() + "\nTaxStubUrl=" +
                       stubs.base_url() + "\nCAFile=" + test_certs().ca_cert + "\n" + c.services);
        FastcgiProcess server(c.program, {{"ODBCSYSINI", d}, {"WINDIR", settings.path()}});
        const Figures without = measure(server, "1002", count);
        const Figures with = measure(server, "1001", count);
        const auto row = [](const std::string& label, const Figures& f) {
            std::printf("%-60s %10.1f %10.2f %10.2f %7d\n", label.c_str(), f.per_second,
                        f.median_ms, f.p90_ms, f.failed);
        };
        row(c.label + ": 1002, no calls", without);
        row(c.label + ": 1001, both calls", with);
        std::printf("%-60s %10s %10.2f  (median with calls / (delay + median without))\n", "",
                    "ratio", with.median_ms / (delay.count() + without.median_ms));
        std::printf("%-60s history connections %zu, stub connections %zu\n", "",
                    history.connections(), stubs.connections());
        history.clear_requests();
        stubs.clear_requests();
    }
    return 0;
}
