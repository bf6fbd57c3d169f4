// How connections reach the pool's workers, end to end: a worker accepts a connection, answers it
// and closes it without the supervisor (the status page's count of connections handed stays 0); a
// web server that trickles its request costs only its connection, never the one worker; and with
// every worker busy new connections wait and are answered as workers free up, none refused.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "tests/e2e/pool_fixture.hpp"

namespace dossierxml::testing {
namespace {

using namespace std::chrono_literals;

// The count of connections handed between the workers and the supervisor on `status`.
long handed_count(const std::string& status) {
    std::smatch found;
    if (!std::regex_search(status, found, std::regex("\nconnections handed: ([0-9]+)\n")))
        return -1;
    return std::stol(found[1]);
}

TEST_F(PoolTest, AConnectionPerRequestIsAcceptedAnsweredAndClosedByOneWorker) {
    const std::string listing = cgi("/listar", "DESDE=0");
    auto pool = start_pool("StatusPath=/status\n", 2);
    int wrong = 0;
    for (int i = 0; i < 200; ++i)
        wrong += pool->request(request_params("/listar", "DESDE=0"), 5s).out == listing ? 0 : 1;
    EXPECT_EQ(wrong, 0);
    const std::string status = pool->request(request_params("/status", "")).out;
    EXPECT_EQ(handed_count(status), 0) << status;
    EXPECT_NE(status.find("requests served: 200\n"), std::string::npos) << status;
    // Each closed connection left the pool's count: only the status page's own is open.
    EXPECT_NE(status.find("\nconnections: 1 held, 0 being answered\n"), std::string::npos)
        << status;

    // The count does count: a connection that brings half a request goes to the hub, and its
    // request, once whole, to a worker.
    const std::string bytes = fastcgi_request_bytes(request_params("/listar", "DESDE=0"));
    KeptFastcgiConnection halting(pool->socket_path());
    halting.send(bytes.substr(0, bytes.size() / 2));
    std::this_thread::sleep_for(100ms);
    halting.send(bytes.substr(bytes.size() / 2));
    EXPECT_EQ(halting.answer(5s).out, listing);
    EXPECT_EQ(handed_count(pool->request(request_params("/status", "")).out), 2);
}

TEST_F(PoolTest, ATrickledRequestCostsOnlyItsConnectionNeverTheOneWorker) {
    const std::string listing = cgi("/listar", "DESDE=0");
    auto pool = start_pool("", 1);
    const std::string bytes = fastcgi_request_bytes(request_params("/listar", "DESDE=0"));
    KeptFastcgiConnection slow(pool->socket_path());
    // Over 3 seconds, a piece every 100 ms.
    constexpr int kPieces = 30;
    auto trickle = std::async(std::launch::async, [&] {
        const std::size_t piece = (bytes.size() + kPieces - 1) / kPieces;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            slow.send(bytes.substr(at, piece));
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 5; ++i) {
        const auto asked = Clock::now();
        const ProcessResult other = pool->request(request_params("/listar", "DESDE=0"), 5s);
        EXPECT_EQ(other.out, listing) << i;
        EXPECT_LT(seconds_since(asked), 1.0) << "answered beside the trickled request, " << i;
        std::this_thread::sleep_for(200ms);
    }
    trickle.get();
    const ProcessResult trickled = slow.answer(5s);
    EXPECT_FALSE(trickled.timed_out);
    EXPECT_EQ(trickled.out, listing) << "answered once whole";
}

TEST_F(PoolTest, WithEveryWorkerBusyNewConnectionsWaitAndAreAllAnswered) {
    const std::string listing = cgi("/listar", "DESDE=0");
    const std::string document = cgi("/Datos", "CODIGO=200");
    StandinAnswer slow = kClearedHistory;
    slow.delay = 1500ms;
    history_.set_answer(kHistoryPath, slow);
    auto pool = start_pool("MaxConnections=64\n", 2);
    // Both workers wait on the slow history stand-in.
    std::vector<std::future<ProcessResult>> documents;
    for (int i = 0; i < 2; ++i) {
        const std::size_t calls = history_.requests().size();
        documents.push_back(std::async(std::launch::async, [&] {
            return pool->request(request_params("/Datos", "CODIGO=200"), 20s);
        }));
        wait_for_history_call(calls);
    }
    // New connections meanwhile, each a connection per request: they wait, and every one is
    // answered once a worker is free, none refused nor closed unanswered.
    std::vector<std::future<ProcessResult>> listings;
    for (int i = 0; i < 16; ++i) {
        listings.push_back(std::async(std::launch::async, [&] {
            return pool->request(request_params("/listar", "DESDE=0"), 20s);
        }));
    }
    for (auto& answer : documents)
        EXPECT_EQ(answer.get().out, document);
    for (auto& answer : listings) {
        const ProcessResult result = answer.get();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.out, listing);
    }
}

}  // namespace
}  // namespace dossierxml::testing
