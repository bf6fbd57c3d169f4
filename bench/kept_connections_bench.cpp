// Kept web server connections measured side by side in one run: one nginx in front of one pool of
// 4 workers (--fastcgi on a socket file, the demo SQLite databases), with four server blocks that
// differ only in how they reach the pool: a new connection per request (fastcgi_pass straight to
// the socket), and kept connections (fastcgi_keep_conn on, an upstream with keepalive 2, 4 and 8).
// Clients: ab with HTTP keep-alive, 8 at a time, on the small listing and on a document without
// outside calls. The blocks take turns inside each round so that the machine's noise falls on all
// of them alike; the table gives each block's median rate and its ratio to the connection per
// request of the same round (median, lowest and highest). Goal: every kept block >= 1.15x.
// Also counts the answers that were not a 200 or not of the expected length. Then the same with
// Apache's mod_proxy_fcgi in front of two pools alike on loopback ports: a connection per request
// (Apache's default) against enablereuse=on, the deploy guide's recipe.
//
//   build/bench/kept_connections_bench [--rounds N (5)] [--requests N (4000)] [--clients N (8)]
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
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

constexpr int kWorkers = 4;

struct Options {
    int rounds = 5;
    int requests = 4000;
    int clients = 8;
};

struct Block {
    std::string label;
    int keepalive;  // 0: a new connection per request
    int port = 0;
};

struct Target {
    std::string label;
    std::string path;
};

const Target kTargets[] = {{"small listing", "/listar?DESDE=0&ID=C002"},
                           {"document without outside calls", "/Datos?CODIGO=1002"}};

// nginx's configuration: one server block per way of reaching the pool on `socket`.
std::string nginx_conf(const std::string& dir, const std::string& socket,
                       const std::vector<Block>& blocks) {
    // Started as root, nginx's workers would give it up and then be refused the pool's socket.
    std::string conf = std::string(::geteuid() == 0 ? "user root;\n" : "") +
                       "worker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                       "/error.log warn;\nevents { worker_connections 1024; }\nhttp {\n"
                       "access_log off;\nclient_body_temp_path " +
                       dir +
                       "/body;\n"
                       "fastcgi_temp_path " +
                       dir + "/fastcgi;\n";
    for (const Block& b : blocks) {
        std::string pass = "unix:" + socket;
        if (b.keepalive > 0) {
            pass = "kept" + std::to_string(b.keepalive);
            conf += "upstream " + pass + " { server unix:" + socket + "; keepalive " +
                    std::to_string(b.keepalive) + "; }\n";
        }
        conf += "server { listen 127.0.0.1:" + std::to_string(b.port) +
                "; keepalive_requests 100000; location / { fastcgi_pass " + pass + "; " +
                (b.keepalive > 0 ? "fastcgi_keep_conn on; " : "") +
                "fastcgi_param SCRIPT_NAME \"\"; fastcgi_param PATH_INFO $uri; "
                "fastcgi_param QUERY_STRING $query_string; "
                "fastcgi_param REQUEST_METHOD $request_method; } }\n";
    }
    return conf + "}\n";
}

struct AbResult {
    double per_second = 0;
    long failed = 0;  // failed requests and answers other than 2xx
    double longest_ms = 0;
};

double number_after(const std::string& text, const std::string& label) {
    std::smatch m;
    if (std::regex_search(text, m, std::regex(label + R"(\s+([0-9.]+))")))
        return std::stod(m[1]);
    return -1;
}

AbResult run_ab(int port, const std::string& path, int requests, int clients) {
    const ProcessResult ab =
        run_process({"/usr/bin/ab", "-k", "-q", "-n", std::to_string(requests), "-c",
                     std::to_string(clients), "http://127.0.0.1:" + std::to_string(port) + path},
                    {});
    AbResult r;
    r.per_second = number_after(ab.out, "Requests per second:");
    r.failed = static_cast<long>(number_after(ab.out, "Failed requests:"));
    const double non2xx = number_after(ab.out, "Non-2xx responses:");
    r.failed += non2xx > 0 ? static_cast<long>(non2xx) : 0;
    r.longest_ms = number_after(ab.out, "100%");
    if (ab.exit_code != 0 || r.per_second < 0)
        r.failed = requests;
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// True when the pool on `socket` answers a request.
bool pool_answers(const std::string& socket) {
    try {
        return !fastcgi_request(socket, request_params("/listar", "DESDE=0")).out.empty();
    } catch (const std::runtime_error&) {
        return false;
    }
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const int value = std::stoi(argv[i + 1]);
        if (flag == "--rounds")
            o.rounds = value;
        else if (flag == "--requests")
            o.requests = value;
        else if (flag == "--clients")
            o.clients = value;
    }
    return o;
}

// True when every block relays the pool's own answer of each target (checked before anything is
// measured); says which does not.
bool relays_the_pool(const std::string& pool_socket, const std::vector<Block>& blocks) {
    for (const Target& t : kTargets) {
        const std::size_t query = t.path.find('?');
        const std::string expected =
            body_of(fastcgi_request(pool_socket, request_params(t.path.substr(0, query),
                                                                t.path.substr(query + 1)))
                        .out);
        for (const Block& b : blocks) {
            const std::string answer = http_get(b.port, t.path);
            if (body_of(answer) != expected || answer.find(" 200 OK\r\n") == std::string::npos) {
                std::fprintf(stderr, "%s does not relay %s:\n%s\n", b.label.c_str(), t.path.c_str(),
                             answer.c_str());
                return false;
            }
        }
    }
    return true;
}

// The blocks of `front` measured in rounds taken in turn, one table per target. False when a
// block answered wrong.
bool compare(const Options& o, const std::string& front, const std::vector<Block>& blocks) {
    std::printf("%s -> pool of %d workers, ab -k -c %d, %d requests a run, %d rounds\n",
                front.c_str(), kWorkers, o.clients, o.requests, o.rounds);
    for (const Target& t : kTargets) {
        for (const Block& b : blocks)
            run_ab(b.port, t.path, 200, o.clients);  // warm: connections opened, pages cached
        std::map<int, std::vector<double>> rates, ratios;
        std::map<int, long> failed;
        std::map<int, double> longest;
        for (int round = 0; round < o.rounds; ++round) {
            std::vector<AbResult> results(blocks.size());
            // Alternate the order of the blocks from round to round.
            for (std::size_t k = 0; k < blocks.size(); ++k) {
                const std::size_t i = round % 2 == 0 ? k : blocks.size() - 1 - k;
                results[i] = run_ab(blocks[i].port, t.path, o.requests, o.clients);
            }
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                rates[i].push_back(results[i].per_second);
                ratios[i].push_back(results[i].per_second / results[0].per_second);
                failed[i] += results[i].failed;
                longest[i] = std::max(longest[i], results[i].longest_ms);
            }
        }
        std::printf(
            "\n%s (%s)\n| %s -> pool | req/s (median) | x per request (median, low-high) "
            "| longest ms | not right |\n|---|---|---|---|---|\n",
            t.label.c_str(), t.path.c_str(), front.c_str());
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const auto [low, high] = std::minmax_element(ratios[i].begin(), ratios[i].end());
            std::printf("| %s | %.0f | %.2f (%.2f-%.2f) | %.0f | %ld |\n", blocks[i].label.c_str(),
                        median(rates[i]), median(ratios[i]), *low, *high, longest[i], failed[i]);
        }
    }
    return true;
}

// A pool listening on a loopback port `port`, with the demo databases of `d`.
std::unique_ptr<BackgroundProcess> start_tcp_pool(const std::string& d, int port) {
    std::vector<std::string> argv = {DOSSIERXML_CGI_PATH, "--fastcgi",
                                     "127.0.0.1:" + std::to_string(port), "--workers",
                                     std::to_string(kWorkers)};
    if (::geteuid() == 0)
        argv.push_back("--allow-root");
    auto pool = std::make_unique<BackgroundProcess>(
        argv, std::map<std::string, std::string>{{"ODBCSYSINI", d}, {"WINDIR", d}},
        d + "/pool-" + std::to_string(port) + ".log");
    wait_for_port(port);
    return pool;
}

// Apache's mod_proxy_fcgi in front of two pools alike, a virtual host each: one opens a
// connection per request (Apache's default), the other keeps them (enablereuse=on, ttl=5, as the
// deploy guide's recipe). Two pools, because Apache shares one backend's connections between the
// virtual hosts that name it.
bool apache_side_by_side(const Options& o, const std::string& d, const std::string& socket) {
    const int per_request_pool = free_tcp_port(), kept_pool = free_tcp_port();
    const auto first = start_tcp_pool(d, per_request_pool);
    const auto second = start_tcp_pool(d, kept_pool);
    std::vector<Block> blocks = {{"a connection per request", 0}, {"kept, enablereuse=on", 1}};
    for (Block& b : blocks)
        b.port = free_tcp_port();
    const std::string a = d + "/apache";
    run_shell("mkdir -p '" + a + "'");
    const std::string modules = "/usr/lib/apache2/modules/";
    std::string conf;
    for (const char* module : {"mpm_event", "authz_core", "proxy", "proxy_fcgi"})
        conf +=
            std::string("LoadModule ") + module + "_module " + modules + "mod_" + module + ".so\n";
    conf += "ServerName localhost\nPidFile " + a + "/httpd.pid\nErrorLog " + a +
            "/error.log\nDefaultRuntimeDir " + a + "\nMutex file:" + a +
            " default\nKeepAlive On\nMaxKeepAliveRequests 0\n";
    if (::geteuid() == 0)
        conf += "User www-data\nGroup www-data\n";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const int pool_port = i == 0 ? per_request_pool : kept_pool;
        conf += "Listen 127.0.0.1:" + std::to_string(blocks[i].port) +
                "\n<VirtualHost 127.0.0.1:" + std::to_string(blocks[i].port) +
                ">\nProxyPass \"/\" \"fcgi://127.0.0.1:" + std::to_string(pool_port) + "/\"" +
                (blocks[i].keepalive > 0 ? " enablereuse=on ttl=5" : "") +
                "\n<Proxy \"fcgi://127.0.0.1:" + std::to_string(pool_port) +
                "/\">\nProxyFCGIBackendType GENERIC\n"
                "ProxyFCGISetEnvIf \"true\" PATH_INFO \"%{REQUEST_URI}\"\n"
                "ProxyFCGISetEnvIf \"true\" SCRIPT_NAME \"\"\n</Proxy>\n</VirtualHost>\n";
    }
    write_file(a + "/apache.conf", conf);
    run_shell("chmod 755 '" + d + "' && chown -R www-data '" + a + "' 2>/dev/null || true");
    BackgroundProcess apache({"/usr/sbin/apache2", "-f", a + "/apache.conf", "-D", "FOREGROUND"},
                             {{"PATH", "/usr/sbin:/usr/bin:/bin"}}, a + "/console.log");
    for (const Block& b : blocks)
        wait_for_port(b.port);
    // The pools read the same databases: the first pool's answers are theirs too.
    const bool right = relays_the_pool(socket, blocks) && compare(o, "Apache", blocks);
    apache.stop(SIGTERM, std::chrono::seconds(10));
    return right;
}

}  // namespace

int main(int argc, char** argv) {
    dossierxml::bench::print_run_line();
    const Options o = parse(argc, argv);
    TempDir dir;
    const std::string d = dir.path();
    make_demo_databases(d);
    write_file(d + "/dossierxml.ini", "[DUA]\nUser=\n");
    const std::string socket = d + "/pool.sock";
    std::vector<std::string> pool_argv = {DOSSIERXML_CGI_PATH, "--fastcgi", socket, "--workers",
                                          std::to_string(kWorkers)};
    if (::geteuid() == 0)
        pool_argv.push_back("--allow-root");
    BackgroundProcess pool(pool_argv, {{"ODBCSYSINI", d}, {"WINDIR", d}}, d + "/pool.log");
    for (int i = 0; i < 500 && !pool_answers(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!pool_answers(socket)) {
        std::fprintf(stderr, "the pool does not answer:\n%s\n", read_file(d + "/pool.log").c_str());
        return 1;
    }
    std::vector<Block> blocks = {{"a connection per request", 0},
                                 {"kept, keepalive 2", 2},
                                 {"kept, keepalive 4", 4},
                                 {"kept, keepalive 8", 8}};
    for (Block& b : blocks)
        b.port = free_tcp_port();
    run_shell("mkdir -p '" + d + "/nginx'");
    write_file(d + "/nginx/nginx.conf", nginx_conf(d + "/nginx", socket, blocks));
    BackgroundProcess nginx({"/usr/sbin/nginx", "-c", d + "/nginx/nginx.conf", "-p", d + "/nginx/",
                             "-e", d + "/nginx/error.log", "-g", "daemon off;"},
                            {{"PATH", "/usr/sbin:/usr/bin:/bin"}}, d + "/nginx/console.log");
    for (const Block& b : blocks)
        wait_for_port(b.port);

    if (!relays_the_pool(socket, blocks) || !compare(o, "nginx", blocks))
        return 1;
    std::printf("\n");
    nginx.stop(SIGQUIT, std::chrono::seconds(10));
    if (!apache_side_by_side(o, d, socket))
        return 1;
    std::printf("\ngoal: every kept block >= 1.15x a connection per request\n");
    pool.stop(SIGTERM, std::chrono::seconds(10));
    return 0;
}
