// The outside-call wait limit ([Services] MaxWaiting) against healthy services, side by side in
// one run on the demo SQLite databases: a pool of 4 workers, the document that calls both
// services (dossier 1001), the services answering after 50 ms. The same load runs on a pool with
// the default limit (half the workers) and on one with the limit out of the way (MaxWaiting equal
// to the workers), 4 and then 8 clients, in rounds taken in turn; the table gives documents per
// second of each (full documents only), their ratio (goal: the limited pool at least 0.9 x the
// other) and the answers that were not the full document (goal: 0). First, on the limited pool, 2,
// 3 and 4 clients each fetching the document 50 times in a row: how many answers were the full
// document.
//
//   build/bench/wait_limit_bench [--seconds S (3)] [--rounds N (3)] [--program PATH]
// --program measures another build of the program in place of this one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_support.hpp"
#include "bench/delayed_standins.hpp"
#include "bench/load.hpp"
#include "bench/run_line.hpp"
#include "tests/support/fastcgi_client.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace dossierxml::testing;
using namespace dossierxml::bench;

constexpr int kWorkers = 4;
const std::map<std::string, std::string> kDocument = request_params("/Datos", "CODIGO=1001");

// A `take` that grants requests for `seconds` from its first call.
std::function<bool()> for_seconds(double seconds) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
    return [end] { return std::chrono::steady_clock::now() < end; };
}

std::string program = DOSSIERXML_CGI_PATH;

// A pool of kWorkers on the demo databases in `dir`, with `services` settings lines.
std::unique_ptr<FastcgiProcess> start_pool(const std::string& dir, const std::string& services) {
    write_file(dir + "/dossierxml.ini", "[DUA]\nUser=\n[Services]\n" + services +
                                            "\n[FastCGI]\nWorkers=" + std::to_string(kWorkers) +
                                            "\n");
    return std::make_unique<FastcgiProcess>(
        program, std::map<std::string, std::string>{{"ODBCSYSINI", dir}, {"WINDIR", dir}});
}

struct Side {
    std::unique_ptr<FastcgiProcess> pool;
    std::string expected;

    Load run(int clients, double seconds_each) {
        const std::string& socket = pool->socket_path();
        const std::string& want = expected;
        return drive(clients, for_seconds(seconds_each),
                     [&socket, &want] { return fastcgi_request(socket, kDocument).out == want; });
    }
};

}  // namespace

int main(int argc, char** argv) {
    dossierxml::bench::print_run_line();
    double seconds = 3;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--program") == 0)
            program = argv[i + 1];
    }
    TempDir limited_dir, open_dir;
    make_demo_databases(limited_dir.path());
    make_demo_databases(open_dir.path());
    DelayedStandins standins{std::chrono::milliseconds(50)};
    Side limited{start_pool(limited_dir.path(), standins.settings()), ""};
    Side open{start_pool(open_dir.path(),
                         standins.settings() + "MaxWaiting=" + std::to_string(kWorkers) + "\n"),
              ""};
    limited.expected = limited.pool->request(kDocument).out;
    open.expected = open.pool->request(kDocument).out;
    if (limited.expected != open.expected || limited.expected.rfind("Status: 200", 0) != 0) {
        std::fprintf(stderr, "the two pools answer differently:\n%s\n", limited.expected.c_str());
        return 1;
    }

    std::printf(
        "| clients at once, 50 documents each | full documents | other answers |\n"
        "|---|---|---|\n");
    for (const int clients : {2, 3, 4}) {
        const std::string& socket = limited.pool->socket_path();
        const std::string& want = limited.expected;
        const Load load = drive(clients, count_of(50 * clients), [&socket, &want] {
            return fastcgi_request(socket, kDocument).out == want;
        });
        std::printf("| %d | %d | %d |\n", clients, load.done - load.failed, load.failed);
    }
    std::printf("\n");
    std::printf(
        "| clients | default MaxWaiting (%d) | MaxWaiting=%d (no limit) | ratio | goal | "
        "answers not the full document |\n|---|---|---|---|---|---|\n",
        kWorkers / 2, kWorkers);
    bool pass = true;
    for (const int clients : {kWorkers, 2 * kWorkers}) {
        double limited_done = 0, limited_s = 0, open_done = 0, open_s = 0;
        int wrong = 0;
        for (int round = 0; round < rounds; ++round) {
            const Load a = limited.run(clients, seconds);
            const Load b = open.run(clients, seconds);
            limited_done += a.done - a.failed, limited_s += a.seconds, wrong += a.failed;
            open_done += b.done - b.failed, open_s += b.seconds, wrong += b.failed;
        }
        const double a = limited_done / limited_s, b = open_done / open_s;
        const bool ok = a >= 0.9 * b && wrong == 0;
        pass = pass && ok;
        std::printf("| %d | %.0f docs/s | %.0f docs/s | %.2f | >= 0.90, 0 wrong | %d (%s) |\n",
                    clients, a, b, a / b, wrong, ok ? "pass" : "FAIL");
    }
    return pass ? 0 : 1;
}
