// The harness of the pool's end-to-end tests: a pool of the real program on SQLite with
// stand-ins for both outside services, clients that keep asking, and the supervisor's workers
// as /proc shows them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/fastcgi_client.hpp"
#include "tests/support/standin_answers.hpp"
#include "tests/support/standin_server.hpp"
#include "tests/support/test_certs.hpp"

namespace dossierxml::testing {

using test_support::StandinAnswer;
using test_support::StandinServer;
using test_support::test_certs;
using Clock = std::chrono::steady_clock;

inline const StandinAnswer kClearedHistory = cleared_history();
inline const StandinAnswer kOneTaxStubs = one_tax_stub();

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::size_t resident_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
    std::size_t total = 0, resident = 0;
    in >> total >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) >> 20;
}

// `threads` clients asking `params` again and again until `enough` says so; counts the answers
// that are not `expected`, and keeps the longest any request took from its send to its answer.
struct Load {
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::atomic<bool> stop{false};
    std::atomic<long long> slowest_ms{0};
    std::string first_wrong;
    std::mutex mutex;
    std::vector<std::thread> clients;

    void start(FastcgiProcess& server, int threads, std::map<std::string, std::string> params,
               std::string expected) {
        for (int i = 0; i < threads; ++i) {
            clients.emplace_back([this, &server, params, expected] {
                while (!stop) {
                    ProcessResult result;
                    const auto sent = Clock::now();
                    try {
                        result = server.request(params, std::chrono::seconds(30));
                    } catch (const std::exception& e) {
                        result.out = e.what();
                    }
                    note_latency(sent);
                    if (result.out != expected)
                        note_wrong(result.out);
                    ++answered;
                }
            });
        }
    }
    // As start, each client keeping one connection to the listener on `socket` for all its
    // requests, as a web server that keeps its connections does: a connection that closes or
    // fails counts as a wrong answer and ends that client.
    void start_kept(const std::string& socket, int threads,
                    std::map<std::string, std::string> params, std::string expected) {
        for (int i = 0; i < threads; ++i) {
            clients.emplace_back([this, socket, params, expected] {
                try {
                    KeptFastcgiConnection connection(socket);
                    while (!stop) {
                        const auto sent = Clock::now();
                        const ProcessResult result =
                            connection.request(params, std::chrono::seconds(30));
                        note_latency(sent);
                        ++answered;
                        if (result.out != expected) {
                            note_wrong(result.out.empty() ? "connection closed" : result.out);
                            return;
                        }
                    }
                } catch (const std::exception& e) {
                    note_wrong(e.what());
                }
            });
        }
    }
    void note_latency(Clock::time_point sent) {
        const long long took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
        long long seen = slowest_ms;
        while (took > seen && !slowest_ms.compare_exchange_weak(seen, took)) {
        }
    }
    void note_wrong(const std::string& what) {
        const std::lock_guard lock(mutex);
        if (++wrong == 1)
            first_wrong = what;
    }
    void wait_for(int count, std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto give_up = Clock::now() + limit;
        while (answered < count && Clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void finish() {
        stop = true;
        for (std::thread& client : clients)
            client.join();
        clients.clear();
    }
    ~Load() { finish(); }
};

class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DOSSIERXML_POOL_SUITE") == nullptr)
            GTEST_SKIP() << "runs in the pool suite";
        history_.set_answer(kHistoryPath, kClearedHistory);
        stubs_.set_answer(kStubsPath, kOneTaxStubs);
        other_stubs_.set_answer(kStubsPath, kOneTaxStubs);
        write_settings(stubs_.base_url(), "");
    }

    EngineWorld& world() { return engine_world("sqlite"); }

    std::string ini_path() const { return settings_.path() + "/dossierxml.ini"; }

    void write_settings(const std::string& stub_url, const std::string& pool_lines) {
        write_file(ini_path(), read_file(world().settings_dir + "/dossierxml.ini") +
                                   "\n[Services]\nHistoryUrl=" + history_.base_url() +
                                   "\nTaxStubUrl=" + stub_url + "\nCAFile=" + test_certs().ca_cert +
                                   // Every worker may wait on the quick stand-ins at once: the
                                   // wait limit has a test of its own.
                                   "\nMaxWaiting=128\n[FastCGI]\n" + pool_lines);
    }

    std::map<std::string, std::string> environment() {
        return {{"ODBCSYSINI", world().odbc_dirs.at(Sources::Normal)},
                {"WINDIR", settings_.path()}};
    }

    std::unique_ptr<FastcgiProcess> start_pool(const std::string& pool_lines, int workers) {
        write_settings(stubs_.base_url(), pool_lines);
        return std::make_unique<FastcgiProcess>(
            DOSSIERXML_CGI_PATH, environment(),
            std::vector<std::string>{"--workers", std::to_string(workers)});
    }

    // The same request as a CGI run with the same settings: the answer to match.
    std::string cgi(const std::string& path, const std::string& query) {
        auto env = environment();
        env.merge(request_params(path, query));
        return run_process({DOSSIERXML_CGI_PATH}, env).out;
    }

    // Waits until the supervisor `pid` has `count` workers, none of them in `gone`; false when
    // that takes longer than `limit`.
    static bool wait_for_workers(pid_t pid, std::size_t count, const std::set<pid_t>& gone,
                                 std::chrono::milliseconds limit) {
        const auto give_up = Clock::now() + limit;
        for (;;) {
            const std::set<pid_t> now = children_of(pid);
            bool fresh = now.size() == count;
            for (const pid_t old : gone)
                fresh = fresh && now.count(old) == 0;
            if (fresh)
                return true;
            if (Clock::now() >= give_up)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Waits until a request reached the history stand-in beyond the `before` it had.
    void wait_for_history_call(std::size_t before) {
        const auto give_up = Clock::now() + std::chrono::seconds(20);
        while (history_.requests().size() == before && Clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(history_.requests().size(), before) << "the request never called out";
    }

    StandinServer history_{test_certs().server_cert, test_certs().server_key};
    StandinServer stubs_;
    StandinServer other_stubs_;
    TempDir settings_;
};

}  // namespace dossierxml::testing
