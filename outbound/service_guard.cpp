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

WaitLimit wait_limit{&allow_every_call, &end_no_wait};

// One service address's recent calls.
struct AddressRecord {
    long failures_in_a_row = 0;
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

long pause_seconds() {
    return setting_number(Setting::PauseSeconds);
}

void note_failure(const std::string& address, AddressRecord& record, const HttpError& failure) {
    ++record.failures_in_a_row;
    record.last_error = failure.what();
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
    record = AddressRecord{};
}

}  // namespace

void set_wait_limit(const WaitLimit& limit) noexcept {
    wait_limit = limit;
}

CallPermit::CallPermit(OutsideService service, std::string address)
    : service_(service), address_(std::move(address)) {
    const auto found = records().find(address_);
    if (found != records().end() && found->second.paused) {
        const auto left = found->second.paused_until - Clock::now();
        if (left > Clock::duration::zero()) {
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
            throw HttpError(CURLE_COULDNT_CONNECT,
                            "calls to " + address_ + " are paused for " + std::to_string(seconds) +
                                " s more; the last error: " + found->second.last_error);
        }
    }
    if (!wait_limit.try_begin_wait(service_)) {
        throw HttpError(CURLE_COULDNT_CONNECT,
                        "too many calls are waiting for " + address_ + " already");
    }
    waiting_ = true;
}

CallPermit::~CallPermit() {
    if (waiting_)
        wait_limit.end_wait(service_);
}

void CallPermit::ended(const HttpError* failure) noexcept {
    if (waiting_) {
        waiting_ = false;
        wait_limit.end_wait(service_);
    }
    try {
        AddressRecord& record = records()[address_];
        if (failure == nullptr || !counts_towards_pause(failure->code()))
            note_answer(address_, record);
        else
            note_failure(address_, record, *failure);
    } catch (...) {
        // Bookkeeping must never change the answer.
    }
}

}  // namespace dossierxml
