// Big answers against their floors, side by side in one run: the CPU time (user + system of the
// whole process, median of the runs) and the peak memory (maximum resident set, median of the
// runs) of the listing "/listar?DESDE=0" over a generated SQLite database, against a program that
// runs the same statement and only reads its rows (bench/listing_floor.c); and the same for the
// document of a dossier with 2,000 tariff lines, 500 containers and 200 stock movements
// (bench/document_floor.c). Each answer is checked once before it is timed.
//
//   build/bench/big_answers [--dossiers 100000] [--runs 5] [--dir DIR] [--no-document]
//                           [--program PATH] [--reference PATH] [--no-pool]
//                           [--engine postgresql|mariadb [--streaming]]
//
// The database is generated in DIR (default build/bench-data/N) the first time it is needed.
// --engine runs the listing alone on the end-to-end suites' throwaway server of that engine
// (DOSSIERXML_PG_DIR or DOSSIERXML_MARIADB_DIR, as tests/scripts/postgres.sh and mariadb.sh start
// them) with 100,000 dossiers, --streaming with the driver's options for reading a result in
// pieces (bench/big_answer_data.hpp).
// --program measures another build of the program (an older one, say) against the same floors;
// --reference measures another build beside this one in the same rounds (CPU, peak memory and
// time to answer side by side), and checks that both answer the same bytes (a digest of each
// answer). An empty listing (no dossier from the code asked) shows the fixed cost of a request
// beside the floor's. Unless --no-pool, the listing is then also asked of each build as a pool
// of two workers ([FastCGI] MaxWorkerMemory=0), with the workers' CPU and peak memory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/answer_facts.hpp"
#include "bench/big_answer_data.hpp"
#include "bench/persistent_costs.hpp"
#include "bench/run_line.hpp"
#include "tests/support/engines.hpp"
#include "tests/support/fastcgi_client.hpp"
#include "tests/support/process.hpp"

extern char** environ;

namespace {

using namespace dossierxml::testing;
namespace costs = dossierxml::bench;

struct Cost {
    double cpu_seconds;
    double peak_mib;
    double wall_seconds;
};

// A code above every dossier's.
constexpr const char* kNoDossier = "2000000000";

struct Options {
    long dossiers = 100000;
    int runs = 5;
    std::string dir;
    bool document = true;
    bool pool = true;
    std::string program = DOSSIERXML_CGI_PATH;
    std::string reference;
    std::string engine = "sqlite";
    bool streaming = false;
    long records = 0;  // of the listing from 0, known once the data is made
};

// Runs `argv` with `env` added to the environment, standard output to `out_path`; gives its CPU
// time and peak memory. Throws when it cannot start or does not exit with 0.
Cost measure(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& out_path) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (!env.count(entry.substr(0, entry.find('='))))
            env_text.push_back(entry);
    }
    for (const auto& [name, value] : env)
        env_text.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_text)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const auto wall_start = std::chrono::steady_clock::now();
    const int started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(started));
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start;
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss / 1024.0,
            wall.count()};
}

// FNV-1a over `bytes`, continued from `hash`.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = 14695981039346656037ull) {
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

std::uint64_t file_digest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    std::uint64_t hash = fnv1a("");
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
        hash = fnv1a(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())), hash);
    return hash;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Pair {
    std::string name;
    std::vector<std::string> service;
    std::map<std::string, std::string> service_env;
    std::vector<std::string> floor;
    double cpu_goal = 0;     // CPU at most this many times the floor's (0: no goal)
    double memory_goal = 0;  // peak at most this many MiB (0: no goal)
    std::vector<double> service_cpu{}, service_peak{}, floor_cpu{}, floor_peak{};
    std::vector<double> service_wall{}, ref_cpu{}, ref_peak{}, ref_wall{};
    std::size_t body_size = 0;
    std::uint64_t digest = 0;
    bool same_as_reference = true;
};

const char* verdict(double goal, bool met) {
    return goal == 0 ? "" : met ? " (met)" : " (NOT met)";
}

void report(const Pair& p) {
    const double cpu = median(p.service_cpu), floor_cpu = median(p.floor_cpu);
    const double peak = median(p.service_peak), floor_peak = median(p.floor_peak);
    std::printf("| %s | %.3f s | %.3f s | %.2fx%s | %.1f MiB%s | %.1f MiB | %.2f MiB |\n",
                p.name.c_str(), cpu, floor_cpu, cpu / floor_cpu,
                verdict(p.cpu_goal, cpu <= p.cpu_goal * floor_cpu), peak,
                verdict(p.memory_goal, peak <= p.memory_goal), floor_peak, p.body_size / 1048576.0);
}

// This build beside the reference, each against the same floor, in the same rounds.
void report_beside_reference(const Pair& p) {
    const double cpu = median(p.service_cpu), ref = median(p.ref_cpu);
    const double floor_cpu = median(p.floor_cpu);
    const double wall = median(p.service_wall), ref_wall = median(p.ref_wall);
    std::printf(
        "| %s | %.2fx (%.3f s) | %.2fx (%.3f s) | %.1f MiB | %.1f MiB | %.1f MiB | "
        "%.3f s | %.3f s | %.2fx | %s |\n",
        p.name.c_str(), cpu / floor_cpu, cpu, ref / floor_cpu, ref, median(p.service_peak),
        median(p.ref_peak), median(p.floor_peak), wall, ref_wall, wall / ref_wall,
        p.same_as_reference ? "same" : "DIFFERENT");
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--dossiers")
            o.dossiers = std::stol(value());
        else if (arg == "--runs")
            o.runs = std::max(1, std::stoi(value()));
        else if (arg == "--dir")
            o.dir = value();
        else if (arg == "--program")
            o.program = value();
        else if (arg == "--reference")
            o.reference = value();
        else if (arg == "--no-document")
            o.document = false;
        else if (arg == "--no-pool")
            o.pool = false;
        else if (arg == "--engine")
            o.engine = value();
        else if (arg == "--streaming")
            o.streaming = true;
        else
            throw std::runtime_error("unknown option " + arg);
    }
    if (o.engine != "sqlite")
        o.document = false;  // the fixture has no big document
    if (o.dir.empty())
        o.dir = std::string(DOSSIERXML_BUILD_DIR) + "/bench-data/" +
                (o.engine == "sqlite" ? std::to_string(o.dossiers) : o.engine);
    return o;
}

// Runs the service once, checks its answer (status, Content-Length, record count, closing tag) and
// keeps its body's size and the answer's digest.
void check_once(Pair& p, const Options& o, const std::string& out) {
    measure(p.service, p.service_env, out);
    const costs::AnswerFacts facts =
        costs::scan_answer(out, {"<Record Num=", "<Partida>", "<Contenedor ", "<Stock>"});
    costs::check_answer(facts);
    p.body_size = facts.body_size;
    p.digest = file_digest(out);
    if (p.service_env["PATH_INFO"] == "/listar") {
        const std::size_t records =
            facts.counts.count("<Record Num=") ? facts.counts.at("<Record Num=") : 0;
        const bool empty_listing = p.service_env["QUERY_STRING"] != "DESDE=0";
        if (records != (empty_listing ? 0 : static_cast<std::size_t>(o.records)))
            throw std::runtime_error("listing has " + std::to_string(records) + " records");
    } else if (facts.counts.at("<Partida>") != 2000 || facts.counts.at("<Contenedor ") != 500 ||
               facts.counts.at("<Stock>") != 200) {
        throw std::runtime_error("document lacks lines, containers or stock movements");
    }
    std::remove(out.c_str());
}

// The listing of `listing` asked of a pool of two workers of each build in turn, `o.runs` times:
// the workers' CPU per listing (median) and their highest peak memory, the answer compared with
// the CGI run's by digest.
void measure_pools(const Pair& listing, const Options& o,
                   const std::map<std::string, std::string>& base) {
    std::vector<std::string> programs{o.program};
    if (!o.reference.empty())
        programs.push_back(o.reference);
    std::map<std::string, std::string> env = base;
    env.erase("REQUEST_METHOD");
    const auto params = request_params("/listar", "DESDE=0");
    std::printf(
        "\nThrough a pool of two workers ([FastCGI] MaxWorkerMemory=0), the same "
        "listing:\n\n| build | workers' CPU per listing | CPU vs the CGI floor | "
        "workers' peak | answer |\n|---|---|---|---|---|\n");
    for (const std::string& program : programs) {
        FastcgiProcess pool(program, env, {"--workers", "2"});
        // A first listing, unmeasured: the workers are all there after it.
        bool same = fnv1a(pool.request(params, std::chrono::seconds(600)).out) == listing.digest;
        std::vector<double> cpu;
        for (int round = 0; round < o.runs; ++round) {
            const std::vector<pid_t> workers = costs::workers_of(pool.process().pid());
            const double before = costs::total_cpu(workers);
            const ProcessResult answer = pool.request(params, std::chrono::seconds(600));
            cpu.push_back(costs::total_cpu(workers) - before);
            same = same && fnv1a(answer.out) == listing.digest;
        }
        const double peak = costs::highest_peak(costs::workers_of(pool.process().pid()));
        std::printf("| %s | %.3f s | %.2fx | %.1f MiB%s | %s |\n", program.c_str(), median(cpu),
                    median(cpu) / median(listing.floor_cpu), peak,
                    verdict(listing.memory_goal, peak <= listing.memory_goal),
                    same ? "same as CGI" : "DIFFERENT");
    }
}

}  // namespace

int main(int argc, char** argv) try {
    dossierxml::bench::print_run_line();
    using namespace dossierxml::testing;
    Options o = parse(argc, argv);
    const std::string& d = o.dir;
    o.records = costs::prepare_listing_data(o.engine, o.dossiers, d, o.streaming);
    // A pool worker is never replaced for its memory here: its peak is what is measured.
    write_file(d + "/dossierxml.ini", "[DUA]\nUser=\n[FastCGI]\nMaxWorkerMemory=0\n");
    const std::map<std::string, std::string> base = {
        {"ODBCSYSINI", d}, {"WINDIR", d}, {"REQUEST_METHOD", "GET"}};

    std::vector<Pair> pairs;
    Pair listing{"`/listar?DESDE=0`", {o.program}, base, {LISTING_FLOOR_PATH, "0"}};
    listing.service_env["PATH_INFO"] = "/listar";
    listing.service_env["QUERY_STRING"] = "DESDE=0";
    listing.cpu_goal = 1.2;
    listing.memory_goal = 32;
    pairs.push_back(listing);
    Pair empty{"empty listing (fixed cost)", {o.program}, base, {LISTING_FLOOR_PATH, kNoDossier}};
    empty.service_env["PATH_INFO"] = "/listar";
    empty.service_env["QUERY_STRING"] = std::string("DESDE=") + kNoDossier;
    pairs.push_back(empty);
    if (o.document) {
        Pair document{"document 10001 (2,000 lines)", {o.program}, base, {DOCUMENT_FLOOR_PATH}};
        document.service_env["PATH_INFO"] = "/Datos";
        document.service_env["QUERY_STRING"] = "CODIGO=10001";
        document.cpu_goal = 1.5;
        pairs.push_back(document);
    }
    const auto with_program = [](std::vector<std::string> argv, const std::string& program) {
        argv[0] = program;
        return argv;
    };

    // Check each answer once (this also warms the page cache).
    const std::string out = d + "/answer.out";
    for (auto& p : pairs) {
        check_once(p, o, out);
        if (!o.reference.empty()) {
            measure(with_program(p.service, o.reference), p.service_env, out);
            p.same_as_reference = file_digest(out) == p.digest;
            std::remove(out.c_str());
        }
        measure(p.floor, base, "/dev/null");
    }
    // Side by side: every round runs each program once, in turn.
    for (int round = 0; round < o.runs; ++round) {
        for (auto& p : pairs) {
            const Cost s = measure(p.service, p.service_env, "/dev/null");
            const Cost f = measure(p.floor, base, "/dev/null");
            p.service_cpu.push_back(s.cpu_seconds);
            p.service_peak.push_back(s.peak_mib);
            p.service_wall.push_back(s.wall_seconds);
            p.floor_cpu.push_back(f.cpu_seconds);
            p.floor_peak.push_back(f.peak_mib);
            if (!o.reference.empty()) {
                const Cost r =
                    measure(with_program(p.service, o.reference), p.service_env, "/dev/null");
                p.ref_cpu.push_back(r.cpu_seconds);
                p.ref_peak.push_back(r.peak_mib);
                p.ref_wall.push_back(r.wall_seconds);
            }
        }
    }
    std::printf(
        "%s, %ld listed dossiers%s, median of %d runs, CPU = user + system of the "
        "process\n\n",
        o.engine.c_str(), o.records, o.streaming ? " (streaming options)" : "", o.runs);
    std::printf(
        "| request | dossierxml CPU | floor CPU | ratio | dossierxml peak | floor peak | "
        "body |\n|---|---|---|---|---|---|---|\n");
    for (const auto& p : pairs)
        report(p);
    if (!o.reference.empty()) {
        std::printf(
            "\nBeside the reference %s (CPU as a ratio to the floor; time to answer of the "
            "CGI run; bytes compared by digest):\n\n| request | this build CPU | "
            "reference CPU | this build peak | reference peak | floor peak | this build "
            "time | reference time | time ratio | answer |\n"
            "|---|---|---|---|---|---|---|---|---|---|\n",
            o.reference.c_str());
        for (const auto& p : pairs)
            report_beside_reference(p);
    }
    if (o.pool)
        measure_pools(pairs.front(), o, base);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "big_answers: %s\n", e.what());
    return 1;
}
