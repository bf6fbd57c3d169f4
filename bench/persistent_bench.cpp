// The persistent mode measured beside CGI and beside its floor, on the demo SQLite databases:
//  1. requests per second through the same lighttpd, CGI (mod_cgi) against FastCGI (mod_fastcgi,
//     two processes), with `concurrency` requests in flight for a fixed count, every answer
//     compared with the CGI program's own;
//  2. CPU per request of one FastCGI process against the floor: the same statements (taken from
//     the SQLite driver's trace of the same request) run on open connections in this process,
//     every column read as text;
//  3. peak memory of one FastCGI process after 100 and after 10,000 mixed requests.
//
//   build/bench/persistent_bench [requests per case, default 2000] [concurrency, default 8]

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/run_line.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/engines.hpp"
#include "tests/support/fastcgi_client.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace dossierxml::testing;
using namespace dossierxml::bench;
using Clock = std::chrono::steady_clock;

struct Case {
    std::string label, path, query;
};
const Case kCases[] = {
    {"small listing", "/listar", "DESDE=0&ID=C002"},
    {"document, no outside calls", "/Datos", "CODIGO=1002"},
    {"document calling the stand-ins", "/Datos", "CODIGO=1001"},
};

// The demo: databases, stand-in services, settings, data sources (one set traced by the driver).
struct Demo {
    TempDir dir;
    std::string d = dir.path();
    std::unique_ptr<BackgroundProcess> standins;
    std::map<std::string, std::string> env;

    Demo() {
        make_demo_databases(d);
        run_shell("cd '" + d + "' && bash " + source_dir() +
                  "/scripts/make_test_ca.sh tls >/dev/null && mkdir -p htdocs");
        // A port is only known free until something binds it: the two must differ.
        const int history = free_tcp_port();
        int stubs = free_tcp_port();
        while (stubs == history)
            stubs = free_tcp_port();
        standins = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{DOSSIERXML_STANDINS_PATH, "--demo", "--tls-dir", d + "/tls",
                                     "--history-port", std::to_string(history), "--stubs-port",
                                     std::to_string(stubs)},
            std::map<std::string, std::string>{}, d + "/standins.log");
        write_file(d + "/dossierxml.ini",
                   "[DUA]\nUser=\n[Services]\nHistoryUrl=https://localhost:" +
                       std::to_string(history) + "\nTaxStubUrl=http://127.0.0.1:" +
                       std::to_string(stubs) + "\nCAFile=" + d + "/tls/ca.crt\n");
        wait_for_port(history);
        wait_for_port(stubs);
        env = {{"ODBCSYSINI", d}, {"WINDIR", d}};
        run_shell("cp '" DOSSIERXML_CGI_PATH "' '" + d + "/htdocs/dossierxml.cgi'");
    }

    std::string cgi(const Case& c, const std::string& odbc_dir = "") {
        auto e = env;
        if (!odbc_dir.empty())
            e["ODBCSYSINI"] = odbc_dir;
        e.merge(request_params(c.path, c.query));
        return run_process({DOSSIERXML_CGI_PATH}, e).out;
    }
};

// ---- 1. Throughput through lighttpd ----------------------------------------------------------

struct Load {
    double per_second = 0;
    int failed = 0;
    int differing = 0;
};

Load run_load(int port, const Case& c, int count, int concurrency, const std::string& expected) {
    const std::string target = c.path + "?" + c.query;
    std::atomic<int> next{0}, failed{0}, differing{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < concurrency; ++t) {
        threads.emplace_back([&] {
            while (next.fetch_add(1) < count) {
                const std::string answer = http_get(port, target);
                const bool ok = answer.rfind("HTTP/1.0 200 OK\r\n", 0) == 0;
                if (!ok || body_of(answer) != expected) {
                    // The first wrong answer is shown, to tell what went wrong.
                    if (failed.load() + differing.load() == 0)
                        std::fprintf(stderr, "%s: %.300s\n", target.c_str(), answer.c_str());
                    ++(ok ? differing : failed);
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {count / seconds, failed.load(), differing.load()};
}

std::unique_ptr<BackgroundProcess> start_lighttpd(Demo& demo, const std::string& tmpl, int port,
                                                  const std::string& name) {
    const std::string run_dir = demo.d + "/" + name;
    run_shell("mkdir -p '" + run_dir + "/htdocs' && cp '" + demo.d + "/htdocs/dossierxml.cgi' '" +
              run_dir + "/htdocs/' && sed -e 's|@DIR@|" + run_dir + "|g' -e 's|@PORT@|" +
              std::to_string(port) + "|g' -e 's|@ODBCSYSINI@|" + demo.d + "|g' -e 's|@WINDIR@|" +
              demo.d + "|g' -e 's|@ALLOW_ROOT@|" + (::geteuid() == 0 ? " --allow-root" : "") +
              "|g' '" + source_dir() + "/demo/" + tmpl + "' > '" + run_dir +
              "/lighttpd.conf'");
    auto server = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f", run_dir + "/lighttpd.conf"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, run_dir + "/console.log");
    wait_for_port(port);
    return server;
}

void throughput(Demo& demo, int count, int concurrency) {
    const int cgi_port = free_tcp_port();
    auto cgi = start_lighttpd(demo, "lighttpd.conf.in", cgi_port, "cgi");
    const int fcgi_port = free_tcp_port();
    auto fcgi = start_lighttpd(demo, "lighttpd-fastcgi.conf.in", fcgi_port, "fastcgi");
    std::printf("\n| request (%d in flight, %d each) | CGI req/s | FastCGI req/s | ratio | failed | "
                "differing |\n|---|---|---|---|---|---|\n",
                concurrency, count);
    for (const Case& c : kCases) {
        const std::string expected = body_of(demo.cgi(c));
        // CGI is the slow side: a tenth of the count keeps the run short at the same ratio.
        const Load a = run_load(cgi_port, c, std::max(count / 10, 100), concurrency, expected);
        const Load b = run_load(fcgi_port, c, count, concurrency, expected);
        std::printf("| %s | %.0f | %.0f | %.1fx | %d | %d |\n", c.label.c_str(), a.per_second,
                    b.per_second, b.per_second / a.per_second, a.failed + b.failed,
                    a.differing + b.differing);
    }
}

// ---- 2. CPU per request against the floor ----------------------------------------------------

void cpu_against_floor(Demo& demo, int count) {
    // One process, not a pool: its own CPU time and memory are what is measured.
    FastcgiProcess server(DOSSIERXML_CGI_PATH, demo.env, {"--workers", "1"});
    Floor floor(demo.d);
    std::printf("\n| request (%d each) | FastCGI CPU/request | floor CPU/request | ratio |\n"
                "|---|---|---|---|\n",
                count);
    for (const Case& c : {kCases[0], kCases[1]}) {
        run_shell("rm -f '" + demo.d + "/traced/'*.log");
        demo.cgi(c, demo.d + "/traced");
        const auto dua = traced_statements(demo.d + "/traced/dua.log");
        const auto aduana = traced_statements(demo.d + "/traced/aduana.log");
        const auto params = request_params(c.path, c.query);
        for (int i = 0; i < 50; ++i)
            server.request(params);
        const double before = process_cpu_seconds(server.process().pid());
        for (int i = 0; i < count; ++i)
            server.request(params);
        const double fastcgi = (process_cpu_seconds(server.process().pid()) - before) / count;
        const double floor_before = self_cpu_seconds();
        for (int i = 0; i < count; ++i) {
            for (const auto& sql : dua)
                floor.run("DUA", sql);
            for (const auto& sql : aduana)
                floor.run("ADUANA", sql);
        }
        const double floor_cpu = (self_cpu_seconds() - floor_before) / count;
        std::printf("| %s (%zu statements) | %.1f us | %.1f us | %.2fx |\n", c.label.c_str(),
                    dua.size() + aduana.size(), fastcgi * 1e6, floor_cpu * 1e6,
                    fastcgi / floor_cpu);
    }
}

// ---- 3. Memory over many requests -------------------------------------------------------------

long peak_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

void memory(Demo& demo) {
    // One process, not a pool: its own CPU time and memory are what is measured.
    FastcgiProcess server(DOSSIERXML_CGI_PATH, demo.env, {"--workers", "1"});
    int served = 0, bad = 0;
    std::printf("\n| mixed requests served | peak memory (VmHWM) |\n|---|---|\n");
    for (const int until : {100, 1000, 10000}) {
        for (; served < until; ++served) {
            const Case& c = kCases[served % 3];
            if (server.request(request_params(c.path, c.query)).out.rfind("Status: 200", 0) != 0)
                ++bad;
        }
        std::printf("| %d | %ld KiB |\n", served, peak_kib(server.process().pid()));
    }
    std::printf("(%d answers other than 200)\n", bad);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    dossierxml::bench::print_run_line();
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int concurrency = argc > 2 ? std::atoi(argv[2]) : 8;
    Demo demo;
    throughput(demo, count, concurrency);
    cpu_against_floor(demo, count);
    memory(demo);
    return 0;
}
