#include "outbound/service_guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dossierxml {
namespace {

// The host's limit as the tests set it: its places and slow mark, and what it was asked.
struct FakeHost {
    static inline unsigned places = 1;
    static inline unsigned taken = 0;
    static inline bool slow = false;
    static inline int refused = 0;
    static bool try_begin(OutsideService /*service*/) noexcept {
        if (taken == places) {
            ++refused;
            return false;
        }
        ++taken;
        return true;
    }
    static void end(OutsideService /*service*/) noexcept { --taken; }
    static bool is_slow(OutsideService /*service*/) noexcept { return slow; }
    static void mark_slow(OutsideService /*service*/, bool now) noexcept { slow = now; }
    static inline std::vector<OutsideCallOutcome> outcomes;
    static void call_ended(OutsideService /*service*/, OutsideCallOutcome outcome,
                           double seconds) noexcept {
        EXPECT_GE(seconds, 0);
        outcomes.push_back(outcome);
    }
    // The pause record the host's processes share (null: the process's own).
    static inline SharedPauseRecord shared_pause{};
    static inline bool shares_pauses = false;
    static SharedPauseRecord* pause_record(OutsideService /*service*/) noexcept {
        return shares_pauses ? &shared_pause : nullptr;
    }
};

class CallPermitTest : public ::testing::Test {
  protected:
    CallPermitTest() {
        FakeHost::places = 1;
        FakeHost::taken = 0;
        FakeHost::slow = false;
        FakeHost::refused = 0;
        FakeHost::outcomes.clear();
        FakeHost::shares_pauses = false;
        FakeHost::shared_pause.failures_in_a_row = 0;
        FakeHost::shared_pause.paused_until_ns = 0;
        set_call_hooks({&FakeHost::try_begin, &FakeHost::end, &FakeHost::is_slow,
                        &FakeHost::mark_slow, &FakeHost::call_ended, &FakeHost::pause_record});
    }
    ~CallPermitTest() override {
        set_call_hooks(
            {[](OutsideService) noexcept { return true; }, [](OutsideService) noexcept {},
             [](OutsideService) noexcept { return false; }, [](OutsideService, bool) noexcept {},
             [](OutsideService, OutsideCallOutcome, double) noexcept {},
             [](OutsideService) noexcept -> SharedPauseRecord* { return nullptr; }});
    }
};

bool refused_as_waiting(const HttpError& e, const std::string& address) {
    // The code alone would not do: a paused address is refused with the same one, and only the
    // text tells the two apart.
    return e.code() == CURLE_COULDNT_CONNECT &&
           std::string(e.what()) == "too many calls are waiting for " + address + " already";
}

TEST_F(CallPermitTest, ACallTakesAPlaceOnlyOnceItsServiceIsSeenSlow) {
    const std::string address = "http://127.0.0.1:1/limit";
    {
        // Not slow: no place at the start, however many calls; each is due one at SlowAfterMs.
        const auto before = CallPermit::Clock::now();
        CallPermit first(OutsideService::History, address);
        CallPermit second(OutsideService::History, address);
        EXPECT_EQ(FakeHost::taken, 0u);
        ASSERT_TRUE(first.place_due().has_value());
        // The time was read before the permit was built, so its start cannot be earlier and the
        // comparison needs no tolerance.
        EXPECT_GE(*first.place_due(), before + std::chrono::milliseconds(1000));

        // The first past its time marks the service slow and takes the one place; the second
        // finds none and is refused.
        EXPECT_TRUE(first.hold_place());
        EXPECT_TRUE(FakeHost::slow);
        EXPECT_FALSE(first.place_due().has_value()) << "holds its place already";
        EXPECT_FALSE(second.hold_place());
        EXPECT_TRUE(refused_as_waiting(second.refusal(), address));
        EXPECT_FALSE(second.place_due().has_value()) << "refused once";

        // While the service is slow, a new call needs a place from its start.
        try {
            CallPermit third(OutsideService::History, address);
            FAIL() << "a call went with every place taken";
        } catch (const HttpError& e) {
            EXPECT_TRUE(refused_as_waiting(e, address)) << e.what();
        }
        // One refusal from second.hold_place() and one from the constructor of the third permit.
        EXPECT_EQ(FakeHost::refused, 2);
    }
    // Neither permit was ended; the destructor of the first returned its place, and the second
    // held none.
    EXPECT_EQ(FakeHost::taken, 0u) << "a call abandoned before its end gives its place back";

    {
        // No answer has cleared the mark yet, so the constructor itself takes the place.
        CallPermit fourth(OutsideService::History, address);
        EXPECT_EQ(FakeHost::taken, 1u) << "the service is still seen slow";
        EXPECT_FALSE(fourth.place_due().has_value());
        // An answer within SlowAfterMs clears the mark.
        fourth.ended(nullptr);
        EXPECT_EQ(FakeHost::taken, 0u);
        EXPECT_FALSE(FakeHost::slow);
    }
    // The destructor ran after ended() had already returned the place, and must not return it
    // again.
    EXPECT_EQ(FakeHost::taken, 0u) << "not given back twice";

    // A failure is no answer: the mark stays.
    FakeHost::slow = true;
    // The mark was set again by hand, since the fourth call cleared it; this permit therefore
    // holds a place from its start.
    CallPermit fifth(OutsideService::History, address);
    const HttpError timeout(CURLE_OPERATION_TIMEDOUT, "Timeout was reached");
    fifth.ended(&timeout);
    EXPECT_TRUE(FakeHost::slow);
    EXPECT_EQ(FakeHost::taken, 0u);

    // The host heard each outcome once; the first call, abandoned, has none.
    using O = OutsideCallOutcome;
    // In order: the second call at hold_place(), the third in its constructor, then the fourth and
    // the fifth through ended().
    EXPECT_EQ(FakeHost::outcomes, (std::vector<O>{O::Refused, O::Refused, O::Answered, O::Failed}));
}

// Whether a call to `address` may go now.
bool goes(const std::string& address) {
    try {
        // Destroyed without ended(), so asking leaves the failure count and the pause untouched.
        // The fake host is not slow here, so a refusal can only come from a pause.
        CallPermit permit(OutsideService::History, address);
        return true;
    } catch (const HttpError&) {
        return false;
    }
}

// Each case plays its outcomes in turn. In "an answer breaks the row" the count goes 1, 2, 3, then
// 0, then 1, so the address stays open although four calls failed.
TEST_F(CallPermitTest, PausesAfterFiveCallsInARowThatGotNoAnswer) {
    const HttpError timeout(CURLE_OPERATION_TIMEDOUT, "Timeout was reached");
    const HttpError refused(CURLE_COULDNT_CONNECT, "Could not connect to server");
    // This code and the TLS one below are not among the three that count, so either resets the
    // row.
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
        // A new number gives each case an address with no record left by an earlier case.
        const std::string address = "http://127.0.0.1:1/pause" + std::to_string(++n);
        for (const HttpError* outcome : c.outcomes) {
            // An optional lets the permit outlive the try block, which is there only for a refusal
            // by the constructor.
            std::optional<CallPermit> permit;
            try {
                permit.emplace(OutsideService::History, address);
            } catch (const HttpError&) {
                // In the last case the five timeouts have opened the pause, so the sixth outcome,
                // an answer, never reaches ended() and cannot lift it.
                continue;  // paused already
            }
            permit->ended(outcome);
        }
        EXPECT_EQ(goes(address), !c.paused);
        EXPECT_TRUE(goes(address + "/other")) << "each address has its own pause";
    }
}

// The pause is the host's when it shares one: the failures of the other processes count towards
// it, the one that reaches FailuresBeforePause (default 5) opens it for every process, and an
// answer after it ends it for all.
TEST_F(CallPermitTest, FailuresOfEveryProcessCountTowardsOneSharedPause) {
    FakeHost::shares_pauses = true;
    FakeHost::shared_pause.failures_in_a_row = 4;  // as other processes' calls left it
    const std::string address = "http://127.0.0.1:9";
    const HttpError failure(CURLE_COULDNT_CONNECT, "Could not connect to server");
    {
        CallPermit permit(OutsideService::TaxStubs, address);
        permit.ended(&failure);
    }
    EXPECT_EQ(FakeHost::shared_pause.failures_in_a_row.load(), 5);
    EXPECT_NE(FakeHost::shared_pause.paused_until_ns.load(), 0);
    try {
        CallPermit paused(OutsideService::TaxStubs, address);
        ADD_FAILURE() << "a call went out while paused";
    } catch (const HttpError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("calls to " + address + " are paused for ", 0), 0u)
            << e.what();
    }
    // Another process's answer after the pause (here: the pause run out) ends it for all.
    FakeHost::shared_pause.paused_until_ns = 1;
    {
        CallPermit trial(OutsideService::TaxStubs, address);
        trial.ended(nullptr);
    }
    EXPECT_EQ(FakeHost::shared_pause.paused_until_ns.load(), 0);
    EXPECT_EQ(FakeHost::shared_pause.failures_in_a_row.load(), 0);
}

}  // namespace
}  // namespace dossierxml
