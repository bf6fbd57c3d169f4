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

SharedPauseRecord* no_shared_pause(OutsideService /*service*/) noexcept {
    return nullptr;
}

OutsideCallHooks call_hooks{&allow_every_call, &end_no_wait,     &never_slow,
                            &forget_slow,      &keep_no_figures, &no_shared_pause};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The pause of calls to `service` at `address`: the one the host's processes share, else this
// process's own for that address.
SharedPauseRecord& pause_record(OutsideService service, const std::string& address) {
    if (call_hooks.pause_record != nullptr) {
        if (SharedPauseRecord* shared = call_hooks.pause_record(service))
            return *shared;
    }
    static std::map<std::string, SharedPauseRecord> by_address;
    return by_address[address];
}

// The last error of a call to each address that this process saw, for the pause's lines.
std::string& last_error(const std::string& address) {
    static std::map<std::string, std::string> by_address;
    return by_address[address];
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

// A pause's opening and end are events of the process, whatever request met them: they go to
// its own standard error (the journal, the pool's log), never to one request's error stream.
void note_failure(const std::string& address, SharedPauseRecord& record, const HttpError& failure) {
    last_error(address) = failure.what();
    const long failures = ++record.failures_in_a_row;
    std::int64_t until = record.paused_until_ns.load();
    const std::int64_t now = now_ns();
    const bool trial_failed = until != 0;
    // A call that began before the pause and failed during it leaves the pause as it is.
    if (trial_failed ? now < until : failures < setting_number(Setting::FailuresBeforePause))
        return;
    const long seconds = setting_number(Setting::PauseSeconds);
    // Of the calls failing together (in one process or several), one opens the pause and logs it.
    if (!record.paused_until_ns.compare_exchange_strong(until, now + seconds * 1'000'000'000LL))
        return;
    log_event("calls to " + address + " paused for " + std::to_string(seconds) + " s " +
              (trial_failed ? std::string("again: the call after the pause failed too")
                            : "after " + std::to_string(failures) +
                                  " calls in a row that failed to connect or timed out") +
              "; the last error: " + last_error(address));
}

void note_answer(const std::string& address, SharedPauseRecord& record) {
    record.failures_in_a_row = 0;
    if (record.paused_until_ns.exchange(0) != 0)
        log_event("calls to " + address + " resumed: the call after the pause reached the service");
}

}  // namespace

void set_call_hooks(const OutsideCallHooks& hooks) noexcept {
    // A permit keeps no copy of the hooks: one that took its place under the old hooks gives it
    // back through the new ones.
    call_hooks = hooks;
}

CallPermit::CallPermit(OutsideService service, std::string address)
    : service_(service), address_(std::move(address)), slow_after_(slow_after()) {
    const std::int64_t until = pause_record(service_, address_).paused_until_ns.load();
    if (const std::int64_t left = until - now_ns(); until != 0 && left > 0) {
        const long long seconds = (left + 999'999'999) / 1'000'000'000;
        const std::string& error = last_error(address_);
        call_hooks.call_ended(service_, OutsideCallOutcome::Refused, 0);
        throw HttpError(CURLE_COULDNT_CONNECT,
                        "calls to " + address_ + " are paused for " + std::to_string(seconds) +
                            " s more" + (error.empty() ? "" : "; the last error: " + error));
    }
    if (call_hooks.is_slow(service_)) {
        if (!call_hooks.try_begin_wait(service_)) {
            call_hooks.call_ended(service_, OutsideCallOutcome::Refused, 0);
            throw refusal();
        }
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
    if (failure == nullptr && Clock::now() - started_ <= slow_after_)
        call_hooks.mark_slow(service_, false);
    call_hooks.call_ended(
        service_, failure == nullptr ? OutsideCallOutcome::Answered : OutsideCallOutcome::Failed,
        seconds_since_start());
    try {
        SharedPauseRecord& record = pause_record(service_, address_);
        if (failure == nullptr || !counts_towards_pause(failure->code()))
            note_answer(address_, record);
        else
            note_failure(address_, record, *failure);
    } catch (...) {
        // Bookkeeping must never change the answer.
    }
}

}  // namespace dossierxml
