/*
 * Decides whether a call to an outside service may go, and learns from how it ended. Constructing
 * a CallPermit checks the pause record of its address first and the host's hooks second;
 * hold_place() asks the host again once the call has waited too long, and ended() feeds the
 * outcome back to both. Pauses are kept per address, the slow mark and the places per service. The
 * records and the hooks in force are process-wide and have no lock.
 */
#include "outbound/service_guard.hpp"

#include <chrono>
#include <map>

#include "config/diagnostics.hpp"
#include "config/setting_numbers.hpp"

namespace dossierxml {
namespace {

using Clock = std::chrono::steady_clock;

bool allow_every_call(OutsideService /*service*/) noexcept {
    return true;
}
void end_no_wait(OutsideService /*service*/) noexcept {}
bool never_slow(OutsideService /*service*/) noexcept {
    return false;
}
void forget_slow(OutsideService /*service*/, bool /*slow*/) noexcept {}
void keep_no_figures(OutsideService /*service*/, OutsideCallOutcome /*outcome*/,
                     double /*seconds*/) noexcept {}

// In force until set_call_hooks replaces them. They do nothing and refuse nothing, so the permit
// code calls through them without a null check.
OutsideCallHooks call_hooks{&allow_every_call, &end_no_wait, &never_slow, &forget_slow,
                            &keep_no_figures};

// One service address's recent calls.
struct AddressRecord {
    long failures_in_a_row = 0;
    // Stays true after paused_until has passed, until a call gets an answer; that is how
    // note_failure recognises the trial call.
    bool paused = false;
    Clock::time_point paused_until;
    std::string last_error;
};

std::map<std::string, AddressRecord>& records() {
    static std::map<std::string, AddressRecord> by_address;
    return by_address;
}

// The failures that count towards a pause: the service did not answer at all.
bool counts_towards_pause(CURLcode code) {
    return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
           code == CURLE_OPERATION_TIMEDOUT;
}

// "[Services] SlowAfterMs": how long a call may wait before its service counts as slow.
CallPermit::Clock::duration slow_after() {
    return std::chrono::milliseconds(setting_number(Setting::SlowAfterMs));
}

long pause_seconds() {
    return setting_number(Setting::PauseSeconds);
}

void note_failure(const std::string& address, AddressRecord& record, const HttpError& failure) {
    ++record.failures_in_a_row;
    record.last_error = failure.what();
    // Read before the flag is set again below. With a limit of 5, the fourth failure in a row
    // returns early (4 < 5) and the fifth pauses; after that pause one more failure is enough,
    // whatever the count.
    const bool trial_failed = record.paused;
    if (!trial_failed &&
        record.failures_in_a_row < setting_number(Setting::FailuresBeforePause)) {
        return;
    }
    const long seconds = pause_seconds();
    record.paused = true;
    record.paused_until = Clock::now() + std::chrono::seconds(seconds);
    log_always("calls to " + address + " paused for " + std::to_string(seconds) + " s " +
               (trial_failed ? std::string("again: the call after the pause failed too")
                             : "after " + std::to_string(record.failures_in_a_row) +
                                   " calls in a row that failed to connect or timed out") +
               "; the last error: " + record.last_error);
}

void note_answer(const std::string& address, AddressRecord& record) {
    if (record.paused) {
        log_always("calls to " + address +
                   " resumed: the call after the pause reached the service");
    }
    // Clears the count, the pause and the last error together, so the next pause needs a full row
    // of failures again.
    record = AddressRecord{};
}

}  // namespace

void set_call_hooks(const OutsideCallHooks& hooks) noexcept {
    // A permit keeps no copy of the hooks: one that took its place under the old hooks gives it
    // back through the new ones.
    call_hooks = hooks;
}

CallPermit::CallPermit(OutsideService service, std::string address)
    : service_(service), address_(std::move(address)), slow_after_(slow_after()) {
    const auto found = records().find(address_);
    if (found != records().end() && found->second.paused) {
        const auto left = found->second.paused_until - Clock::now();
        // Once the time is up the call falls through as the trial, with the record still marked
        // paused.
        if (left > Clock::duration::zero()) {
            // Rounded up, so 200 ms left reads as 1 s and not as 0 s.
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
            call_hooks.call_ended(service_, OutsideCallOutcome::Refused, 0);
            throw HttpError(CURLE_COULDNT_CONNECT,
                            "calls to " + address_ + " are paused for " + std::to_string(seconds) +
                                " s more; the last error: " + found->second.last_error);
        }
    }
    if (call_hooks.is_slow(service_)) {
        if (!call_hooks.try_begin_wait(service_)) {
            call_hooks.call_ended(service_, OutsideCallOutcome::Refused, 0);
            throw refusal();
        }
        // Set only after the host granted the place. A throw above skips the destructor, so
        // nothing may be held at that point.
        holds_place_ = true;
    }
    started_ = Clock::now();
}

CallPermit::~CallPermit() {
    give_back_place();
}

std::optional<CallPermit::Clock::time_point> CallPermit::place_due() const noexcept {
    if (holds_place_ || refused_)
        return std::nullopt;
    return started_ + slow_after_;
}

bool CallPermit::hold_place() noexcept {
    if (holds_place_)
        return true;
    // Marked before asking for a place, so new calls are limited from here on even if this one is
    // refused.
    call_hooks.mark_slow(service_, true);
    holds_place_ = call_hooks.try_begin_wait(service_);
    refused_ = !holds_place_;
    // The refusal is reported here; calling ended() afterwards would give the host a second
    // outcome for the same call.
    if (refused_)
        call_hooks.call_ended(service_, OutsideCallOutcome::Refused, seconds_since_start());
    return holds_place_;
}

HttpError CallPermit::refusal() const {
    return HttpError(CURLE_COULDNT_CONNECT,
                     "too many calls are waiting for " + address_ + " already");
}

void CallPermit::give_back_place() noexcept {
    if (holds_place_) {
        // Clearing the flag makes a repeat harmless: ended() and then the destructor give the
        // place back once.
        holds_place_ = false;
        call_hooks.end_wait(service_);
    }
}

double CallPermit::seconds_since_start() const noexcept {
    return std::chrono::duration<double>(Clock::now() - started_).count();
}

void CallPermit::ended(const HttpError* failure) noexcept {
    give_back_place();
    // A quick failure leaves the slow mark as it is, and so does an answer that came after the
    // limit.
    if (failure == nullptr && Clock::now() - started_ <= slow_after_)
        call_hooks.mark_slow(service_, false);
    call_hooks.call_ended(service_,
                          failure == nullptr ? OutsideCallOutcome::Answered
                                             : OutsideCallOutcome::Failed,
                          seconds_since_start());
    // The map insertion and the log text can throw, which in a noexcept function would end the
    // process.
    try {
        AddressRecord& record = records()[address_];
        // A failure of another kind, such as a TLS error, resets the row just as an answer does.
        if (failure == nullptr || !counts_towards_pause(failure->code()))
            note_answer(address_, record);
        else
            note_failure(address_, record, *failure);
    } catch (...) {
        // Bookkeeping must never change the answer.
    }
}

}  // namespace dossierxml
