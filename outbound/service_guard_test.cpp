#include "outbound/service_guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dossierxml {
namespace {

// The host's limit as the tests set it: what it answers, and what it was asked.
struct CountingLimit {
    static inline bool allow = true;
    static inline int begun = 0;
    static inline int ended = 0;
    static bool try_begin(OutsideService /*service*/) noexcept {
        if (allow)
            ++begun;
        return allow;
    }
    static void end(OutsideService /*service*/) noexcept { ++ended; }
};

class CallPermitTest : public ::testing::Test {
  protected:
    CallPermitTest() {
        CountingLimit::allow = true;
        CountingLimit::begun = CountingLimit::ended = 0;
        set_wait_limit({&CountingLimit::try_begin, &CountingLimit::end});
    }
    ~CallPermitTest() override {
        set_wait_limit(
            {[](OutsideService) noexcept { return true; }, [](OutsideService) noexcept {}});
    }
};

TEST_F(CallPermitTest, HostLimitIsAskedBeforeEachCallAndToldOnceWhenItEnds) {
    {
        CallPermit permit(OutsideService::History, "http://127.0.0.1:1/limit");
        EXPECT_EQ(CountingLimit::begun, 1);
        permit.ended(nullptr);
        EXPECT_EQ(CountingLimit::ended, 1);
    }
    EXPECT_EQ(CountingLimit::ended, 1) << "not told twice";
    {
        // A call abandoned before its end is told when the permit goes.
        CallPermit permit(OutsideService::TaxStubs, "http://127.0.0.1:1/limit");
    }
    EXPECT_EQ(CountingLimit::ended, 2);

    CountingLimit::allow = false;
    try {
        CallPermit refused(OutsideService::TaxStubs, "http://127.0.0.1:1/limit");
        FAIL() << "a refused call went";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.code(), CURLE_COULDNT_CONNECT);
        EXPECT_NE(std::string(e.what()).find("http://127.0.0.1:1/limit"), std::string::npos);
    }
    EXPECT_EQ(CountingLimit::ended, 2) << "a refused call has no end to tell";
}

// Whether a call to `address` may go now.
bool goes(const std::string& address) {
    try {
        CallPermit permit(OutsideService::History, address);
        return true;
    } catch (const HttpError&) {
        return false;
    }
}

TEST_F(CallPermitTest, PausesAfterFiveCallsInARowThatGotNoAnswer) {
    const HttpError timeout(CURLE_OPERATION_TIMEDOUT, "Timeout was reached");
    const HttpError refused(CURLE_COULDNT_CONNECT, "Could not connect to server");
    const HttpError status(CURLE_HTTP_RETURNED_ERROR, "the server answered with status 500");
    const HttpError tls(CURLE_PEER_FAILED_VERIFICATION, "SSL peer certificate was not OK");
    const struct {
        std::string name;
        std::vector<const HttpError*> outcomes;  // null: answered
        bool paused;
    } cases[] = {
        {"five timeouts", {&timeout, &timeout, &timeout, &timeout, &timeout}, true},
        {"connection refused and timeouts",
         {&refused, &timeout, &refused, &refused, &timeout},
         true},
        {"four", {&timeout, &timeout, &timeout, &timeout}, false},
        {"an answer breaks the row", {&timeout, &timeout, &timeout, nullptr, &timeout}, false},
        {"an error status is an answer", {&timeout, &timeout, &status, &timeout, &timeout}, false},
        {"a TLS failure does not count", {&timeout, &timeout, &tls, &timeout, &timeout}, false},
        {"a pause ends only with its time",
         {&timeout, &timeout, &timeout, &timeout, &timeout, nullptr},
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string address = "http://127.0.0.1:1/pause" + std::to_string(++n);
        for (const HttpError* outcome : c.outcomes) {
            std::optional<CallPermit> permit;
            try {
                permit.emplace(OutsideService::History, address);
            } catch (const HttpError&) {
                continue;  // paused already
            }
            permit->ended(outcome);
        }
        EXPECT_EQ(goes(address), !c.paused);
        EXPECT_TRUE(goes(address + "/other")) << "each address has its own pause";
    }
}

}  // namespace
}  // namespace dossierxml
