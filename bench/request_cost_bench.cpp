// The cost of one request, this build side by side with another (--reference, e.g. the build
// before a change), in one run on the demo databases. Each side is one persistent pool of one
// worker (--workers 1; --workers N for more), sent one request at a time:
//  1. CPU per request from the kernel's accounting (/proc/PID/stat of the process and its worker),
//     in alternating rounds: the small listing and the document without outside calls, on SQLite
//     and, with --pg-dir, on PostgreSQL over loopback (its median latency too, beside the
//     connection's round trip);
//  2. system calls per small listing in the worker (strace -c -f attached to it);
//  3. with outside calls answering after 50 ms: the median latency of the document that makes
//     them, against 50 ms + the median of the document without calls.
// Every answer is compared with this build's first answer of its kind; a side whose answers
// differ is named in the table.
//
//   build/bench/request_cost_bench --reference PROGRAM [--requests N (3000)] [--rounds N (3)]
//                                  [--workers N (1): each side's pool]
//                                  [--pg-dir DIR (a server of tests/scripts/postgres.sh)]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/delayed_standins.hpp"
#include "bench/run_line.hpp"
#include "db/odbc.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/engines.hpp"
#include "tests/support/fastcgi_client.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace dossierxml::testing;
using namespace dossierxml::bench;
using Params = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

const Params kListing = request_params("/listar", "DESDE=0&ID=C002");
const Params kPlainDocument = request_params("/Datos", "CODIGO=1002");
const Params kCallingDocument = request_params("/Datos", "CODIGO=1001");

struct Options {
    std::string reference;
    std::string pg_dir;
    int requests = 3000;
    int rounds = 3;
    int workers = 1;  // of each side's pool (with 1, a build before every run was a pool was a
                      // single process without a supervisor)
};

struct Side {
    std::string name;
    std::string program;
    std::unique_ptr<FastcgiProcess> process;
};

// One engine's demo databases and settings (the outside services at 50 ms).
struct Site {
    TempDir dir;
    std::string d = dir.path();
    DelayedStandins standins{std::chrono::milliseconds(50)};
    Params env;

    explicit Site(const std::string& pg_dir) {
        if (pg_dir.empty()) {
            make_demo_databases(d);
        } else {
            setenv("DOSSIERXML_PG_DIR", pg_dir.c_str(), 1);
            auto engine = make_engine("postgresql", d);
            const std::string demo = source_dir() + "/demo/";
            engine->create_database("benchdua",
                                    {engine->schema_file("dua"), demo + "demo_dua.sql"});
            engine->create_database("benchaduana",
                                    {engine->schema_file("aduana"), demo + "demo_aduana.sql"});
            write_data_sources(d, {{"DUA", engine->dsn_entry("benchdua")},
                                   {"ADUANA", engine->dsn_entry("benchaduana")}});
        }
        write_file(d + "/dossierxml.ini", "[DUA]\nUser=\n[Services]\n" + standins.settings());
        env = {{"ODBCSYSINI", d}, {"WINDIR", d}};
    }
};

// Sends `params` `count` times, one at a time; returns the answers that differ from `expected`
// (the first answer becomes `expected` when it is empty).
int send(FastcgiProcess& process, const Params& params, int count, std::string& expected,
         std::vector<double>* latencies = nullptr) {
    int differing = 0;
    for (int i = 0; i < count; ++i) {
        const auto started = Clock::now();
        const std::string answer = process.request(params).out;
        if (latencies != nullptr)
            latencies->push_back(std::chrono::duration<double>(Clock::now() - started).count());
        if (expected.empty())
            expected = answer;
        differing += answer != expected;
    }
    return differing;
}

// The same on one connection kept open, as a web server that keeps its connections sends them.
int send_kept(FastcgiProcess& process, const Params& params, int count, std::string& expected) {
    KeptFastcgiConnection connection(process.socket_path());
    int differing = 0;
    for (int i = 0; i < count; ++i) {
        const std::string answer = connection.request(params).out;
        if (expected.empty())
            expected = answer;
        differing += answer != expected;
    }
    return differing;
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// CPU microseconds per request of `params` on each side, rounds taken in turn.
std::vector<double> cpu_per_request(std::vector<Side>& sides, const Params& params,
                                    const Options& o, int count, std::string& expected,
                                    std::vector<int>& differing, bool kept = false) {
    std::vector<double> seconds(sides.size(), 0.0);
    for (int round = 0; round < o.rounds; ++round) {
        for (std::size_t s = 0; s < sides.size(); ++s) {
            FastcgiProcess& process = *sides[s].process;
            const pid_t pid = process.process().pid();
            const double before = pool_cpu_seconds(pid);
            differing[s] += kept ? send_kept(process, params, count, expected)
                                 : send(process, params, count, expected);
            seconds[s] += pool_cpu_seconds(pid) - before;
        }
    }
    for (double& total : seconds)
        total = total * 1e6 / (static_cast<double>(count) * o.rounds);
    return seconds;
}

// System calls per request of `params` in the workers of a pool of two of `side`'s program
// (strace -c -f attached to them).
double system_calls_per_request(const Side& side, const Site& site, const Params& params, int count,
                                std::string& expected, int& differing, bool kept = false) {
    FastcgiProcess pool(side.program, site.env, {"--workers", "2"});
    send(pool, params, 20, expected);
    TempDir dir;
    const std::string out = dir.path() + "/strace.txt";
    const bool full = std::getenv("BENCH_FULL_STRACE") != nullptr;
    std::vector<std::string> argv = {"/usr/bin/strace", full ? "-tt" : "-c", "-f", "-o", out};
    for (const pid_t pid : children_of(pool.process().pid())) {
        argv.push_back("-p");
        argv.push_back(std::to_string(pid));
    }
    BackgroundProcess strace(argv, {}, dir.path() + "/strace.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // attached
    differing +=
        kept ? send_kept(pool, params, count, expected) : send(pool, params, count, expected);
    strace.stop(SIGINT, std::chrono::seconds(10));
    if (std::getenv("BENCH_SHOW_STRACE") != nullptr)
        std::printf("%s:\n%s", side.name.c_str(), read_file(out).c_str());
    if (full)
        return 0;
    std::istringstream lines(read_file(out));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" total") == std::string::npos)
            continue;
        std::istringstream fields(line);
        std::string percent, seconds, usecs;
        long calls = 0;
        fields >> percent >> seconds >> usecs >> calls;
        return static_cast<double>(calls) / count;
    }
    return -1;
}

// The median round trip of a trivial statement on an open connection to the site's DUA.
double round_trip_seconds(const Site& site) {
    setenv("ODBCSYSINI", site.d.c_str(), 1);
    dossierxml::Environment environment;
    dossierxml::Connection connection(environment);
    connection.connect("DUA", "", "");
    std::vector<double> times;
    dossierxml::Query query(connection);
    for (int i = 0; i < 500; ++i) {
        const auto started = Clock::now();
        query.set_statement({"select 1"});
        query.open();
        query.close();
        times.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    }
    return median(times);
}

void print_row(const std::string& label, const std::vector<double>& values, const char* unit) {
    std::printf("%-46s", label.c_str());
    for (double value : values)
        std::printf(" %12.1f", value);
    if (values.size() == 2 && values[0] > 0)
        std::printf(" %10.2fx", values[1] / values[0]);
    std::printf("  %s\n", unit);
}

void measure_engine(const std::string& engine, const Options& o) {
    Site site(engine == "postgresql" ? o.pg_dir : "");
    std::vector<Side> sides;
    if (!o.reference.empty())
        sides.push_back({"before", o.reference, nullptr});
    sides.push_back({"this build", DOSSIERXML_CGI_PATH, nullptr});
    for (Side& side : sides)
        side.process = std::make_unique<FastcgiProcess>(
            side.program, site.env,
            std::vector<std::string>{"--workers", std::to_string(o.workers)});
    std::vector<int> differing(sides.size(), 0);
    std::string listing, plain, calling;
    for (Side& side : sides) {  // warm: connections, the outside library
        send(*side.process, kListing, 50, listing);
        send(*side.process, kPlainDocument, 50, plain);
        send(*side.process, kCallingDocument, 5, calling);
    }
    std::printf("\n%s%46s", engine.c_str(), "");
    for (const Side& side : sides)
        std::printf(" %12s", side.name.c_str());
    std::printf("%s\n", sides.size() == 2 ? "      after/before" : "");
    print_row("  CPU per small listing",
              cpu_per_request(sides, kListing, o, o.requests, listing, differing), "us");
    print_row("  CPU per small listing, one kept connection",
              cpu_per_request(sides, kListing, o, o.requests, listing, differing, true), "us");
    print_row("  CPU per document without outside calls",
              cpu_per_request(sides, kPlainDocument, o, o.requests / 3, plain, differing), "us");
    if (engine == "sqlite") {
        std::vector<double> calls;
        for (std::size_t s = 0; s < sides.size(); ++s)
            calls.push_back(
                system_calls_per_request(sides[s], site, kListing, 200, listing, differing[s]));
        print_row("  system calls per small listing in a pool worker", calls, "");
        // A kept connection spares the accept, the connection's set-up and its close; only this
        // build keeps them apart from the one it answers on.
        std::printf(
            "  system calls per small listing in a pool worker, one kept connection: "
            "%.1f (this build)\n",
            system_calls_per_request(sides.back(), site, kListing, 200, listing, differing.back(),
                                     true));
    }
    std::vector<double> plain_ms, calling_ms;
    for (std::size_t s = 0; s < sides.size(); ++s) {
        std::vector<double> plain_latency, calling_latency;
        differing[s] += send(*sides[s].process, kPlainDocument, 300, plain, &plain_latency);
        differing[s] += send(*sides[s].process, kCallingDocument, 60, calling, &calling_latency);
        plain_ms.push_back(median(plain_latency) * 1e3);
        calling_ms.push_back(median(calling_latency) * 1e3);
    }
    std::printf("%-46s", "  median document without calls");
    for (double ms : plain_ms)
        std::printf(" %12.3f", ms);
    std::printf("  ms\n%-46s", "  median document, calls at 50 ms");
    for (double ms : calling_ms)
        std::printf(" %12.3f", ms);
    std::printf("  ms\n%-46s", "  ... / (50 ms + document without calls)");
    for (std::size_t s = 0; s < sides.size(); ++s)
        std::printf(" %12.3f", calling_ms[s] / (50.0 + plain_ms[s]));
    std::printf("\n");
    if (engine == "postgresql")
        std::printf("  round trip of a trivial statement: %.3f ms\n",
                    round_trip_seconds(site) * 1e3);
    for (std::size_t s = 0; s < sides.size(); ++s)
        std::printf("  %s: %d answers differing from this build's first\n", sides[s].name.c_str(),
                    differing[s]);
}

}  // namespace

int main(int argc, char** argv) {
    dossierxml::bench::print_run_line();
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--reference")
            o.reference = value;
        else if (name == "--pg-dir")
            o.pg_dir = value;
        else if (name == "--requests")
            o.requests = std::stoi(value);
        else if (name == "--rounds")
            o.rounds = std::stoi(value);
        else if (name == "--workers")
            o.workers = std::stoi(value);
    }
    try {
        measure_engine("sqlite", o);
        if (!o.pg_dir.empty())
            measure_engine("postgresql", o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "request_cost_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
