// A slow outside service holds only its share of the pool, and a healthy one is never refused.
// Calls count against [Services] MaxWaiting (half the pool by default) only once their service is
// seen slow: a call still unanswered after SlowAfterMs (1 s by default) marks it so. Documents
// calling a healthy service therefore get their calls at any load the pool takes; against a silent
// or late one, at most MaxWaiting workers wait, the documents beyond them answer its failure (the
// history's connection-failure page) within about a second, the refusals are counted in the
// status, and listings on the same pool keep their latency.
// Runs in the pool suite (DOSSIERXML_POOL_SUITE set, alone), on SQLite.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/fastcgi_client.hpp"
#include "tests/support/standin_answers.hpp"
#include "tests/support/standin_server.hpp"
#include "tests/support/tcp_relay.hpp"
#include "tests/support/test_certs.hpp"

namespace dossierxml::testing {
namespace {

using Clock = std::chrono::steady_clock;
using test_support::test_certs;

constexpr int kListingClients = 4;
constexpr int kTimeout = 10;  // [Services] Timeout: how long a document waits on a silent service
// The document that calls both services.
const char* const kDocumentQuery = "CODIGO=200";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool is_ok(const std::string& answer) {
    return answer.rfind("Status: 200 ", 0) == 0;
}

// The value after `label` on its line of the status text; -1 when the line is missing.
long status_number(const std::string& status, const std::string& label) {
    const std::size_t at = status.find(label);
    if (at == std::string::npos)
        return -1;
    return std::strtol(status.c_str() + at + label.size(), nullptr, 10);
}

class PoolOutsideWaitsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DOSSIERXML_POOL_SUITE") == nullptr)
            GTEST_SKIP() << "runs in the pool suite";
        stubs_.set_answer(kStubsPath, with_delay(one_tax_stub(), 50));
    }

    static test_support::StandinAnswer with_delay(test_support::StandinAnswer answer, int ms) {
        answer.delay = std::chrono::milliseconds(ms);
        return answer;
    }

    // A pool of `workers`, its history service the stand-in answering after `history_delay_ms`,
    // or the silent listener when that is negative. `extra` goes at the end of [Services].
    FastcgiProcess& start_pool(int workers, int history_delay_ms, const std::string& extra = "") {
        EngineWorld& world = engine_world("sqlite");
        const std::string history = history_delay_ms < 0
                                        ? "https://127.0.0.1:" + std::to_string(silent_.port())
                                        : history_.base_url();
        if (history_delay_ms >= 0)
            history_.set_answer(kHistoryPath, with_delay(cleared_history(), history_delay_ms));
        write_file(settings_.path() + "/dossierxml.ini",
                   read_file(world.settings_dir + "/dossierxml.ini") +
                       "\n[Services]\nHistoryUrl=" + history + "\nTaxStubUrl=" + stubs_.base_url() +
                       "\nCAFile=" + test_certs().ca_cert +
                       "\nTimeout=" + std::to_string(kTimeout) + "\n" + extra +
                       "\n[FastCGI]\nStatusPath=/status\n");
        environment_ = {{"ODBCSYSINI", world.odbc_dirs.at(Sources::Normal)},
                        {"WINDIR", settings_.path()}};
        pool_ = std::make_unique<FastcgiProcess>(
            DOSSIERXML_CGI_PATH, environment_,
            std::vector<std::string>{"--workers", std::to_string(workers)});
        return *pool_;
    }

    // What the pool logged (its slow requests with their stages) tells where a failing run's
    // time went.
    void TearDown() override {
        if (HasFailure() && pool_ != nullptr)
            std::cout << "the pool's log:\n" << pool_->log();
    }

    TcpRelay silent_{0};
    test_support::StandinServer history_{test_certs().server_cert, test_certs().server_key};
    test_support::StandinServer stubs_;
    TempDir settings_;
    std::map<std::string, std::string> environment_;
    std::unique_ptr<FastcgiProcess> pool_;
};

// One request as a load run saw it.
struct Timed {
    double asked_at = 0;  // seconds from the run's start
    double seconds = 0;
    std::string answer;
};

// `document_clients` clients fetching the document in a loop, and `listing_clients` fetching
// the listing, until `until` seconds have passed (a request begun then still completes).
struct LoadRun {
    std::vector<Timed> documents;
    std::vector<Timed> listings;
};

LoadRun run_load(FastcgiProcess& pool, int document_clients, int listing_clients, double until) {
    LoadRun run;
    std::mutex mutex;
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    const auto client = [&](const char* path, const char* query, std::vector<Timed>& into) {
        while (seconds_since(started) < until) {
            Timed one;
            one.asked_at = seconds_since(started);
            const auto asked = Clock::now();
            one.answer =
                pool.request(request_params(path, query), std::chrono::seconds(kTimeout + 20)).out;
            one.seconds = seconds_since(asked);
            const std::lock_guard lock(mutex);
            into.push_back(std::move(one));
        }
    };
    for (int i = 0; i < document_clients; ++i)
        threads.emplace_back(client, "/Datos", kDocumentQuery, std::ref(run.documents));
    for (int i = 0; i < listing_clients; ++i)
        threads.emplace_back(client, "/listar", "", std::ref(run.listings));
    for (std::thread& t : threads)
        t.join();
    return run;
}

// The 99th percentile, in milliseconds, of the requests asked `after` seconds into the run.
double p99_ms_after(const std::vector<Timed>& requests, double after) {
    std::vector<double> ms;
    for (const Timed& one : requests)
        if (one.asked_at >= after)
            ms.push_back(one.seconds * 1000);
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 1e9 : ms[ms.size() * 99 / 100];
}

// Healthy services (both answering in 50 ms) with the default MaxWaiting (half of 4 workers):
// as many documents at once as the pool has workers, and twice that, all answered in full.
TEST_F(PoolOutsideWaitsTest, HealthyServicesAreNeverRefused) {
    constexpr int kWorkers = 4;
    FastcgiProcess& pool = start_pool(kWorkers, 50);
    const std::string expected = pool.request(request_params("/Datos", kDocumentQuery)).out;
    ASSERT_TRUE(is_ok(expected)) << expected;
    ASSERT_NE(expected.find("<Canal>VERDE</Canal>"), std::string::npos) << expected;

    for (const int clients : {kWorkers, 2 * kWorkers}) {
        const LoadRun run = run_load(pool, clients, 0, 5.0);
        ASSERT_GT(run.documents.size(), static_cast<std::size_t>(clients)) << clients;
        const auto wrong = std::count_if(run.documents.begin(), run.documents.end(),
                                         [&](const Timed& t) { return t.answer != expected; });
        EXPECT_EQ(wrong, 0) << clients << " clients, " << run.documents.size() << " documents";
    }
    const std::string status = pool.request(request_params("/status", "")).out;
    EXPECT_EQ(status_number(status, "outside calls refused by MaxWaiting: "), 0) << status;
}

// A history that accepts and never answers: in the first second every worker may be caught;
// then MaxWaiting (4 of 8) keep waiting for their Timeout and every other document answers the
// history's failure at once, while listings keep their pace.
TEST_F(PoolOutsideWaitsTest, ASilentServiceHoldsOnlyItsShare) {
    constexpr int kWorkers = 8, kMaxWaiting = kWorkers / 2;
    FastcgiProcess& pool = start_pool(kWorkers, -1);
    const std::string listing = pool.request(request_params("/listar", "")).out;
    ASSERT_TRUE(is_ok(listing)) << listing;

    std::atomic<bool> sampling{true};
    std::vector<long> waiting_seen;
    std::thread sampler([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        while (sampling) {
            const std::string status = pool.request(request_params("/status", "")).out;
            waiting_seen.push_back(status_number(status, "waiting on a slow history service: "));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    const LoadRun run = run_load(pool, 16, kListingClients, kTimeout - 4);
    sampling = false;
    sampler.join();

    int holders = 0, late_refusals = 0;
    for (const Timed& one : run.documents) {
        EXPECT_EQ(one.answer.rfind("Status: 500 ", 0), 0u) << one.answer;
        if (one.seconds > kTimeout / 2.0)
            ++holders;
        else if (one.asked_at >= 2.0 && one.seconds >= 2.0)
            ++late_refusals;
    }
    EXPECT_EQ(holders, kMaxWaiting);
    EXPECT_EQ(late_refusals, 0);
    for (const Timed& one : run.listings)
        EXPECT_EQ(one.answer, listing);
    EXPECT_LT(p99_ms_after(run.listings, 2.0), 300) << run.listings.size() << " listings";
    ASSERT_FALSE(waiting_seen.empty());
    std::cout << run.documents.size() << " documents, " << holders << " waited for the Timeout, "
              << late_refusals << " asked after 2 s took 2 s or more; " << run.listings.size()
              << " listings, p99 after 2 s " << p99_ms_after(run.listings, 2.0)
              << " ms; workers waiting on the history after 2 s: at most "
              << *std::max_element(waiting_seen.begin(), waiting_seen.end()) << "\n";
    EXPECT_EQ(*std::max_element(waiting_seen.begin(), waiting_seen.end()), kMaxWaiting);
    EXPECT_GE(*std::min_element(waiting_seen.begin(), waiting_seen.end()), 0);

    const std::string status = pool.request(request_params("/status", "")).out;
    EXPECT_EQ(status_number(status, "outside calls refused by MaxWaiting: "),
              static_cast<long>(run.documents.size()) - holders)
        << status;
}

// A history that answers after 3 s: MaxWaiting documents at once get their answer; those beyond
// them are refused within about a second the first time, and at once while the service is seen
// slow; listings keep their pace.
TEST_F(PoolOutsideWaitsTest, ALateServiceServesItsShareAndRefusesTheRest) {
    constexpr int kWorkers = 8, kMaxWaiting = kWorkers / 2;
    FastcgiProcess& pool = start_pool(kWorkers, 3000);
    const std::string listing = pool.request(request_params("/listar", "")).out;
    ASSERT_TRUE(is_ok(listing)) << listing;

    // Twice MaxWaiting documents at once, then (while the first ones wait) MaxWaiting more.
    std::vector<Timed> first, second;
    std::mutex mutex;
    std::vector<std::thread> threads;
    const auto fetch = [&](std::vector<Timed>& into) {
        const auto asked = Clock::now();
        Timed one;
        one.answer = pool.request(request_params("/Datos", kDocumentQuery),
                                  std::chrono::seconds(kTimeout + 20))
                         .out;
        one.seconds = seconds_since(asked);
        const std::lock_guard lock(mutex);
        into.push_back(std::move(one));
    };
    for (int i = 0; i < 2 * kMaxWaiting; ++i)
        threads.emplace_back(fetch, std::ref(first));
    std::thread listings([&] {
        const LoadRun run = run_load(pool, 0, kListingClients, 4.0);
        for (const Timed& one : run.listings)
            EXPECT_EQ(one.answer, listing);
        EXPECT_LT(p99_ms_after(run.listings, 2.0), 300) << run.listings.size() << " listings";
        std::cout << run.listings.size() << " listings, p99 after 2 s "
                  << p99_ms_after(run.listings, 2.0) << " ms\n";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    for (int i = 0; i < kMaxWaiting; ++i)
        threads.emplace_back(fetch, std::ref(second));
    for (std::thread& t : threads)
        t.join();
    listings.join();

    const auto answered = std::count_if(first.begin(), first.end(), [](const Timed& t) {
        return is_ok(t.answer) && t.seconds >= 2.5;
    });
    EXPECT_EQ(answered, kMaxWaiting);
    for (const Timed& one : first) {
        if (!is_ok(one.answer)) {
            EXPECT_LT(one.seconds, 2.0) << "refused only after " << one.seconds << " s";
        }
    }
    for (const Timed& one : second) {
        EXPECT_EQ(one.answer.rfind("Status: 500 ", 0), 0u) << one.answer;
        EXPECT_LT(one.seconds, 0.5);
    }
    for (const auto& [what, answers] : {std::pair{"at once", &first}, {"later", &second}}) {
        std::cout << what << ":";
        for (const Timed& one : *answers)
            std::cout << " " << one.answer.substr(8, 3) << " in " << one.seconds << " s;";
        std::cout << "\n";
    }
    const std::string status = pool.request(request_params("/status", "")).out;
    EXPECT_EQ(status_number(status, "outside calls refused by MaxWaiting: "), 2 * kMaxWaiting)
        << status;
}

}  // namespace
}  // namespace dossierxml::testing
