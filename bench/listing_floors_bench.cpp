// The server CPU of one small listing (/listar?DESDE=1000, the SQLite demo data) beside the two
// floors of what it has to do, side by side in one run:
//  - this build as a pool of one worker and of two (and, with --reference, another build alike);
//  - floor a: a libfcgi responder answering the listing's own bytes (fixed_answer_responder):
//    what serving a FastCGI request costs at the least;
//  - floor b: the listing's statement prepared once, then executed, its rows fetched and the
//    transaction rolled back (statement_floor): what its database work costs at the least.
// Every FastCGI side gets --requests requests one at a time straight on its socket, on a new
// connection each and on one kept connection, in --rounds rounds taken in turn; its CPU is that of
// every process of the side (the supervisor and the workers), from the kernel's per-process
// clocks. Printed: each side's microseconds per listing (median of the rounds, lowest and highest),
// and the ratios this build ÷ (floor a + floor b) and this build ÷ reference.
// Then, unless --no-lighttpd: one lighttpd in front of a pool of two workers and in front of two
// responder processes (lighttpd and both backends on cores 0 and 1, ab on the others), ab -n 5000
// -c 8 in rounds taken in turn: the pool's rate as a share of the responder's.
// Every answer is compared with this build's first; a side whose answers differ is named.
//
//   build/bench/listing_floors_bench [--reference OTHER/dossierxml.cgi] [--requests N (3000)]
//                                    [--rounds N (3)] [--ab-requests N (5000)] [--no-lighttpd]
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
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
using Params = std::map<std::string, std::string>;

const Params kListing = request_params("/listar", "DESDE=1000");
const char* const kListingStatement =
    "select numero,cod,tipo_oper,importador from d0000006\nwhere cod>=?\norder by cod\n"
    "limit 10000";

struct Options {
    std::string reference;
    int requests = 3000;
    int rounds = 3;
    int ab_requests = 5000;
    bool lighttpd = true;
};

// The CPU seconds process `pid` has used, all its threads, exactly (0 when it is gone).
double exact_cpu_seconds(pid_t pid) {
    clockid_t clock = 0;
    timespec used{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0)
        return 0;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// The same for `pid` and its children (a pool's supervisor and workers).
double service_cpu_seconds(pid_t pid) {
    double total = exact_cpu_seconds(pid);
    for (const pid_t child : children_of(pid))
        total += exact_cpu_seconds(child);
    return total;
}

// One FastCGI side and its microseconds per listing in each round, by connection kind.
struct Side {
    std::string name;
    std::unique_ptr<FastcgiProcess> process;
    std::vector<double> per_connection, kept;
    int differing = 0;
};

struct Figures {
    double median = 0, low = 0, high = 0;
};

Figures figures_of(std::vector<double> values) {
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

std::string text_of(const Figures& f) {
    char text[96];
    std::snprintf(text, sizeof text, "%7.1f (%.1f-%.1f)", f.median, f.low, f.high);
    return text;
}

// `count` listings on `side`, each on a new connection or all on one kept connection; returns the
// microseconds of CPU per listing.
double measure(Side& side, int count, bool kept, const std::string& expected) {
    const pid_t pid = side.process->process().pid();
    const double before = service_cpu_seconds(pid);
    if (kept) {
        KeptFastcgiConnection connection(side.process->socket_path());
        for (int i = 0; i < count; ++i)
            side.differing += connection.request(kListing).out != expected;
    } else {
        for (int i = 0; i < count; ++i)
            side.differing += side.process->request(kListing).out != expected;
    }
    return (service_cpu_seconds(pid) - before) * 1e6 / count;
}

// Floor b's microseconds per listing, its own process measuring the runs alone.
double statement_floor(const std::string& site_dir, int count) {
    const ProcessResult run =
        run_process({STATEMENT_FLOOR_PATH, "DUA", std::to_string(count), kListingStatement, "1000"},
                    {{"ODBCSYSINI", site_dir}});
    if (run.exit_code != 0)
        throw std::runtime_error("statement_floor failed: " + run.err);
    return std::stod(run.out);
}

void print_side(const std::string& name, const Figures& per_connection, const Figures& kept) {
    std::printf("%-60s %-24s %-24s\n", name.c_str(), text_of(per_connection).c_str(),
                text_of(kept).c_str());
}

void print_ratio(const std::string& label, double a, double b) {
    std::printf("%-60s %.2fx (%.1f / %.1f us)\n", label.c_str(), b > 0 ? a / b : 0, a, b);
}

std::string setup_site(const std::string& d) {
    make_demo_databases(d);
    // No worker retires during the run, so that every request's CPU stays counted.
    write_file(d + "/dossierxml.ini", "[DUA]\nUser=\n[FastCGI]\nMaxRequests=0\n");
    return d;
}

// The FastCGI sides: this build (and the reference) with one and two workers, the responder.
std::vector<Side> start_sides(const Options& o, const std::string& d, const std::string& answer) {
    const Params env = {{"ODBCSYSINI", d}, {"WINDIR", d}};
    std::vector<Side> sides;
    for (const char* workers : {"1", "2"}) {
        sides.push_back(
            {std::string("this build, Workers=") + workers,
             std::make_unique<FastcgiProcess>(DOSSIERXML_CGI_PATH, env,
                                              std::vector<std::string>{"--workers", workers}),
             {},
             {},
             0});
        if (!o.reference.empty())
            sides.push_back({std::string("reference, Workers=") + workers,
                             std::make_unique<FastcgiProcess>(
                                 o.reference, env, std::vector<std::string>{"--workers", workers}),
                             {},
                             {},
                             0});
    }
    write_file(d + "/answer.bin", answer);
    sides.push_back(
        {"floor a: libfcgi responder, the same bytes",
         std::make_unique<FastcgiProcess>(FIXED_RESPONDER_PATH, env,
                                          std::vector<std::string>{"--answer", d + "/answer.bin"}),
         {},
         {},
         0});
    return sides;
}

const Side* side_named(const std::vector<Side>& sides, const std::string& name) {
    for (const Side& side : sides)
        if (side.name == name)
            return &side;
    return nullptr;
}

void print_ratios(const std::vector<Side>& sides, double floor_b) {
    const Side& floor_a = sides.back();
    const double a_connection = figures_of(floor_a.per_connection).median;
    const double a_kept = figures_of(floor_a.kept).median;
    std::printf("\n");
    for (const char* workers : {"1", "2"}) {
        const Side* mine = side_named(sides, std::string("this build, Workers=") + workers);
        const double connection = figures_of(mine->per_connection).median;
        const double kept = figures_of(mine->kept).median;
        print_ratio(std::string("Workers=") + workers +
                        ": this build / (floor a + floor b), connection per request",
                    connection, a_connection + floor_b);
        print_ratio(std::string("Workers=") + workers + ": this build / (floor a + floor b), kept",
                    kept, a_kept + floor_b);
        if (const Side* ref = side_named(sides, std::string("reference, Workers=") + workers)) {
            print_ratio(std::string("Workers=") + workers +
                            ": this build / reference, connection per request",
                        connection, figures_of(ref->per_connection).median);
            print_ratio(std::string("Workers=") + workers + ": this build / reference, kept", kept,
                        figures_of(ref->kept).median);
        }
    }
}

void cpu_per_listing(const Options& o, const std::string& d) {
    std::string expected;
    {
        FastcgiProcess first(DOSSIERXML_CGI_PATH, {{"ODBCSYSINI", d}, {"WINDIR", d}});
        expected = first.request(kListing).out;
    }
    if (expected.find("<Record") == std::string::npos)
        throw std::runtime_error("the listing has no record: " + expected.substr(0, 200));
    std::vector<Side> sides = start_sides(o, d, expected);
    for (Side& side : sides)  // warm: connections, statements, caches
        for (int i = 0; i < 100; ++i)
            side.differing += side.process->request(kListing).out != expected;
    std::vector<double> floor_b;
    for (int round = 0; round < o.rounds; ++round) {
        for (Side& side : sides) {
            side.per_connection.push_back(measure(side, o.requests, false, expected));
            side.kept.push_back(measure(side, o.requests, true, expected));
        }
        floor_b.push_back(statement_floor(d, o.requests));
    }
    std::printf(
        "\nCPU per small listing (/listar?DESDE=1000, %zu-byte answer), %d requests one "
        "at a time, %d rounds: us, median (lowest-highest)\n",
        expected.size(), o.requests, o.rounds);
    std::printf("%-60s %-24s %-24s\n", "", "connection per request", "one kept connection");
    for (const Side& side : sides)
        print_side(side.name, figures_of(side.per_connection), figures_of(side.kept));
    const Figures b = figures_of(floor_b);
    print_side("floor b: the statement prepared once, run, rolled back", b, b);
    print_ratios(sides, b.median);
    for (const Side& side : sides)
        std::printf("%s: %d answers differing from this build's first\n", side.name.c_str(),
                    side.differing);
}

// ---- lighttpd on two cores

// A loopback port nothing listens on now.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Keeps `pid` and its children (those there now; later ones inherit it) on cores 0 and 1.
void pin_to_two_cores(pid_t pid) {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    CPU_SET(0, &cores);
    CPU_SET(1, &cores);
    ::sched_setaffinity(pid, sizeof cores, &cores);
    for (const pid_t child : children_of(pid))
        ::sched_setaffinity(child, sizeof cores, &cores);
}

double number_after(const std::string& text, const std::string& label) {
    std::smatch m;
    if (std::regex_search(text, m, std::regex(label + R"(\s+([0-9.]+))")))
        return std::stod(m[1]);
    return -1;
}

// ab -n `requests` -c 8 on `url` (on the cores past the first two): requests per second, and the
// failed and non-2xx answers added to `failed`.
double ab_rate(const std::string& url, int requests, long& failed) {
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<std::string> argv;
    if (cores > 2)
        argv = {"/usr/bin/taskset", "-c", "2-" + std::to_string(cores - 1)};
    argv.insert(argv.end(), {"/usr/bin/ab", "-q", "-n", std::to_string(requests), "-c", "8", url});
    const ProcessResult ab = run_process(argv, {});
    const double rate = number_after(ab.out, "Requests per second:");
    failed += std::max(0L, static_cast<long>(number_after(ab.out, "Failed requests:")));
    failed += std::max(0L, static_cast<long>(number_after(ab.out, "Non-2xx responses:")));
    if (ab.exit_code != 0 || rate < 0)
        throw std::runtime_error("ab failed: " + ab.out + ab.err);
    return rate;
}

void through_lighttpd(const Options& o, const std::string& d) {
    const Params env = {{"ODBCSYSINI", d}, {"WINDIR", d}};
    FastcgiProcess pool(DOSSIERXML_CGI_PATH, env, {"--workers", "2"});
    FastcgiProcess responder(FIXED_RESPONDER_PATH, env,
                             {"--answer", d + "/answer.bin", "--processes", "2"});
    const int port = free_port();
    const std::string dir = d + "/lighttpd";
    run_shell("mkdir -p '" + dir + "/htdocs'");
    const auto backend = [](const std::string& prefix, const std::string& socket) {
        return "  \"" + prefix + "\" => ((\"socket\" => \"" + socket +
               "\", \"check-local\" => \"disable\")),\n";
    };
    write_file(dir + "/lighttpd.conf",
               "server.modules = ( \"mod_fastcgi\" )\nserver.document-root = \"" + dir +
                   "/htdocs\"\nserver.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port) +
                   "\nserver.errorlog = \"" + dir + "/error.log\"\nfastcgi.server = (\n" +
                   backend("/pool", pool.socket_path()) +
                   backend("/fixed", responder.socket_path()) + ")\n");
    BackgroundProcess lighttpd({"/usr/sbin/lighttpd", "-D", "-f", dir + "/lighttpd.conf"},
                               {{"PATH", "/usr/bin:/bin"}}, dir + "/console.log");
    wait_for_port(port);
    for (const pid_t pid : {lighttpd.pid(), pool.process().pid(), responder.process().pid()})
        pin_to_two_cores(pid);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string pool_answer = http_get(port, "/pool/listar?DESDE=1000");
    const std::string fixed_answer = http_get(port, "/fixed/listar?DESDE=1000");
    if (body_of(pool_answer) != body_of(fixed_answer) || body_of(pool_answer).empty())
        throw std::runtime_error("lighttpd's answers differ:\n" + pool_answer.substr(0, 300) +
                                 "\n" + fixed_answer.substr(0, 300));
    long pool_failed = 0, fixed_failed = 0;
    ab_rate(base + "/pool/listar?DESDE=1000", 500, pool_failed);  // warm
    ab_rate(base + "/fixed/listar?DESDE=1000", 500, fixed_failed);
    std::vector<double> pool_rates, fixed_rates, shares;
    for (int round = 0; round < o.rounds; ++round) {
        pool_rates.push_back(ab_rate(base + "/pool/listar?DESDE=1000", o.ab_requests, pool_failed));
        fixed_rates.push_back(
            ab_rate(base + "/fixed/listar?DESDE=1000", o.ab_requests, fixed_failed));
        shares.push_back(100 * pool_rates.back() / fixed_rates.back());
    }
    std::printf(
        "\nlighttpd on cores 0-1 with its backend, ab -n %d -c 8 on the others, %d rounds "
        "in turn: req/s, median (lowest-highest)\n",
        o.ab_requests, o.rounds);
    std::printf("%-60s %s, %ld failed\n", "pool of two workers (this build)",
                text_of(figures_of(pool_rates)).c_str(), pool_failed);
    std::printf("%-60s %s, %ld failed\n", "libfcgi responder, two processes, the same bytes",
                text_of(figures_of(fixed_rates)).c_str(), fixed_failed);
    std::printf("%-60s %s %%\n", "the pool's rate as a share of the responder's",
                text_of(figures_of(shares)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    dossierxml::bench::print_run_line();
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const std::string value = i + 1 < argc ? argv[i + 1] : "";
        if (name == "--no-lighttpd") {
            o.lighttpd = false;
            continue;
        }
        if (name == "--reference")
            o.reference = value;
        else if (name == "--requests")
            o.requests = std::stoi(value);
        else if (name == "--rounds")
            o.rounds = std::stoi(value);
        else if (name == "--ab-requests")
            o.ab_requests = std::stoi(value);
        ++i;
    }
    try {
        TempDir dir;
        const std::string d = setup_site(dir.path());
        cpu_per_listing(o, d);
        if (o.lighttpd)
            through_lighttpd(o, d);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "listing_floors_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
