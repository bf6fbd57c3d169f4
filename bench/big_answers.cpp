// Big answers against their floors, side by side in one run: the CPU time (user + system of the
// whole process, median of the runs) and the peak memory (maximum resident set, median of the
// runs) of the listing "/listar?DESDE=0" over a generated SQLite database, against a program that
// runs the same statement and only reads its rows (bench/listing_floor.c); and the same for the
// document of a dossier with 2,000 tariff lines, 500 containers and 200 stock movements
// (bench/document_floor.c). Each answer is checked once before it is timed.
//
//   build/bench/big_answers [--dossiers 100000] [--runs 5] [--dir DIR] [--no-document]
//                           [--program PATH]
//
// The database is generated in DIR (default build/bench-data/N) the first time it is needed.
// --program measures another build of the program (an older one, say) against the same floors.
// An empty listing (no dossier from the code asked) shows the fixed cost of a request beside the
// floor's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/run_line.hpp"
#include "tests/support/engines.hpp"
#include "tests/support/process.hpp"

extern char** environ;

namespace {

struct Cost {
    double cpu_seconds;
    double peak_mib;
};

// A code above every dossier's.
constexpr const char* kNoDossier = "2000000000";

struct Options {
    long dossiers = 100000;
    int runs = 5;
    std::string dir;
    bool document = true;
    std::string program = DOSSIERXML_CGI_PATH;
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
    const int started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(started));
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss / 1024.0};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What the check of an answer needs, read from its file in small pieces: the runner must stay
// small, because a started program's peak memory counts its starter's too.
struct AnswerFacts {
    std::string header;
    std::size_t body_size = 0;
    std::string tail;  // the last bytes of the body
    std::map<std::string, std::size_t> counts;
};

AnswerFacts scan_answer(const std::string& path, const std::vector<std::string>& pieces) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        throw std::runtime_error("cannot read " + path);
    AnswerFacts facts;
    std::string window;  // the unread end of the last chunk plus the next chunk
    std::vector<char> chunk(1 << 20);
    bool in_body = false;
    std::size_t read = 0;
    while ((read = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) {
        window.append(chunk.data(), read);
        if (!in_body) {
            const auto blank = window.find("\r\n\r\n");
            if (blank == std::string::npos)
                continue;
            facts.header = window.substr(0, blank + 4);
            window.erase(0, blank + 4);
            in_body = true;
        }
        facts.body_size += window.size();
        for (const auto& piece : pieces) {
            for (auto at = window.find(piece); at != std::string::npos;
                 at = window.find(piece, at + 1))
                ++facts.counts[piece];
        }
        const std::size_t keep = std::min<std::size_t>(window.size(), 32);
        facts.tail = window.substr(window.size() - keep);
        // Keep the last bytes for a piece cut in two; they were counted already.
        facts.body_size -= keep;
        window.erase(0, window.size() - keep);
        for (const auto& piece : pieces) {
            for (auto at = window.find(piece); at != std::string::npos;
                 at = window.find(piece, at + 1))
                --facts.counts[piece];
        }
    }
    facts.body_size += window.size();
    std::fclose(file);
    return facts;
}

// Checks a CGI answer: a 200 status, a Content-Length that matches the body, a body that ends the
// document. Throws when it is not so.
void check_answer(const AnswerFacts& facts) {
    if (facts.header.rfind("Status: 200 OK\r\n", 0) != 0)
        throw std::runtime_error("answer is not a success: " + facts.header);
    const auto length_at = facts.header.find("Content-Length: ");
    if (length_at == std::string::npos ||
        std::stoul(facts.header.substr(length_at + 16)) != facts.body_size)
        throw std::runtime_error("Content-Length does not match the body");
    if (facts.tail.size() < 9 || facts.tail.compare(facts.tail.size() - 9, 9, "</Root>\r\n") != 0)
        throw std::runtime_error("the body does not end the document");
}

struct Pair {
    std::string name;
    std::vector<std::string> service;
    std::map<std::string, std::string> service_env;
    std::vector<std::string> floor;
    bool cpu_goal = true;      // CPU at most 1.5 times the floor's
    bool memory_goal = false;  // peak at most the floor's and 1.3 times the body
    std::vector<double> service_cpu{}, service_peak{}, floor_cpu{}, floor_peak{};
    std::size_t body_size = 0;
};

const char* verdict(bool wanted, bool met) {
    return !wanted ? "" : met ? " (met)" : " (NOT met)";
}

void report(const Pair& p) {
    const double cpu = median(p.service_cpu), floor_cpu = median(p.floor_cpu);
    const double peak = median(p.service_peak), floor_peak = median(p.floor_peak);
    const double body_mib = p.body_size / 1048576.0;
    const double memory_limit = floor_peak + 1.3 * body_mib;
    std::printf(
        "| %s | %.3f s | %.3f s | %.2fx%s | %.1f MiB | %.1f MiB | %.2f MiB | %.1f MiB%s |\n",
        p.name.c_str(), cpu, floor_cpu, cpu / floor_cpu,
        verdict(p.cpu_goal, cpu <= 1.5 * floor_cpu), peak, floor_peak, body_mib, memory_limit,
        verdict(p.memory_goal, peak <= memory_limit));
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
        else if (arg == "--no-document")
            o.document = false;
        else
            throw std::runtime_error("unknown option " + arg);
    }
    if (o.dir.empty())
        o.dir = std::string(DOSSIERXML_BUILD_DIR) + "/bench-data/" + std::to_string(o.dossiers);
    return o;
}

}  // namespace

int main(int argc, char** argv) try {
    dossierxml::bench::print_run_line();
    using namespace dossierxml::testing;
    const Options o = parse(argc, argv);
    const std::string& d = o.dir;
    if (::access((d + "/dua.db").c_str(), R_OK) != 0) {
        std::fprintf(stderr, "generating %ld dossiers in %s\n", o.dossiers, d.c_str());
        run_shell("bash " + source_dir() + "/bench/generate_dossiers.sh " +
                  std::to_string(o.dossiers) + " " + d);
    }
    write_data_sources(d,
                       {{"DUA", "Driver=SQLite3\nDatabase=" + d + "/dua.db\nNoCreat=1\n"},
                        {"ADUANA", "Driver=SQLite3\nDatabase=" + d + "/aduana.db\nNoCreat=1\n"}});
    write_file(d + "/dossierxml.ini", "[DUA]\nUser=\n");
    const std::map<std::string, std::string> base = {
        {"ODBCSYSINI", d}, {"WINDIR", d}, {"REQUEST_METHOD", "GET"}};

    std::vector<Pair> pairs;
    Pair listing{"`/listar?DESDE=0`", {o.program}, base, {LISTING_FLOOR_PATH, "0"}};
    listing.service_env["PATH_INFO"] = "/listar";
    listing.service_env["QUERY_STRING"] = "DESDE=0";
    listing.memory_goal = true;
    pairs.push_back(listing);
    Pair empty{"empty listing (fixed cost)", {o.program}, base, {LISTING_FLOOR_PATH, kNoDossier}};
    empty.service_env["PATH_INFO"] = "/listar";
    empty.service_env["QUERY_STRING"] = std::string("DESDE=") + kNoDossier;
    empty.cpu_goal = false;
    pairs.push_back(empty);
    if (o.document) {
        Pair document{"document 10001 (2,000 lines)", {o.program}, base, {DOCUMENT_FLOOR_PATH}};
        document.service_env["PATH_INFO"] = "/Datos";
        document.service_env["QUERY_STRING"] = "CODIGO=10001";
        pairs.push_back(document);
    }

    // Check each answer once (this also warms the page cache).
    const std::string out = d + "/answer.out";
    for (auto& p : pairs) {
        measure(p.service, p.service_env, out);
        AnswerFacts facts =
            scan_answer(out, {"<Record Num=", "<Partida>", "<Contenedor ", "<Stock>"});
        check_answer(facts);
        p.body_size = facts.body_size;
        if (p.service_env["PATH_INFO"] == "/listar") {
            const std::size_t records = facts.counts["<Record Num="];
            const bool empty_listing = p.service_env["QUERY_STRING"] != "DESDE=0";
            if (records != (empty_listing ? 0 : static_cast<std::size_t>(o.dossiers) + 3))
                throw std::runtime_error("listing has " + std::to_string(records) + " records");
        } else if (facts.counts["<Partida>"] != 2000 || facts.counts["<Contenedor "] != 500 ||
                   facts.counts["<Stock>"] != 200) {
            throw std::runtime_error("document lacks lines, containers or stock movements");
        }
        std::remove(out.c_str());
        measure(p.floor, base, "/dev/null");
    }
    // Side by side: every round runs each program once, in turn.
    for (int round = 0; round < o.runs; ++round) {
        for (auto& p : pairs) {
            const Cost s = measure(p.service, p.service_env, "/dev/null");
            const Cost f = measure(p.floor, base, "/dev/null");
            p.service_cpu.push_back(s.cpu_seconds);
            p.service_peak.push_back(s.peak_mib);
            p.floor_cpu.push_back(f.cpu_seconds);
            p.floor_peak.push_back(f.peak_mib);
        }
    }
    std::printf("%ld generated dossiers, median of %d runs, CPU = user + system of the process\n\n",
                o.dossiers, o.runs);
    std::printf(
        "| request | dossierxml CPU | floor CPU | ratio (goal 1.5x) | dossierxml peak | "
        "floor peak | body | floor peak + 1.3 x body |\n|---|---|---|---|---|---|---|---|\n");
    for (const auto& p : pairs)
        report(p);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "big_answers: %s\n", e.what());
    return 1;
}
