// The FastCGI pool measured side by side in one run, on the demo SQLite databases:
//  1. the document that calls both outside services (dossier 1001), the services answering after
//     50 ms, sent straight to a pool of 32 workers by 32 clients for a fixed count: requests per
//     second against the goal 0.7 x 32 / (the median latency of the same document with one client
//     alone); meanwhile 2 more clients send the small listing to the same pool;
//  2. the small listing through lighttpd (mod_fastcgi): to a pool of N workers listening on its
//     own socket, and, with --reference, to another build of the program started by lighttpd
//     itself (bin-path, max-procs N, the way a single-process FastCGI program is run), and this
//     build started that way too (--workers 1), in rounds taken in turn; also the
//     pool's CPU per listing (supervisor and workers) against the statement floor;
//  3. the memory of each worker of a pool of 32 after 10,000 mixed requests: resident and private
//     (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup).
// Every answer is compared with this build's first one of its kind (the reference's too); the
// table counts those that differ or are not a 200. The stand-ins and the clients run in this
// process, on the same cores as the pool: the table says how busy they kept them.
//
//   build/bench/pool_bench [--documents N (640)] [--listings N (2000)] [--procs N (4)]
//                          [--mixed N (10000)] [--reference PROGRAM]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/delayed_standins.hpp"
#include "bench/load.hpp"
#include "bench/run_line.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/engines.hpp"
#include "tests/support/fastcgi_client.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace dossierxml::testing;
using namespace dossierxml::bench;
using Params = std::map<std::string, std::string>;

constexpr int kPoolWorkers = 32;
constexpr std::chrono::milliseconds kDelay(50);
const Params kDocument = request_params("/Datos", "CODIGO=1001");
const Params kListing = request_params("/listar", "DESDE=0&ID=C002");
const Params kPlainDocument = request_params("/Datos", "CODIGO=1002");

struct Options {
    int documents = 640;
    int listings = 2000;
    int procs = 4;
    int mixed = 10000;
    std::string reference;
};

// Demo databases, data sources (one set traced by the SQLite driver), the delayed stand-ins and
// a settings file for a pool of 32.
struct Site {
    TempDir dir;
    std::string d = dir.path();
    DelayedStandins standins{kDelay};
    std::map<std::string, std::string> env{{"ODBCSYSINI", d}, {"WINDIR", d}};

    Site() {
        make_demo_databases(d);
        // MaxWaiting: by default half the workers may wait on one service; here every worker of
        // the pool waits on both, which is the load being measured.
        write_file(d + "/dossierxml.ini", "[DUA]\nUser=\n[Services]\n" + standins.settings() +
                                              "MaxWaiting=" + std::to_string(kPoolWorkers) +
                                              "\n[FastCGI]\nWorkers=" +
                                              std::to_string(kPoolWorkers) + "\n");
    }
};

// One request straight to the pool's socket, right when it is a 200 with the answer `expected`.
std::function<bool()> fastcgi_one(const std::string& socket, const Params& params,
                                  const std::string& expected) {
    return [&socket, &params, &expected] {
        const std::string out = fastcgi_request(socket, params).out;
        return out == expected && out.rfind("Status: 200", 0) == 0;
    };
}

// ---- 1. Documents waiting on the outside services ------------------------------------------------

void print_row(const std::string& what, const std::string& value, const std::string& goal = "",
               const std::string& result = "") {
    std::printf("| %s | %s | %s | %s |\n", what.c_str(), value.c_str(), goal.c_str(),
                result.c_str());
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void documents_waiting(Site& site, const Options& o) {
    FastcgiProcess pool(DOSSIERXML_CGI_PATH, site.env);  // Workers=32 from the settings file
    const std::string& socket = pool.socket_path();
    const std::string document = pool.request(kDocument).out;
    const std::string listing = pool.request(kListing).out;
    // Every worker opens its connections before anything is counted.
    drive(kPoolWorkers, count_of(2 * kPoolWorkers), fastcgi_one(socket, kDocument, document));

    const Load alone = drive(1, count_of(40), fastcgi_one(socket, kDocument, document));
    std::atomic<bool> loading{true};
    Load side;
    std::thread listings([&] {
        side = drive(2, [&] { return loading.load(); }, fastcgi_one(socket, kListing, listing));
    });
    const double pool_before = pool_cpu_seconds(pool.process().pid());
    const double self_before = self_cpu_seconds();
    const Load full = drive(kPoolWorkers, count_of(o.documents),
                            fastcgi_one(socket, kDocument, document));
    loading = false;
    listings.join();
    // Whether the two cores ran out: the pool's CPU and this process's (the clients and the
    // stand-ins, TLS included) over the load's time.
    const double pool_cpu = pool_cpu_seconds(pool.process().pid()) - pool_before;
    const double self_cpu = self_cpu_seconds() - self_before;

    const double goal = 0.7 * kPoolWorkers / (alone.median_ms() / 1000);
    print_row("1. document with both calls (50 ms), one client alone: median latency",
              fixed(alone.median_ms(), 1) + " ms");
    print_row("1. same, pool of 32, 32 clients, " + std::to_string(o.documents) + " requests",
              fixed(full.per_second(), 0) + " req/s (median " + fixed(full.median_ms(), 1) +
                  " ms)",
              ">= " + fixed(goal, 0) + " req/s (0.7 x 32 / median alone)",
              full.per_second() >= goal ? "pass" : "FAIL");
    print_row("1. small listing meanwhile, 2 more clients on the same pool",
              fixed(side.per_second(), 0) + " req/s (median " + fixed(side.median_ms(), 1) +
                  " ms)");
    print_row("1. CPU during that load: pool (supervisor + workers), this process (clients, "
              "stand-ins)",
              fixed(pool_cpu / full.seconds, 2) + " + " + fixed(self_cpu / full.seconds, 2) +
                  " cores busy of " + std::to_string(std::thread::hardware_concurrency()));
    print_row("1. answers wrong", std::to_string(alone.failed + full.failed + side.failed));
}

// ---- 2. Small listing through lighttpd -----------------------------------------------------------

// lighttpd on `port` passing every URL to the FastCGI backend described by `backend` (the
// inside of one fastcgi.server host entry), ready once returned.
std::unique_ptr<BackgroundProcess> start_lighttpd(const Site& site, const std::string& name,
                                                  int port, const std::string& backend) {
    const std::string dir = site.d + "/" + name;
    run_shell("mkdir -p '" + dir + "/htdocs'");
    write_file(dir + "/lighttpd.conf",
               "server.modules = ( \"mod_fastcgi\" )\nserver.document-root = \"" + dir +
                   "/htdocs\"\nserver.bind = \"127.0.0.1\"\nserver.port = " +
                   std::to_string(port) + "\nserver.errorlog = \"" + dir +
                   "/error.log\"\nfastcgi.server = ( \"/\" => ((\n" + backend +
                   "  \"check-local\" => \"disable\",\n  \"fix-root-scriptname\" => \"enable\",\n"
                   ")) )\n");
    auto server = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f", dir + "/lighttpd.conf"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir + "/console.log");
    wait_for_port(port);
    return server;
}

// The backend that lighttpd starts itself: `procs` processes of `command` on one socket.
std::string spawned_backend(const Site& site, const std::string& name,
                            const std::string& command, int procs) {
    return "  \"bin-path\" => \"" + command + "\",\n  \"socket\" => \"" + site.d + "/" + name +
           ".sock\",\n  \"max-procs\" => " + std::to_string(procs) +
           ",\n  \"bin-environment\" => ( \"ODBCSYSINI\" => \"" + site.d + "\", \"WINDIR\" => \"" +
           site.d + "\" ),\n";
}

// One way of serving the small listing through lighttpd.
struct Side {
    std::string label;
    std::unique_ptr<BackgroundProcess> web;
    int port = 0;
    Load total;                 // over all its rounds (no latencies kept)
    std::vector<double> rates;  // requests per second of each round
};

Side side_of(std::string label, std::unique_ptr<BackgroundProcess> web, int port, int clients) {
    // Every process behind lighttpd has opened its connections before anything is counted.
    drive(clients, count_of(clients * 10),
          [port] { return !http_get(port, "/listar?DESDE=0&ID=C002").empty(); });
    return {std::move(label), std::move(web), port, {}, {}};
}

// `count` small listings through `side`, `clients` at a time, compared with `expected`.
void add_round(Side& side, int count, int clients, const std::string& expected) {
    const int port = side.port;
    const Load round = drive(clients, count_of(count), [port, &expected] {
        const std::string answer = http_get(port, "/listar?DESDE=0&ID=C002");
        return answer.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 && body_of(answer) == expected;
    });
    side.total.done += round.done;
    side.total.failed += round.failed;
    side.total.seconds += round.seconds;
    side.rates.push_back(round.per_second());
}

// The lowest and highest ratio of `a` to `b` in the same round: how much the machine moved.
std::string round_ratios(const Side& a, const Side& b) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.rates.size() && i < b.rates.size(); ++i)
        ratios.push_back(a.rates[i] / b.rates[i]);
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    return " (rounds " + fixed(*low, 2) + "-" + fixed(*high, 2) + ")";
}

// `command` started `procs` times by lighttpd itself.
Side spawned_side(const Site& site, std::string label, const std::string& name,
                  const std::string& command, int procs) {
    const int port = free_tcp_port();
    return side_of(std::move(label),
                   start_lighttpd(site, name, port, spawned_backend(site, name, command, procs)),
                   port, 2 * procs);
}

// CPU per small listing of the same statements on open connections in this process.
double floor_cpu_per_listing(const Site& site, int count) {
    run_shell("rm -f '" + site.d + "/traced/'*.log");
    auto env = site.env;
    env["ODBCSYSINI"] = site.d + "/traced";
    env.merge(Params(kListing));
    run_process({DOSSIERXML_CGI_PATH}, env);
    const auto dua = traced_statements(site.d + "/traced/dua.log");
    const auto aduana = traced_statements(site.d + "/traced/aduana.log");
    Floor floor(site.d);
    const double before = self_cpu_seconds();
    for (int i = 0; i < count; ++i) {
        for (const auto& sql : dua)
            floor.run("DUA", sql);
        for (const auto& sql : aduana)
            floor.run("ADUANA", sql);
    }
    return (self_cpu_seconds() - before) / count;
}

void print_sides(const std::vector<Side>& sides, const std::string& how) {
    for (const Side& side : sides) {
        print_row("2. small listing, " + side.label + how,
                  fixed(side.total.per_second(), 0) + " req/s", "",
                  std::to_string(side.total.failed) + " wrong");
    }
    if (sides.size() < 3)
        return;
    const double ratio = sides[0].total.per_second() / sides[2].total.per_second();
    print_row("2. ratio this build's pool / reference",
              fixed(ratio, 2) + "x" + round_ratios(sides[0], sides[2]), ">= 1.2x",
              ratio >= 1.2 ? "pass" : "FAIL");
    print_row("2. ratio this build / reference, both started by lighttpd",
              fixed(sides[1].total.per_second() / sides[2].total.per_second(), 2) + "x" +
                  round_ratios(sides[1], sides[2]));
}

void listing_via_lighttpd(Site& site, const Options& o) {
    FastcgiProcess pool(DOSSIERXML_CGI_PATH, site.env, {"--workers", std::to_string(o.procs)});
    const std::string expected = body_of(pool.request(kListing).out);
    const int clients = 2 * o.procs;
    const std::string procs = std::to_string(o.procs);
    std::vector<Side> sides;
    const int port = free_tcp_port();
    sides.push_back(side_of(
        "this build: pool of " + procs + " workers on its own socket",
        start_lighttpd(site, "pool", port, "  \"socket\" => \"" + pool.socket_path() + "\",\n"),
        port, clients));
    if (!o.reference.empty()) {
        // The reference is one process per start, so lighttpd starts and keeps N of them. This
        // build is measured started that way too, to tell the pool from the rest of the program.
        sides.push_back(spawned_side(site, "this build: " + procs +
                                         " processes started by lighttpd (--workers 1)",
                                     "single",
                                     std::string(DOSSIERXML_CGI_PATH " --workers 1") +
                                         (::geteuid() == 0 ? " --allow-root" : ""),
                                     o.procs));
        sides.push_back(spawned_side(site, "reference: " + procs +
                                         " processes started by lighttpd",
                                     "reference", o.reference, o.procs));
    }
    // Rounds taken in turn: a change in the machine's load falls on every side alike.
    constexpr int kRounds = 8;
    double pool_cpu = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (Side& side : sides) {
            const bool ours = &side == &sides.front();
            const double before = ours ? pool_cpu_seconds(pool.process().pid()) : 0;
            add_round(side, o.listings / kRounds, clients, expected);
            if (ours)
                pool_cpu += pool_cpu_seconds(pool.process().pid()) - before;
        }
    }
    print_sides(sides, " (lighttpd, " + std::to_string(clients) + " clients, " +
                           std::to_string(sides[0].total.done) + " requests in " +
                           std::to_string(kRounds) + " rounds taken in turn)");
    const double cpu = pool_cpu / sides[0].total.done;
    const double floor = floor_cpu_per_listing(site, o.listings);
    print_row("2. CPU per small listing, pool (supervisor + workers) under that load",
              fixed(cpu * 1e6, 1) + " us");
    print_row("2. statement floor (same statements, open connections, this process)",
              fixed(floor * 1e6, 1) + " us", "", fixed(cpu / floor, 2) + "x the floor");
}

// ---- 3. Memory per worker --------------------------------------------------------------------

struct Memory {
    long rss_kib = 0, private_kib = 0;
};

Memory memory_of(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    Memory m;
    // Lines "Key:   N kB" after one line naming the range.
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key;
        long kib = 0;
        if (!(words >> key >> kib))
            continue;
        if (key == "Rss:")
            m.rss_kib = kib;
        else if (key == "Private_Clean:" || key == "Private_Dirty:")
            m.private_kib += kib;
    }
    return m;
}

std::string spread(std::vector<long> kib) {
    std::sort(kib.begin(), kib.end());
    return fixed(kib.front() / 1024.0, 1) + " / " + fixed(kib[kib.size() / 2] / 1024.0, 1) +
           " / " + fixed(kib.back() / 1024.0, 1) + " MiB";
}

void memory_per_worker(Site& site, const Options& o) {
    FastcgiProcess pool(DOSSIERXML_CGI_PATH, site.env);  // Workers=32 from the settings file
    const Params* kinds[] = {&kListing, &kPlainDocument, &kDocument};
    std::string expected[3];
    for (int k = 0; k < 3; ++k)
        expected[k] = pool.request(*kinds[k]).out;
    std::atomic<int> turn{0};
    // Each request takes the next kind in turn: the three are spread evenly over the workers.
    const Load load = drive(kPoolWorkers, count_of(o.mixed), [&] {
        const int k = turn.fetch_add(1) % 3;
        return fastcgi_request(pool.socket_path(), *kinds[k]).out == expected[k];
    });
    std::vector<long> rss, priv;
    for (const pid_t worker : children_of(pool.process().pid())) {
        const Memory m = memory_of(worker);
        rss.push_back(m.rss_kib);
        priv.push_back(m.private_kib);
    }
    const Memory supervisor = memory_of(pool.process().pid());
    const std::string label = "3. after " + std::to_string(load.done) + " mixed requests, " +
                              std::to_string(rss.size()) + " workers: ";
    print_row(label + "RSS per worker (min / median / max)", spread(rss));
    print_row(label + "private per worker (min / median / max)", spread(priv), "",
              std::to_string(load.failed) + " wrong");
    print_row("3. supervisor: RSS, private", fixed(supervisor.rss_kib / 1024.0, 1) + " MiB, " +
                                                 fixed(supervisor.private_kib / 1024.0, 1) +
                                                 " MiB");
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--documents")
            o.documents = std::stoi(value);
        else if (name == "--listings")
            o.listings = std::stoi(value);
        else if (name == "--procs")
            o.procs = std::stoi(value);
        else if (name == "--mixed")
            o.mixed = std::stoi(value);
        else if (name == "--reference")
            o.reference = value;
        else
            throw std::runtime_error("unknown option " + name);
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    dossierxml::bench::print_run_line();
    const Options options = parse(argc, argv);
    Site site;
    std::printf("| measure | figure | goal | result |\n|---|---|---|---|\n");
    documents_waiting(site, options);
    listing_via_lighttpd(site, options);
    memory_per_worker(site, options);
    return 0;
}
