// [FastCGI] ReadyPath for a load balancer: HAProxy (speaking FastCGI to two pools, its health
// check the ready path) keeps every answer normal when one pool's database goes away, and that
// pool's ready path says why; the ready path answers at once while every worker waits on a slow
// outside service. Runs in the pool suite (DOSSIERXML_POOL_SUITE set), on SQLite.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/pool_fixture.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/fastcgi_client.hpp"

namespace dossierxml::testing {
namespace {

using namespace std::chrono_literals;

// The body of a CGI answer (what follows its head).
std::string body_of(const std::string& answer) {
    const std::size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Asks the ready path of the pool on `socket` until its answer starts with `status_line` or
// `limit` passes; the last answer.
std::string ready_answer_once(FastcgiProcess& pool, const std::string& status_line,
                              std::chrono::milliseconds limit) {
    const auto give_up = Clock::now() + limit;
    for (;;) {
        const std::string answer = pool.request(request_params("/ready", "")).out;
        if (answer.rfind(status_line, 0) == 0 || Clock::now() >= give_up)
            return answer;
        std::this_thread::sleep_for(50ms);
    }
}

class PoolReadinessTest : public PoolTest {
  protected:
    // A copy of the data sources' folder whose SQLite databases are copies of their own, in
    // `folder`: a node whose databases can go away alone.
    std::string own_data_sources(const TempDir& folder) {
        const std::string from = world().odbc_dirs.at(Sources::Normal);
        for (const auto& entry : std::filesystem::directory_iterator(from))
            std::filesystem::copy(entry.path(),
                                  folder.path() + "/" + entry.path().filename().string());
        const std::string odbc_ini = folder.path() + "/odbc.ini";
        std::string text = read_file(odbc_ini);
        const std::regex database(R"((Database\s*=\s*)(\S+))");
        std::string rewritten;
        auto last = text.cbegin();
        int copies = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), database), end; it != end; ++it) {
            const std::string copy = folder.path() + "/db" + std::to_string(copies++) + ".sqlite";
            std::filesystem::copy_file((*it)[2].str(), copy);
            rewritten.append(last, (*it)[0].first).append((*it)[1].str() + copy);
            last = (*it)[0].second;
        }
        rewritten.append(last, text.cend());
        write_file(odbc_ini, rewritten);
        EXPECT_GE(copies, 2) << text;
        return folder.path();
    }
};

// The number after "requests served: " on the status page of `pool`; -1 when missing.
long served(FastcgiProcess& pool) {
    const std::string status = pool.request(request_params("/status", "")).out;
    const std::size_t at = status.find("requests served: ");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 17, nullptr, 10);
}

// HAProxy in front of two pools over FastCGI, checking each on its ready path every 200 ms. One
// pool's databases go away (their files replaced by folders: a new connection fails, as
// every new worker of MaxRequests=1 opens one): its ready path says why, HAProxy takes it out,
// and every answer through the balancer is the normal one.
TEST_F(PoolReadinessTest, ABalancerOnTheReadyPathKeepsEveryAnswerNormalWhenOneNodesDatabaseStops) {
    const std::string listing = body_of(cgi("/listar", ""));
    write_settings(stubs_.base_url(), "ReadyPath=/ready\nStatusPath=/status\nMaxRequests=1\n");
    FastcgiProcess a(DOSSIERXML_CGI_PATH, environment(), {"--workers", "2"});
    TempDir b_sources;
    auto b_env = environment();
    b_env["ODBCSYSINI"] = own_data_sources(b_sources);
    FastcgiProcess b(DOSSIERXML_CGI_PATH, b_env, {"--workers", "2"});
    for (FastcgiProcess* node : {&a, &b})
        ASSERT_EQ(ready_answer_once(*node, "Status: 200", 3s),
                  "Status: 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nready\n");

    TempDir balancer;
    const int port = free_tcp_port();
    write_file(balancer.path() + "/haproxy.cfg",
               "global\n  maxconn 256\n"
               "defaults\n  mode http\n  timeout connect 2s\n  timeout client 30s\n"
               "  timeout server 30s\n"
               "fcgi-app dossierxml\n  docroot /\n  path-info ^()(/.*)$\n"
               "frontend web\n  bind 127.0.0.1:" +
                   std::to_string(port) +
                   "\n  default_backend nodes\n"
                   "backend nodes\n  use-fcgi-app dossierxml\n  balance roundrobin\n"
                   "  option httpchk GET /ready\n  http-check expect status 200\n"
                   "  default-server proto fcgi check inter 200ms fall 2 rise 2\n"
                   "  server a " +
                   a.socket_path() + "\n  server b " + b.socket_path() + "\n");
    BackgroundProcess haproxy({"/usr/sbin/haproxy", "-db", "-f", balancer.path() + "/haproxy.cfg"},
                              {}, balancer.path() + "/haproxy.log");
    httplib::Client web("127.0.0.1", port);
    web.set_read_timeout(30, 0);
    const auto through_balancer = [&](int requests) {
        int normal = 0;
        std::string first_other;
        for (int i = 0; i < requests; ++i) {
            const auto answer = web.Get("/listar");
            if (answer && answer->status == 200 && answer->body == listing)
                ++normal;
            else if (first_other.empty())
                first_other = answer ? std::to_string(answer->status) + " " + answer->body
                                     : std::string("no answer");
        }
        return std::make_pair(normal, first_other);
    };
    // Both nodes up: the balancer waits for their checks, then serves from both.
    std::this_thread::sleep_for(1s);
    const auto [both_up, other_up] = through_balancer(20);
    EXPECT_EQ(both_up, 20) << other_up << "\n" << read_file(balancer.path() + "/haproxy.log");
    const long a_served = served(a), b_served = served(b);
    EXPECT_GE(a_served, 5);
    EXPECT_GE(b_served, 5);

    // b's databases go away.
    for (const char* name : {"/db0.sqlite", "/db1.sqlite"}) {
        std::filesystem::remove(b_sources.path() + name);
        std::filesystem::create_directory(b_sources.path() + name);
    }
    const std::string unready = ready_answer_once(b, "Status: 503", 3s);
    EXPECT_EQ(unready.rfind("Status: 503 Service Unavailable\r\nContent-Type: text/plain\r\n", 0),
              0u)
        << unready;
    EXPECT_NE(body_of(unready).find("unready: data source "), std::string::npos) << unready;
    // Asked directly, b answers the failure its database leaves it.
    const std::string b_listing = b.request(request_params("/listar", "")).out;
    EXPECT_NE(body_of(b_listing), listing) << b_listing;
    std::this_thread::sleep_for(1s);  // two failed checks take b out
    const auto [one_down, other_down] = through_balancer(40);
    EXPECT_EQ(one_down, 40) << other_down << "\n" << read_file(balancer.path() + "/haproxy.log");
    EXPECT_EQ(ready_answer_once(a, "Status: 200", 1s).rfind("Status: 200 OK\r\n", 0), 0u);
    std::cout << "HAProxy on the ready paths of two pools: " << both_up
              << "/20 normal answers with both up (" << a_served << " from a, " << b_served
              << " from b); node b's databases gone, its ready path: " << body_of(unready)
              << "then " << one_down << "/40 normal answers\n";
}

// Both workers of a pool of 2 wait on a slow history service: the ready path is answered at once
// all the same (by the supervisor, from the last check), never queued behind them.
TEST_F(PoolReadinessTest, TheReadyPathAnswersAtOnceWhileEveryWorkerWaitsOnASlowService) {
    StandinAnswer slow = kClearedHistory;
    slow.delay = 4s;
    history_.set_answer(kHistoryPath, slow);
    write_settings(stubs_.base_url(), "ReadyPath=/ready\n");
    FastcgiProcess pool(DOSSIERXML_CGI_PATH, environment(), {"--workers", "2"});
    ASSERT_EQ(ready_answer_once(pool, "Status: 200", 3s).rfind("Status: 200 OK\r\n", 0), 0u);
    {
        // On a connection a worker keeps, the worker answers the ready path itself, the same.
        KeptFastcgiConnection kept(pool.socket_path());
        EXPECT_EQ(kept.request(request_params("/listar", "")).out.rfind("Status: 200 OK\r\n", 0),
                  0u);
        EXPECT_EQ(body_of(kept.request(request_params("/ready", "")).out), "ready\n");
    }
    const std::size_t calls = history_.requests().size();
    std::vector<std::future<ProcessResult>> documents;
    for (int i = 0; i < 2; ++i)
        documents.push_back(std::async(std::launch::async, [&] {
            return pool.request(request_params("/Datos", "CODIGO=200"), 30s);
        }));
    const auto give_up = Clock::now() + 10s;
    while (history_.requests().size() < calls + 2 && Clock::now() < give_up)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(history_.requests().size(), calls + 2) << "both workers wait on the service";
    const auto asked = Clock::now();
    const std::string ready = pool.request(request_params("/ready", ""), 5s).out;
    const double seconds = seconds_since(asked);
    EXPECT_EQ(body_of(ready), "ready\n") << ready;
    EXPECT_LT(seconds, 0.5);
    for (auto& document : documents)
        EXPECT_EQ(document.get().out.rfind("Status: 200 OK\r\n", 0), 0u);
    std::cout << "every worker waiting on a 4 s service: the ready path answered 200 in " << seconds
              << " s\n";
}

}  // namespace
}  // namespace dossierxml::testing
