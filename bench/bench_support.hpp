// Pieces shared by the persistent-mode benchmarks (persistent_bench, pool_bench): a plain HTTP
// client for lighttpd, CPU time of processes, and the statement floor (the statements the SQLite
// driver traced for one request, run again on open connections in the benchmark's own process).
// Header only: each benchmark is one program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/engines.hpp"
#include "tests/support/process.hpp"

namespace dossierxml::bench {

// Waits up to ten seconds for something to listen on 127.0.0.1:`port`; returns either way.
// The demo's SQLite databases in `dir` (dua.db, aduana.db) from the reference schema and the demo
// data, and two sets of data sources on them: in `dir` plainly, and in `dir`/traced with the
// SQLite driver's trace of every statement (for the statement floor). Throws std::runtime_error
// when a step fails.
inline void make_demo_databases(const std::string& dir) {
    const std::string root = testing::source_dir();
    testing::run_shell("cd '" + dir + "' && sqlite3 -bail dua.db < " + root +
                       "/schema/sqlite/dua.sql && sqlite3 -bail dua.db < " + root +
                       "/demo/demo_dua.sql && sqlite3 -bail aduana.db < " + root +
                       "/schema/sqlite/aduana.sql && sqlite3 -bail aduana.db < " + root +
                       "/demo/demo_aduana.sql && mkdir -p traced");
    const auto dsn = [&](const std::string& db, const std::string& trace) {
        return "Driver=SQLite3\nDatabase=" + dir + "/" + db + ".db\nNoCreat=1\n" +
               (trace.empty() ? "" : "Tracefile=" + trace + "\n");
    };
    testing::write_data_sources(dir, {{"DUA", dsn("dua", "")}, {"ADUANA", dsn("aduana", "")}});
    testing::write_data_sources(dir + "/traced",
                                {{"DUA", dsn("dua", dir + "/traced/dua.log")},
                                 {"ADUANA", dsn("aduana", dir + "/traced/aduana.log")}});
}

inline void wait_for_port(int port) {
    for (int i = 0; i < 500 && !dossierxml::testing::tcp_port_open(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The body of an HTTP or CGI answer: what follows the first blank line (all of it when none).
inline std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? answer : answer.substr(end + 4);
}

// One HTTP/1.0 GET to 127.0.0.1:`port`; the whole answer, empty when the connection failed.
inline std::string http_get(int port, const std::string& target) {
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

// User + system CPU seconds of process `pid` so far (0 when it is gone).
inline double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.rfind(')') == std::string::npos)
        return 0;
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

// The processes a pool's supervisor started that are still running: its workers.
using dossierxml::testing::children_of;

// CPU seconds so far of the supervisor `pid` and its workers (not of workers already gone).
inline double pool_cpu_seconds(pid_t pid) {
    double total = process_cpu_seconds(pid);
    for (const pid_t child : children_of(pid))
        total += process_cpu_seconds(child);
    return total;
}

// User + system CPU seconds of this process so far.
inline double self_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The statements the driver ran, as its trace file `log` gives them (bound values written in);
// empty when the file is missing or traced nothing.
inline std::vector<std::string> traced_statements(const std::string& log) {
    std::vector<std::string> statements;
    std::istringstream in(dossierxml::testing::read_file(log));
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

// Open connections to the data sources DUA and ADUANA of `odbc_dir` running fixed statements,
// reading every column as text. Throws std::runtime_error when one cannot be connected.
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
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;

    // Runs `sql` on data source `dsn` ("DUA" or "ADUANA") and reads every row.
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

}  // namespace dossierxml::bench
