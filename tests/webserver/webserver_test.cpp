// Requests through real web servers (Apache with mod_cgid, lighttpd with mod_cgi, nginx with
// fcgiwrap; and the persistent mode behind lighttpd's mod_fastcgi, nginx with spawn-fcgi and
// Apache's mod_proxy_fcgi), each set up from its deployment template in docs/deploy/ as a private
// instance on loopback: every answer must carry the program's own status, content type and body,
// with only the header changes that server is known to make.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/program_file.hpp"
#include "tests/support/tcp_relay.hpp"

namespace dossierxml::testing {
namespace {

using namespace std::chrono_literals;

// Where one server's private instance lives and what its template is filled with.
struct Instance {
    std::string run_dir;  // pid file, logs, locks, sockets, the filled configuration
    std::string conf;     // the filled configuration file
    std::string user;     // account the CGI program runs as
    std::string group;
    std::string program;  // the program's copy that the server runs
    std::string windir;   // settings and data sources of a program started by the test
    std::string odbcsysini;
    std::string fcgi_socket;  // where a persistent program listens: a socket file or
    int fcgi_port = 0;        // a loopback port
};

struct Launch {
    std::string label;  // names its console log
    std::vector<std::string> argv;
    int stop_signal;
    std::string ready_socket;  // a unix socket that exists once the program serves, or empty
    int ready_port = 0;        // a loopback port that accepts once the program serves, or 0
};

struct ServerKind {
    std::string name;  // also the template's name: docs/deploy/<name>.conf
    std::vector<std::string> (*check)(const Instance&);
    std::vector<Launch> (*launches)(const Instance&);  // started in order, stopped in reverse
    // What the server does to the program's header block:
    bool keeps_content_length;        // false: may drop it and send the body chunked
    bool keeps_empty_content_header;  // false: drops the empty "Content:" line
    bool repairs_bad_escapes;         // a "%" without two hex digits reaches the program as "%25"
};

void PrintTo(const ServerKind& kind, std::ostream* os) {
    *os << kind.name;
}

const std::string fcgiwrap_socket_name = "fcgiwrap.sock";

// The account the recipes' password file lets in.
const std::string web_user = "broker";
const std::string web_password = "dossier pass:1";

// `argv` run as the service account when the test runs as root, as a service manager would.
std::vector<std::string> as_service_account(const Instance& i, std::vector<std::string> argv) {
    if (geteuid() == 0) {
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + i.user, "--regid=" + i.group,
                                   "--clear-groups"});
    }
    return argv;
}

// The persistent program's own command: its settings and data sources in its environment.
std::vector<std::string> persistent_program(const Instance& i, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/env", "WINDIR=" + i.windir,
                                     "ODBCSYSINI=" + i.odbcsysini, i.program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Each server's configuration check and foreground start.
std::vector<std::string> apache_check(const Instance& i) {
    return {"/usr/sbin/apache2", "-t", "-f", i.conf};
}
Launch apache_launch(const Instance& i) {
    return {"apache2", {"/usr/sbin/apache2", "-f", i.conf, "-DFOREGROUND"}, SIGTERM, ""};
}
std::vector<std::string> lighttpd_check(const Instance& i) {
    return {"/usr/sbin/lighttpd", "-tt", "-f", i.conf};
}
std::vector<Launch> lighttpd_launches(const Instance& i) {
    return {{"lighttpd", {"/usr/sbin/lighttpd", "-D", "-f", i.conf}, SIGTERM, ""}};
}
std::vector<std::string> nginx_check(const Instance& i) {
    return {"/usr/sbin/nginx",       "-t", "-c", i.conf, "-p", i.run_dir + "/", "-e",
            i.run_dir + "/error.log"};
}
Launch nginx_launch(const Instance& i) {
    return {"nginx",
            {"/usr/sbin/nginx", "-c", i.conf, "-p", i.run_dir + "/", "-e", i.run_dir + "/error.log",
             "-g", "daemon off;"},
            SIGQUIT,
            ""};
}

// The workers of a persistent program the test starts itself: fewer than the clients of the kept
// connections' load, so that a connection that held a worker would show.
const std::string kPersistentWorkers = "4";

const ServerKind server_kinds[] = {
    {"apache", apache_check,
     [](const Instance& i) -> std::vector<Launch> { return {apache_launch(i)}; }, false, true,
     false},
    {"lighttpd", lighttpd_check, lighttpd_launches, true, false, true},
    {"nginx", nginx_check,
     [](const Instance& i) -> std::vector<Launch> {
         const std::string socket = i.run_dir + "/" + fcgiwrap_socket_name;
         // -f: the program's standard error goes to nginx's error log, as with Debian's unit.
         std::vector<std::string> fcgiwrap = {"/usr/sbin/fcgiwrap", "-f", "-s", "unix:" + socket};
         if (geteuid() == 0) {
             // As Debian's fcgiwrap.service does: the CGI program never runs as root, and the
             // socket belongs to the account of nginx's workers.
             fcgiwrap.insert(fcgiwrap.begin(), {"/usr/bin/setpriv", "--reuid=" + i.user,
                                                "--regid=" + i.group, "--clear-groups"});
         }
         return {{"fcgiwrap", fcgiwrap, SIGTERM, socket}, nginx_launch(i)};
     },
     true, true, false},
    {"lighttpd-fastcgi", lighttpd_check, lighttpd_launches, true, false, true},
    {"nginx-fastcgi", nginx_check,
     [](const Instance& i) -> std::vector<Launch> {
         // spawn-fcgi opens the socket and runs the program on it in the foreground (-n).
         std::vector<std::string> spawn = {"/usr/bin/spawn-fcgi", "-n", "-s",
                                           i.fcgi_socket,         "-M", "0660"};
         if (geteuid() == 0)
             spawn.insert(spawn.end(), {"-u", i.user, "-g", i.group, "-U", i.user, "-G", i.group});
         spawn.push_back("--");
         for (const auto& arg : persistent_program(i, {"--workers", kPersistentWorkers}))
             spawn.push_back(arg);
         return {{"spawn-fcgi", spawn, SIGTERM, i.fcgi_socket}, nginx_launch(i)};
     },
     true, true, false},
    {"apache-fastcgi", apache_check,
     [](const Instance& i) -> std::vector<Launch> {
         // The program listens itself, on a loopback port.
         return {
             {"dossierxml",
              as_service_account(
                  i, persistent_program(i, {"--fastcgi", "127.0.0.1:" + std::to_string(i.fcgi_port),
                                            "--workers", kPersistentWorkers})),
              SIGTERM, "", i.fcgi_port},
             apache_launch(i)};
     },
     false, true, false},
};

struct Request {
    std::string path;
    std::string query;
};

const Request requests[] = {
    {"/listar", "DESDE=0"},    // the listing
    {"/Datos", "CODIGO=100"},  // a dossier document, with Windows-1252 bytes in its body
    {"/listar", "DESDE=%zz"},  // a malformed escape
};

// An answer split into its first line (empty for CGI output), header fields and body.
struct Answer {
    std::string first_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::vector<std::string> values(const std::string& name) const {
        std::vector<std::string> found;
        for (const auto& [n, v] : headers) {
            if (std::equal(n.begin(), n.end(), name.begin(), name.end(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                })) {
                found.push_back(v);
            }
        }
        return found;
    }
    std::optional<std::string> value(const std::string& name) const {
        const auto found = values(name);
        if (found.empty())
            return std::nullopt;
        return found.front();
    }
};

std::string trim_blanks(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

Answer split_answer(const std::string& raw, bool has_first_line) {
    Answer answer;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        answer.body = raw;
        return answer;
    }
    std::string head = raw.substr(0, end + 2);
    answer.body = raw.substr(end + 4);
    std::size_t pos = 0;
    bool first = has_first_line;
    while (pos < head.size()) {
        const auto eol = head.find("\r\n", pos);
        const std::string line = head.substr(pos, eol - pos);
        pos = eol + 2;
        if (first) {
            answer.first_line = line;
            first = false;
            continue;
        }
        const auto colon = line.find(':');
        answer.headers.emplace_back(
            line.substr(0, colon),
            colon == std::string::npos ? "" : trim_blanks(line.substr(colon + 1)));
    }
    return answer;
}

// The query as lighttpd passes it on: every "%" not followed by two hex digits becomes "%25".
std::string repair_escapes(const std::string& query) {
    std::string out;
    for (std::size_t i = 0; i < query.size(); ++i) {
        const bool escape = i + 2 < query.size() &&
                            std::isxdigit(static_cast<unsigned char>(query[i + 1])) &&
                            std::isxdigit(static_cast<unsigned char>(query[i + 2]));
        out += query[i] == '%' && !escape ? std::string("%25") : std::string(1, query[i]);
    }
    return out;
}

// The account that runs the CGI program: www-data when the servers start as root (they refuse to
// or should not run it as root), else the current one.
std::pair<std::string, std::string> service_account() {
    if (geteuid() == 0)
        return {"www-data", "www-data"};
    const passwd* pw = getpwuid(geteuid());
    const group* gr = getgrgid(getegid());
    if (pw == nullptr || gr == nullptr)
        throw std::runtime_error("unknown current user");
    return {pw->pw_name, gr->gr_name};
}

// Waits until `ready` or the program of `process` exits, at most 30 s.
template <typename Ready>
void wait_until(BackgroundProcess& process, Ready ready) {
    for (int i = 0; i < 1500 && !ready() && process.running(); ++i)
        std::this_thread::sleep_for(20ms);
}

std::string fill_template(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        const std::string placeholder = "@" + key + "@";
        for (auto at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + value.size())) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

std::string logs_of(const std::string& dir) {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".log")
            continue;
        all += "--- " + entry.path().filename().string() + "\n" + read_file(entry.path().string());
    }
    return all;
}

// The recipes that keep their connections to the program between requests.
bool keeps_program_connections(const ServerKind& kind) {
    return kind.name == "nginx-fastcgi" || kind.name == "apache-fastcgi";
}

// nginx's upstream keepalive set to twice the program's workers, the sizing the recipe advises.
std::string sized_keepalive(const std::string& conf_text) {
    const int keepalive = 2 * std::stoi(kPersistentWorkers);
    return std::regex_replace(conf_text, std::regex(R"(keepalive [0-9]+;)"),
                              "keepalive " + std::to_string(keepalive) + ";");
}

// curl with HTTP keep-alive asks `url` `count` times through the server; the status and seconds of
// each answer.
std::vector<std::pair<int, double>> keep_alive_requests(const std::string& url, int count) {
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-s",
                                     "--http1.1",
                                     "--max-time",
                                     "60",
                                     "-w",
                                     "%{http_code} %{time_total}\n",
                                     "-u",
                                     web_user + ":" + web_password};
    for (int r = 0; r < count; ++r) {
        for (const std::string& word : {std::string("-o"), std::string("/dev/null"), url})
            argv.push_back(word);
    }
    std::vector<std::pair<int, double>> answers;
    std::istringstream lines(run_process(argv, {}).out);
    int status = 0;
    double seconds = 0;
    while (lines >> status >> seconds)
        answers.emplace_back(status, seconds);
    return answers;
}

// 8 clients with HTTP keep-alive send small listings through the server on `port`: more kept
// connections than the program has workers, and still no request waits a second.
void expect_no_request_waits_on_a_kept_connection(int port) {
    constexpr int kClients = 8, kEach = 25;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/listar?DESDE=0";
    std::vector<std::future<std::vector<std::pair<int, double>>>> clients;
    for (int c = 0; c < kClients; ++c)
        clients.push_back(std::async(std::launch::async, keep_alive_requests, url, kEach));
    int answered = 0;
    double longest = 0;
    for (auto& client : clients) {
        for (const auto& [status, seconds] : client.get()) {
            EXPECT_EQ(status, 200);
            longest = std::max(longest, seconds);
            ++answered;
        }
    }
    EXPECT_EQ(answered, kClients * kEach);
    EXPECT_LT(longest, 1.0) << "a request waited on a kept connection";
}

// 8 clients with HTTP keep-alive sending small listings through the server on `port` until
// `until`, 50 to a connection; each counts its answers 200 and the others.
std::vector<std::future<std::pair<int, int>>> keepalive_clients(
    int port, std::chrono::steady_clock::time_point until) {
    constexpr int kClients = 8;
    std::vector<std::future<std::pair<int, int>>> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::async(std::launch::async, [port, until] {
            int ok = 0, other = 0;
            const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/listar?DESDE=0";
            while (std::chrono::steady_clock::now() < until) {
                for (const auto& [status, seconds] : keep_alive_requests(url, 50))
                    (status == 200 ? ok : other) += 1;
            }
            return std::pair(ok, other);
        }));
    }
    return clients;
}

// The answers 200 and the others of all `clients`, once they are done.
std::pair<int, int> answers_of(std::vector<std::future<std::pair<int, int>>>& clients) {
    int ok = 0, other = 0;
    for (auto& client : clients) {
        const auto [good, bad] = client.get();
        ok += good;
        other += bad;
    }
    return {ok, other};
}

// 8 clients with HTTP keep-alive send small listings through the server on `port` for 10 s while
// the program's workers keep being replaced: MaxRequests=50, a reload every half second, and the
// pool shrunk from 4 workers to 2 and grown back. The pool holds the web server's connections, so
// no worker's end closes one with a request on it: every answer is a 200.
void expect_worker_churn_fails_nothing(int port, pid_t pool, const std::string& settings_file) {
    const std::string settings = read_file(settings_file);
    const auto with_workers = [&](int workers) {
        write_file(settings_file, settings + "\n[FastCGI]\nMaxRequests=50\nWorkers=" +
                                      std::to_string(workers) + "\n");
    };
    with_workers(4);
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto clients = keepalive_clients(port, until);
    for (int tick = 0; std::chrono::steady_clock::now() < until; ++tick) {
        // 4 workers, then 2 from the 6th reload, then 4 again from the 12th.
        if (tick == 6 || tick == 12)
            with_workers(tick == 6 ? 2 : 4);
        ::kill(pool, SIGHUP);
        std::this_thread::sleep_for(500ms);
    }
    const auto [ok, other] = answers_of(clients);
    write_file(settings_file, settings);
    ::kill(pool, SIGHUP);
    std::cout << "worker churn: " << ok << " answers 200, " << other << " others\n";
    EXPECT_GT(ok, 0);
    EXPECT_EQ(other, 0) << "answers other than 200 while workers were replaced";
}

// 8 clients with HTTP keep-alive send small listings through the server on `port` for 6 s; after
// 2 s the program file `program` is replaced by a new one (written beside it and renamed over it,
// as the package does) and the pool `pool` reloads: it re-executes itself from the new file and
// keeps the web server's connections, so every answer is a 200, and within 3 s no process of the
// pool runs the replaced file.
void expect_upgrade_fails_nothing(int port, pid_t pool, const std::string& program) {
    const auto until = std::chrono::steady_clock::now() + 6s;
    auto clients = keepalive_clients(port, until);
    std::this_thread::sleep_for(2s);
    replace_file(program, read_file(DOSSIERXML_CGI_PATH));
    ::kill(pool, SIGHUP);
    const double seconds = seconds_until_pool_runs(pool, program, 3s);
    const auto [ok, other] = answers_of(clients);
    std::cout << "upgrade under load: " << ok << " answers 200, " << other
              << " others; every process of the pool ran the new file " << seconds
              << " s after the reload\n";
    EXPECT_GT(ok, 0);
    EXPECT_EQ(other, 0) << "answers other than 200 while the program was upgraded";
    EXPECT_GE(seconds, 0) << "a process of the pool still ran the replaced file 3 s after it";
}

// The history and tax stub services accept and never answer; 2 clients ask documents that call
// them while 4 ask small listings, all on the server's kept connections, for 10 s. The documents
// hold at most their share of the pool, and no listing waits behind one of them: none takes a
// second.
void expect_no_listing_waits_behind_a_silent_service(int port, pid_t pool,
                                                     const std::string& settings_file) {
    const TcpRelay silent(0);
    const std::string settings = read_file(settings_file);
    const std::string silent_url = "https://127.0.0.1:" + std::to_string(silent.port());
    write_file(settings_file, settings + "\n[Services]\nHistoryUrl=" + silent_url +
                                  "\nTaxStubUrl=" + silent_url + "\nTimeout=6\n");
    ::kill(pool, SIGHUP);
    std::this_thread::sleep_for(1s);  // the new generation takes over
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const auto until = std::chrono::steady_clock::now() + 10s;
    const auto ask_until = [until](std::string url, int each) {
        std::vector<std::pair<int, double>> all;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& answer : keep_alive_requests(url, each))
                all.push_back(answer);
        }
        return all;
    };
    std::vector<std::future<std::vector<std::pair<int, double>>>> documents, listings;
    for (int c = 0; c < 2; ++c)
        documents.push_back(
            std::async(std::launch::async, ask_until, base + "/Datos?CODIGO=200", 2));
    for (int c = 0; c < 4; ++c)
        listings.push_back(std::async(std::launch::async, ask_until, base + "/listar?DESDE=0", 50));
    int answered = 0;
    double slowest = 0;
    for (auto& client : listings) {
        for (const auto& [status, seconds] : client.get()) {
            EXPECT_EQ(status, 200);
            slowest = std::max(slowest, seconds);
            ++answered;
        }
    }
    int document_answers = 0;
    for (auto& client : documents)
        document_answers += static_cast<int>(client.get().size());
    write_file(settings_file, settings);
    ::kill(pool, SIGHUP);
    std::cout << "silent service: " << answered << " listings, the slowest " << slowest << " s; "
              << document_answers << " documents\n";
    EXPECT_GT(answered, 0);
    EXPECT_GT(document_answers, 0);
    EXPECT_LT(slowest, 1.0) << "a listing waited behind a document";
}

// The number after `label` in ab's report; -1 when it is not there.
double ab_figure(const std::string& report, const std::string& label) {
    std::smatch m;
    if (std::regex_search(report, m, std::regex(label + R"(\s+([0-9.]+))")))
        return std::stod(m[1]);
    return -1;
}

// The lines of `text` that hold `part`.
int lines_with(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// nginx as Debian runs it on a host of 8 cores (8 worker processes, worker_connections 768 as
// the stock nginx.conf has), with the recipe's `keepalive` as it stands, in front of the same
// pool, filled from `values` on a port and in a folder of its own: 256 clients with HTTP
// keep-alive ask small listings for 10 s, so that every nginx worker keeps its own idle
// connections to the program besides those in use. The pool's default MaxConnections covers
// nginx's worker processes x keepalive with the requests in flight, so it never closes a kept
// connection to make room: no answer but 200, no 502 in nginx's access log, no "prematurely
// closed" line in its error log.
void expect_many_nginx_workers_fail_nothing(std::map<std::string, std::string> values,
                                            const Instance& instance) {
    const std::string run_dir = instance.run_dir + "/nginx-8-workers";
    run_shell("mkdir -p '" + run_dir + "' && chown '" + instance.user + ":" + instance.group +
              "' '" + run_dir + "'");
    const int port = free_tcp_port();
    values["RUN_DIR"] = run_dir;
    values["PORT"] = std::to_string(port);
    std::string conf =
        fill_template(read_file(source_dir() + "/docs/deploy/nginx-fastcgi.conf"), values);
    conf =
        std::regex_replace(conf, std::regex(R"(worker_processes [0-9]+;)"), "worker_processes 8;");
    conf = std::regex_replace(conf, std::regex(R"(worker_connections [0-9]+;)"),
                              "worker_connections 768;");
    std::smatch keepalive;
    ASSERT_TRUE(std::regex_search(conf, keepalive, std::regex(R"(keepalive ([0-9]+);)")));
    Instance eight = instance;
    eight.run_dir = run_dir;
    eight.conf = run_dir + "/nginx.conf";
    write_file(eight.conf, conf);
    const std::map<std::string, std::string> env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    const Launch launch = nginx_launch(eight);
    BackgroundProcess nginx(launch.argv, env, run_dir + "/nginx-console.log");
    for (int i = 0; i < 1500 && !tcp_port_open(port) && nginx.running(); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(tcp_port_open(port)) << logs_of(run_dir);

    const ProcessResult ab =
        run_process({"/usr/bin/ab", "-k", "-q", "-t", "10", "-n", "100000000", "-c", "256", "-A",
                     web_user + ":" + web_password,
                     "http://127.0.0.1:" + std::to_string(port) + "/listar?DESDE=0"},
                    {});
    EXPECT_TRUE(nginx.stop(launch.stop_signal, 30s)) << "nginx did not stop on its signal";
    const std::string errors = read_file(run_dir + "/error.log");
    const std::string access = read_file(run_dir + "/access.log");
    const double answered = ab_figure(ab.out, "Complete requests:");
    const double failed = ab_figure(ab.out, "Failed requests:");
    const double other = ab_figure(ab.out, "Non-2xx responses:");
    const int bad_gateway = lines_with(access, "\" 502 ");
    const int premature = lines_with(errors, "prematurely closed");
    std::cout << "nginx with 8 worker processes, keepalive " << keepalive[1] << ", 256 clients for "
              << "10 s: " << answered << " answered, " << failed << " failed, "
              << std::max(other, 0.0) << " not 2xx; " << bad_gateway << " answers 502, "
              << premature << " \"prematurely closed\" lines\n";
    ASSERT_EQ(ab.exit_code, 0) << ab.out << ab.err;
    EXPECT_GT(answered, 0) << ab.out;
    EXPECT_EQ(failed, 0) << ab.out;
    EXPECT_LT(other, 0) << "answers other than 2xx\n" << ab.out;
    EXPECT_EQ(bad_gateway, 0) << "502 answers";
    EXPECT_EQ(premature, 0) << errors.substr(0, 4000);
}

class WebServerTest : public ::testing::TestWithParam<ServerKind> {};

TEST_P(WebServerTest, RelaysTheProgramsAnswers) {
    const ServerKind& kind = GetParam();
    EngineWorld& world = engine_world("sqlite");
    // The server runs the program as another account, which must reach the data and settings.
    run_shell("chmod -R a+rX '" + world.work.path() + "'");

    TempDir temp;
    const auto [user, group] = service_account();
    const std::string cgi_dir = temp.path() + "/cgi-bin";
    Instance instance{temp.path() + "/run",
                      "",
                      user,
                      group,
                      cgi_dir + "/dossierxml.cgi",
                      world.settings_dir,
                      world.odbc_dirs.at(Sources::Normal),
                      temp.path() + "/run/dossierxml.sock",
                      free_tcp_port()};
    run_shell("mkdir -p '" + instance.run_dir + "' '" + cgi_dir + "' && cp '" +
              std::string(DOSSIERXML_CGI_PATH) + "' '" + cgi_dir + "/dossierxml.cgi'");
    const int port = free_tcp_port();
    const std::map<std::string, std::string> values = {
        {"ADDRESS", "127.0.0.1"},
        {"PORT", std::to_string(port)},
        {"RUN_DIR", instance.run_dir},
        {"MODULES_DIR", "/usr/lib/apache2/modules"},
        {"USER", user},
        {"GROUP", group},
        {"FCGIWRAP_SOCKET", instance.run_dir + "/" + fcgiwrap_socket_name},
        {"FCGI_SOCKET", instance.fcgi_socket},
        {"FCGI_PORT", std::to_string(instance.fcgi_port)},
        {"CGI_DIR", cgi_dir},
        {"WINDIR", world.settings_dir},
        {"HTPASSWD", instance.run_dir + "/htpasswd"},
        {"ODBCSYSINI", world.odbc_dirs.at(Sources::Normal)}};
    const std::string conf_text =
        fill_template(read_file(source_dir() + "/docs/deploy/" + kind.name + ".conf"), values);
    std::smatch left;
    ASSERT_FALSE(std::regex_search(conf_text, left, std::regex("@[A-Z_]+@")))
        << "placeholder the test does not fill: " << left.str();
    instance.conf = instance.run_dir + "/" + kind.name + ".conf";
    write_file(instance.conf, sized_keepalive(conf_text));
    run_shell("htpasswd -cbB '" + instance.run_dir + "/htpasswd' '" + web_user + "' '" +
              web_password + "' 2>/dev/null");
    // Logs, sockets and temporary files are written after the servers drop root.
    run_shell("chmod 755 '" + temp.path() + "' && chown -R '" + user + ":" + group + "' '" +
              instance.run_dir + "' '" + cgi_dir + "'");

    const std::map<std::string, std::string> env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    const ProcessResult check = run_process(kind.check(instance), env);
    ASSERT_EQ(check.exit_code, 0) << check.out << check.err;

    std::vector<std::pair<BackgroundProcess, int>> running;
    for (const Launch& launch : kind.launches(instance)) {
        running.emplace_back(
            BackgroundProcess(launch.argv, env,
                              instance.run_dir + "/" + launch.label + "-console.log"),
            launch.stop_signal);
        if (!launch.ready_socket.empty())
            wait_until(running.back().first,
                       [&] { return std::filesystem::exists(launch.ready_socket); });
        if (launch.ready_port != 0)
            wait_until(running.back().first, [&] { return tcp_port_open(launch.ready_port); });
    }
    bool up = false;
    for (int i = 0; i < 1500 && !up; ++i) {
        up = tcp_port_open(port);
        if (!up)
            std::this_thread::sleep_for(20ms);
        for (auto& [process, signal] : running) {
            ASSERT_TRUE(process.running()) << "exited early\n" << logs_of(instance.run_dir);
        }
    }
    ASSERT_TRUE(up) << "port " << port << " never opened\n" << logs_of(instance.run_dir);

    for (const Request& request : requests) {
        SCOPED_TRACE(request.path + "?" + request.query);
        const std::string seen_query =
            kind.repairs_bad_escapes ? repair_escapes(request.query) : request.query;
        const ProcessResult reference = run_cgi(world, request.path, seen_query);
        ASSERT_EQ(reference.exit_code, 0) << reference.err;
        const Answer expected = split_answer(reference.out, false);
        const ProcessResult curl = run_process(
            {"/usr/bin/curl", "-s", "-i", "--http1.1", "--max-time", "60", "-u",
             web_user + ":" + web_password,
             "http://127.0.0.1:" + std::to_string(port) + request.path + "?" + request.query},
            {});
        ASSERT_EQ(curl.exit_code, 0) << curl.err;
        const Answer got = split_answer(curl.out, true);

        EXPECT_EQ(got.first_line, "HTTP/1.1 " + expected.value("Status").value_or("?"));
        EXPECT_EQ(got.values("Content-Type"), expected.values("Content-Type"));
        if (kind.keeps_content_length) {
            EXPECT_EQ(got.values("Content-Length"), expected.values("Content-Length"));
            EXPECT_TRUE(got.values("Transfer-Encoding").empty());
        } else {
            // Whether the length survives depends on how the body reaches the server in time:
            // either the program's own length, or none and a chunked body.
            const bool same_length =
                got.values("Content-Length") == expected.values("Content-Length") &&
                got.values("Transfer-Encoding").empty();
            const bool rechunked =
                got.values("Content-Length").empty() &&
                got.values("Transfer-Encoding") == std::vector<std::string>{"chunked"};
            EXPECT_TRUE(same_length || rechunked);
        }
        EXPECT_EQ(got.values("Content"), kind.keeps_empty_content_header
                                             ? std::vector<std::string>{""}
                                             : std::vector<std::string>{});
        EXPECT_EQ(got.body, expected.body);
    }

    // Without the account's password nothing of a dossier comes back.
    for (const std::vector<std::string>& credentials :
         {std::vector<std::string>{}, std::vector<std::string>{"-u", web_user + ":wrong"},
          std::vector<std::string>{"-u", "nobody:" + web_password}}) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-s",         "-i",
                                         "--http1.1",     "--max-time", "60"};
        argv.insert(argv.end(), credentials.begin(), credentials.end());
        argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/Datos?CODIGO=100");
        const ProcessResult curl = run_process(argv, {});
        ASSERT_EQ(curl.exit_code, 0) << curl.err;
        const Answer got = split_answer(curl.out, true);
        SCOPED_TRACE(credentials.empty() ? "no credentials" : credentials.back());
        EXPECT_EQ(got.first_line.substr(0, 13), "HTTP/1.1 401 ") << curl.out;
        EXPECT_EQ(got.body.find("<Root>"), std::string::npos);
        EXPECT_EQ(got.body.find("<Codigo>"), std::string::npos);
    }

    if (keeps_program_connections(kind)) {
        expect_no_request_waits_on_a_kept_connection(port);
        // The program is the first process launched (spawn-fcgi -n runs it in its own place).
        expect_worker_churn_fails_nothing(port, running.front().first.pid(),
                                          world.settings_dir + "/dossierxml.ini");
        expect_no_listing_waits_behind_a_silent_service(port, running.front().first.pid(),
                                                        world.settings_dir + "/dossierxml.ini");
        expect_upgrade_fails_nothing(port, running.front().first.pid(), instance.program);
    }
    if (kind.name == "nginx-fastcgi")
        expect_many_nginx_workers_fail_nothing(values, instance);

    for (auto it = running.rbegin(); it != running.rend(); ++it) {
        auto& [process, signal] = *it;
        EXPECT_TRUE(process.stop(signal, 30s)) << "did not stop on its signal";
        EXPECT_TRUE(process.live_group_members().empty());
    }
    if (HasFailure())
        ADD_FAILURE() << logs_of(instance.run_dir);
}

INSTANTIATE_TEST_SUITE_P(Servers, WebServerTest, ::testing::ValuesIn(server_kinds),
                         [](const ::testing::TestParamInfo<ServerKind>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace dossierxml::testing
