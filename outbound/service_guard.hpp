// What lets a call to an outside service go. Two things may refuse it, each so that a document
// does not wait for a service that is not going to answer or is already waited for enough:
//  - a pause: after "[Services] FailuresBeforePause" calls in a row (default 5) to one service
//    that failed to connect or timed out, no call goes there for "[Services] PauseSeconds"
//    (default 30); the first call after that tries again, and pauses again at once when it fails
//    too. The calls of every process of a pool count towards one pause, which holds for them all
//    (the host's pause_record); without it (CGI) the pause is the process's own, per address.
//    Opening and ending a pause is an event line on the process's own standard error, always,
//    naming the address and the last error. A service that answered, whatever its status, is
//    never paused.
//  - the host's OutsideCallHooks (outbound_api.hpp), which by default allows every call. A call
//  that is
//    still unanswered after "[Services] SlowAfterMs" (default 1000) marks its service slow and must
//    then hold one of the service's places to go on waiting; while the service is marked slow,
//    every new call needs a place from its start. A call answered within that time clears the
//    mark. So a service that answers in its usual time is never limited, and a slow one holds at
//    most as many callers as the host has places, plus those of the first SlowAfterMs.
// A refused call fails as a call that cannot connect: HttpError with CURLE_COULDNT_CONNECT.
//
// Used by one thread of a process at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "outbound/http.hpp"
#include "outbound/outbound_api.hpp"

namespace dossierxml {

// Puts `hooks` in force for the calls made from now on. Never throws.
void set_call_hooks(const OutsideCallHooks& hooks) noexcept;

// The permission for one call to `service` at `address`, from the check to the call's end.
class CallPermit {
  public:
    using Clock = std::chrono::steady_clock;

    // Lets the call go, or throws HttpError (CURLE_COULDNT_CONNECT) naming the address and the
    // reason when calls there are paused, or the service is marked slow and every place of it is
    // taken.
    CallPermit(OutsideService service, std::string address);
    // Gives back the place held, if any. Never throws.
    ~CallPermit();
    CallPermit(const CallPermit&) = delete;
    CallPermit& operator=(const CallPermit&) = delete;

    // When the call, still unanswered, must take a place to go on waiting (its start plus
    // SlowAfterMs); nothing when it holds one already or has been refused.
    std::optional<Clock::time_point> place_due() const noexcept;
    // The call is still unanswered at place_due(): marks its service slow and takes a place.
    // Returns false when every place is taken: the call is refused and is to be abandoned, and
    // fails with refusal(). Never throws.
    bool hold_place() noexcept;
    // What a call refused by hold_place() fails with.
    HttpError refusal() const;

    // Records the call's outcome: `failure` is what the call threw, null when the service
    // answered. Counts towards the pauses; an answer within SlowAfterMs clears the service's
    // slow mark; the host's call_ended hears it. Gives back the place held. Never throws.
    void ended(const HttpError* failure) noexcept;

  private:
    void give_back_place() noexcept;
    double seconds_since_start() const noexcept;

    OutsideService service_;
    std::string address_;
    Clock::time_point started_;
    Clock::duration slow_after_;
    bool holds_place_ = false;
    bool refused_ = false;
};

}  // namespace dossierxml
