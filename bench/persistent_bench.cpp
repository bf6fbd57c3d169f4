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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

#include "tests/support/background_process.hpp"
#include "tests/support/engines.hpp"
#include "tests/support/fastcgi_client.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace dossierxml::testing;
using Clock = std::chrono::steady_clock;

struct Case {
    std::string label, path, query;
};
const Case kCases[] = {
    {"small listing", "/listar", "DESDE=0&ID=C002"},
    {"document, no outside calls", "/Datos", "CODIGO=1002"},
    {"document calling the stand-ins", "/Datos", "CODIGO=1001"},
};



void wait_for_port(int port) {
    for (int i = 0; i < 500 && !tcp_port_open(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The demo: databases, stand-in services, settings, data sources (one set traced by the driver).
struct Demo {
    TempDir dir;
    std::string d = dir.path();
    std::unique_ptr<BackgroundProcess> standins;
    std::map<std::string, std::string> env;

    Demo() {
        const std::string root = source_dir();
        run_shell("cd '" + d + "' && sqlite3 -bail dua.db < " + root + "/schema/sqlite/dua.sql && " +
                  "sqlite3 -bail dua.db < " + root + "/demo/demo_dua.sql && " +
                  "sqlite3 -bail aduana.db < " + root + "/schema/sqlite/aduana.sql && " +
                  "sqlite3 -bail aduana.db < " + root + "/demo/demo_aduana.sql && " +
                  "bash " + root + "/scripts/make_test_ca.sh tls >/dev/null && mkdir -p traced htdocs");
        const auto dsn = [&](const std::string& db, const std::string& trace) {
            return "Driver=SQLite3\nDatabase=" + d + "/" + db + ".db\nNoCreat=1\n" +
                   (trace.empty() ? "" : "Tracefile=" + trace + "\n");
        };
        write_data_sources(d, {{"DUA", dsn("dua", "")}, {"ADUANA", dsn("aduana", "")}});
        write_data_sources(d + "/traced", {{"DUA", dsn("dua", d + "/traced/dua.log")},
                                           {"ADUANA", dsn("aduana", d + "/traced/aduana.log")}});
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

std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? answer : answer.substr(end + 4);
}

// ---- 1. Throughput through lighttpd ----------------------------------------------------------

struct Load {
    double per_second = 0;
    int failed = 0;
    int differing = 0;
};

// One HTTP/1.0 GET; the whole answer, empty when the connection failed.
std::string http_get(int port, const std::string& target) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char chunk[16384];
            for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
                answer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return answer;
}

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
              demo.d + "|g' '" + source_dir() + "/demo/" + tmpl + "' > '" + run_dir +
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

double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double self_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The statements the driver ran, as its trace gives them (bound values written in).
std::vector<std::string> traced_statements(const std::string& log) {
    std::vector<std::string> statements;
    std::istringstream in(read_file(log));
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.rfind("-- took", 0) == 0) {
            if (!current.empty() && current.rfind("PRAGMA", 0) != 0)
                statements.push_back(current.substr(0, current.size() - 2));  // ";\n"
            current.clear();
        } else if (line.rfind("--", 0) == 0) {
            current.clear();
        } else {
            current += line + "\n";
        }
    }
    return statements;
}

// Open connections running fixed statements, reading every column as text.
class Floor {
  public:
    explicit Floor(const std::string& odbc_dir) {
        setenv("ODBCSYSINI", odbc_dir.c_str(), 1);
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        for (const char* dsn : {"DUA", "ADUANA"}) {
            SQLHDBC dbc = SQL_NULL_HDBC;
            SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc);
            if (!SQL_SUCCEEDED(SQLConnectA(dbc, (SQLCHAR*)dsn, SQL_NTS, nullptr, 0, nullptr, 0)))
                throw std::runtime_error(std::string("floor cannot connect ") + dsn);
            SQLHSTMT stmt = SQL_NULL_HSTMT;
            SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
            dbcs_[dsn] = dbc;
            stmts_[dsn] = stmt;
        }
    }
    ~Floor() {
        for (auto& [dsn, stmt] : stmts_)
            SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        for (auto& [dsn, dbc] : dbcs_) {
            SQLDisconnect(dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        }
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
    }
    void run(const std::string& dsn, const std::string& sql) {
        SQLHSTMT stmt = stmts_.at(dsn);
        SQLExecDirectA(stmt, (SQLCHAR*)sql.c_str(), SQL_NTS);
        SQLSMALLINT columns = 0;
        SQLNumResultCols(stmt, &columns);
        SQLWCHAR buffer[1024];
        SQLLEN indicator = 0;
        while (SQL_SUCCEEDED(SQLFetch(stmt))) {
            for (SQLUSMALLINT i = 1; i <= columns; ++i)
                SQLGetData(stmt, i, SQL_C_WCHAR, buffer, sizeof buffer, &indicator);
        }
        SQLFreeStmt(stmt, SQL_CLOSE);
    }

  private:
    SQLHENV env_ = SQL_NULL_HENV;
    std::map<std::string, SQLHDBC> dbcs_;
    std::map<std::string, SQLHSTMT> stmts_;
};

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
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int concurrency = argc > 2 ? std::atoi(argv[2]) : 8;
    Demo demo;
    throughput(demo, count, concurrency);
    cpu_against_floor(demo, count);
    memory(demo);
    return 0;
}
