// What lets a call to an outside service go. Two things may refuse it, each so that a document
// does not wait for a service that is not going to answer or is already waited for enough:
//  - a pause: after "[Services] FailuresBeforePause" calls in a row (default 5) to one service
//    address that failed to connect or timed out, this process makes no call there for
//    "[Services] PauseSeconds" (default 30); the first call after that tries again, and pauses
//    again at once when it fails too. Opening and ending a pause is logged always, naming the
//    address and the last error. A service that answered, whatever its status, is never paused.
//  - the host's WaitLimit (outbound_api.hpp), which by default allows every call.
// A refused call fails as a call that cannot connect: HttpError with CURLE_COULDNT_CONNECT.
//
// The pauses are the process's own; used by one thread at a time.
#pragma once

#include <string>

#include "outbound/http.hpp"
#include "outbound/outbound_api.hpp"

namespace dossierxml {

// Puts `limit` in force for the calls made from now on. Never throws.
void set_wait_limit(const WaitLimit& limit) noexcept;

// The permission for one call to `service` at `address`, from the check to the call's end.
class CallPermit {
  public:
    // Lets the call go, or throws HttpError (CURLE_COULDNT_CONNECT) naming the address and the
    // reason when calls there are paused or the host's limit refuses.
    CallPermit(OutsideService service, std::string address);
    // Ends the host's wait when it began. Never throws.
    ~CallPermit();
    CallPermit(const CallPermit&) = delete;
    CallPermit& operator=(const CallPermit&) = delete;

    // Records the call's outcome for the pauses: `failure` is what the call threw, null when
    // the service answered. Ends the host's wait. Never throws.
    void ended(const HttpError* failure) noexcept;

  private:
    OutsideService service_;
    std::string address_;
    bool waiting_ = false;
};

}  // namespace dossierxml
