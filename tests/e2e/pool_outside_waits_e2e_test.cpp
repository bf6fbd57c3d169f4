// A slow outside service holds only its share of the pool: at most [Services] MaxWaiting workers
// (half the pool by default) wait on it; documents beyond them answer at once (the history's
// connection-failure page), the refusals are counted in the status, and listings on the same pool
// keep their latency, both with a history that never answers and with one that answers late.
// Runs in the pool suite (DOSSIERXML_POOL_SUITE set, alone), on SQLite.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

constexpr int kWorkers = 8;
constexpr int kListingClients = 4;
constexpr int kTimeout = 10;  // [Services] Timeout: how long a document waits on a silent service

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One situation of a slow history service.
struct SlowService {
    const char* what;
    int documents;            // documents calling it, all at once
    int delay_ms;             // the history's answer delay; 0: it accepts and never answers
    int waiting;              // documents expected to wait for it
    double listing_p99_ms;    // the listings' 99th percentile meanwhile
};

class PoolOutsideWaitsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DOSSIERXML_POOL_SUITE") == nullptr)
            GTEST_SKIP() << "runs in the pool suite";
    }

    // The pool, its history service the silent listener or the slow stand-in.
    std::unique_ptr<FastcgiProcess> start_pool(const SlowService& c) {
        EngineWorld& world = engine_world("sqlite");
        const std::string history = c.delay_ms == 0
                                        ? "https://127.0.0.1:" + std::to_string(silent_.port())
                                        : history_.base_url();
        test_support::StandinAnswer cleared = cleared_history();
        cleared.delay = std::chrono::milliseconds(c.delay_ms);
        history_.set_answer(kHistoryPath, cleared);
        write_file(settings_.path() + "/dossierxml.ini",
                   read_file(world.settings_dir + "/dossierxml.ini") + "\n[Services]\nHistoryUrl=" +
                       history + "\nTaxStubUrl=" + stubs_.base_url() +
                       "\nCAFile=" + test_certs().ca_cert +
                       "\nTimeout=" + std::to_string(kTimeout) +
                       "\n[FastCGI]\nStatusPath=/status\n");
        environment_ = {{"ODBCSYSINI", world.odbc_dirs.at(Sources::Normal)},
                        {"WINDIR", settings_.path()}};
        return std::make_unique<FastcgiProcess>(
            DOSSIERXML_CGI_PATH, environment_,
            std::vector<std::string>{"--workers", std::to_string(kWorkers)});
    }

    TcpRelay silent_{0};
    test_support::StandinServer history_{test_certs().server_cert, test_certs().server_key};
    test_support::StandinServer stubs_;
    TempDir settings_;
    std::map<std::string, std::string> environment_;
};

// `documents` documents at once, and listings from kListingClients clients until `until`
// seconds have passed. Returns each document's seconds and answer, and the listings' latencies.
struct LoadRun {
    std::vector<double> document_seconds;
    std::vector<std::string> document_answers;
    std::vector<double> listing_ms;
    int wrong_listings = 0;
};

LoadRun run_load(FastcgiProcess& pool, int documents, double until, const std::string& listing) {
    LoadRun run;
    std::mutex mutex;
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (int i = 0; i < documents; ++i) {
        threads.emplace_back([&] {
            const auto asked = Clock::now();
            const ProcessResult answer = pool.request(request_params("/Datos", "CODIGO=200"),
                                                      std::chrono::seconds(kTimeout + 20));
            const std::lock_guard lock(mutex);
            run.document_seconds.push_back(seconds_since(asked));
            run.document_answers.push_back(answer.out);
        });
    }
    for (int i = 0; i < kListingClients; ++i) {
        threads.emplace_back([&] {
            while (seconds_since(started) < until) {
                const auto asked = Clock::now();
                const ProcessResult answer = pool.request(request_params("/listar", ""));
                const std::lock_guard lock(mutex);
                run.listing_ms.push_back(seconds_since(asked) * 1000);
                run.wrong_listings += answer.out == listing ? 0 : 1;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    std::sort(run.document_seconds.begin(), run.document_seconds.end());
    std::sort(run.listing_ms.begin(), run.listing_ms.end());
    return run;
}

TEST_F(PoolOutsideWaitsTest, ASlowServiceHoldsOnlyItsShareAndListingsKeepTheirPace) {
    const SlowService cases[] = {
        // MaxWaiting is half the pool by default: the other documents answer at once.
        {"a history that accepts and never answers", 16, 0, kWorkers / 2, 200},
        {"a history that answers after 3 s", kWorkers / 2, 3000, kWorkers / 2, 100},
    };
    for (const SlowService& c : cases) {
        const auto pool = start_pool(c);
        const std::string listing = pool->request(request_params("/listar", "")).out;
        ASSERT_EQ(listing.rfind("Status: 200 OK\r\n", 0), 0u) << listing;
        const double waited_s = c.delay_ms == 0 ? kTimeout : c.delay_ms / 1000.0;
        const LoadRun run = run_load(*pool, c.documents, waited_s - 1, listing);

        const int waited = static_cast<int>(
            std::count_if(run.document_seconds.begin(), run.document_seconds.end(),
                          [&](double s) { return s > waited_s / 2; }));
        EXPECT_EQ(waited, c.waiting) << c.what;
        if (c.documents > c.waiting)
            EXPECT_LT(run.document_seconds[c.documents - c.waiting - 1], 2.0) << c.what;
        const std::string expected_status = c.delay_ms == 0 ? "Status: 500 " : "Status: 200 ";
        const int refused = c.documents - c.waiting;
        for (const std::string& answer : run.document_answers) {
            if (c.delay_ms != 0 || refused > 0)
                EXPECT_EQ(answer.rfind(expected_status, 0), 0u) << c.what << "\n" << answer;
        }
        ASSERT_GT(run.listing_ms.size(), 20u) << c.what;
        EXPECT_EQ(run.wrong_listings, 0) << c.what;
        EXPECT_LT(run.listing_ms[run.listing_ms.size() * 99 / 100], c.listing_p99_ms)
            << c.what << ": median " << run.listing_ms[run.listing_ms.size() / 2] << " ms of "
            << run.listing_ms.size();

        const std::string status = pool->request(request_params("/status", "")).out;
        EXPECT_NE(status.find("outside calls refused by MaxWaiting: " + std::to_string(refused)),
                  std::string::npos)
            << c.what << "\n" << status;
    }
}

}  // namespace
}  // namespace dossierxml::testing
