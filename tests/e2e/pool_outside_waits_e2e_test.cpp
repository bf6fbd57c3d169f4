// A slow outside service holds only its share of the pool: with a history service that accepts
// and never answers, at most [Services] MaxWaiting workers (half the pool by default) wait on it;
// the documents beyond them answer at once (the history's connection-failure page), the refusals
// are counted in the status, and listings on the same pool keep their latency. Runs in the pool
// suite (DOSSIERXML_POOL_SUITE set), on SQLite.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/fastcgi_client.hpp"
#include "tests/support/standin_server.hpp"
#include "tests/support/tcp_relay.hpp"
#include "tests/support/test_certs.hpp"

namespace dossierxml::testing {
namespace {

using Clock = std::chrono::steady_clock;
using test_support::test_certs;

constexpr int kWorkers = 8;
constexpr int kDocuments = 16;
constexpr int kListingClients = 4;
constexpr int kTimeout = 10;  // [Services] Timeout: how long a waiting document waits

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class PoolOutsideWaitsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DOSSIERXML_POOL_SUITE") == nullptr)
            GTEST_SKIP() << "runs in the pool suite";
    }

    // The pool, its history service the silent listener.
    std::unique_ptr<FastcgiProcess> start_pool() {
        EngineWorld& world = engine_world("sqlite");
        write_file(settings_.path() + "/dossierxml.ini",
                   read_file(world.settings_dir + "/dossierxml.ini") +
                       "\n[Services]\nHistoryUrl=https://127.0.0.1:" +
                       std::to_string(silent_.port()) + "\nTaxStubUrl=" + stubs_.base_url() +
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
    test_support::StandinServer stubs_;
    TempDir settings_;
    std::map<std::string, std::string> environment_;
};

TEST_F(PoolOutsideWaitsTest, OnlyMaxWaitingWorkersWaitOnASilentServiceAndListingsKeepTheirPace) {
    const auto pool = start_pool();
    const std::string listing = pool->request(request_params("/listar", "")).out;
    ASSERT_EQ(listing.rfind("Status: 200 OK\r\n", 0), 0u) << listing;

    std::mutex mutex;
    std::vector<double> document_seconds;
    std::vector<std::string> document_answers;
    std::vector<std::thread> documents;
    const auto started = Clock::now();
    for (int i = 0; i < kDocuments; ++i) {
        documents.emplace_back([&] {
            const auto asked = Clock::now();
            const ProcessResult answer = pool->request(request_params("/Datos", "CODIGO=200"),
                                                       std::chrono::seconds(kTimeout + 20));
            const std::lock_guard lock(mutex);
            document_seconds.push_back(seconds_since(asked));
            document_answers.push_back(answer.out);
        });
    }
    // Listings while the documents wait, until the waiting ones give up.
    std::vector<double> listing_ms;
    std::vector<std::thread> listings;
    int wrong_listings = 0;
    for (int i = 0; i < kListingClients; ++i) {
        listings.emplace_back([&] {
            while (seconds_since(started) < kTimeout - 2) {
                const auto asked = Clock::now();
                const ProcessResult answer = pool->request(request_params("/listar", ""));
                const std::lock_guard lock(mutex);
                listing_ms.push_back(seconds_since(asked) * 1000);
                wrong_listings += answer.out == listing ? 0 : 1;
            }
        });
    }
    for (std::thread& t : listings)
        t.join();
    for (std::thread& t : documents)
        t.join();

    // Half the pool waited out the time limit; every other document answered at once.
    std::sort(document_seconds.begin(), document_seconds.end());
    const int waited = static_cast<int>(std::count_if(
        document_seconds.begin(), document_seconds.end(), [](double s) { return s > 5; }));
    EXPECT_EQ(waited, kWorkers / 2);
    EXPECT_LT(document_seconds[kDocuments - kWorkers / 2 - 1], 2.0);
    for (const std::string& answer : document_answers)
        EXPECT_EQ(answer.rfind("Status: 500 Internal Server Error\r\n", 0), 0u) << answer;

    std::sort(listing_ms.begin(), listing_ms.end());
    ASSERT_GT(listing_ms.size(), 20u);
    EXPECT_EQ(wrong_listings, 0);
    EXPECT_LT(listing_ms[listing_ms.size() * 99 / 100], 200.0)
        << "median " << listing_ms[listing_ms.size() / 2] << " ms of " << listing_ms.size();

    const std::string status = pool->request(request_params("/status", "")).out;
    EXPECT_NE(status.find("outside calls refused by MaxWaiting: " +
                          std::to_string(kDocuments - kWorkers / 2)),
              std::string::npos)
        << status;
}

}  // namespace
}  // namespace dossierxml::testing
