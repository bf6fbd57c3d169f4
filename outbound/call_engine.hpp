// The process's outgoing transfers. One libcurl multi handle, kept for the life of the process,
// runs every call that the dossier document makes, so that several calls progress together on
// one thread, and its connection cache keeps one connection per service open from one request of
// a persistent process to the next ("[Services] KeepAlive" seconds at most, 0 for a new
// connection per call). The multi handle also keeps the certificate store once it is loaded, and
// a share handle keeps TLS sessions and resolved names for the connections opened later. The
// certificate and host name checks of every request stay as CurlEasy sets them.
//
// Used by one thread at a time (the service serves one request at a time per process).
#pragma once

#include <curl/curl.h>

#include <optional>

#include "outbound/http.hpp"
#include "outbound/service_guard.hpp"

namespace dossierxml {

// How long a kept connection may stay idle before it is no longer reused: "[Services] KeepAlive"
// in seconds, default 60; 0 means that every call opens a connection of its own and closes it.
// A value that is neither 0 nor a positive whole number keeps the default (and is named in a
// diagnostic line). Never throws but bad_alloc.
long keep_alive_seconds();

// One transfer on the process's multi handle, from construction to destruction.
class RunningTransfer {
  public:
    // Sets the process-wide options on `easy` (shared sessions, connection reuse per
    // keep_alive_seconds), empties its body buffer and adds it to the multi handle, which starts
    // it at the next wait() of any transfer. `permit` is the call's (see service_guard.hpp): while
    // any transfer waits, a transfer still running when its permit's place is due takes a place
    // or, refused, is abandoned. `easy` and `permit` must outlive this object. Throws HttpError
    // when libcurl refuses.
    RunningTransfer(CurlEasy& easy, CallPermit& permit);
    // Takes the transfer off the multi handle; one that has not ended is abandoned and its
    // connection closed.
    ~RunningTransfer();
    RunningTransfer(const RunningTransfer&) = delete;
    RunningTransfer& operator=(const RunningTransfer&) = delete;

    // Runs every transfer of the process until this one has ended, and returns its result (hand
    // it to CurlEasy::finish). Returns at once when it has ended already. Throws the permit's
    // refusal when the transfer was abandoned for want of a place, and HttpError when the multi
    // handle itself fails.
    CURLcode wait();

    // Whether the transfer has ended (as far as the last run of the multi handle saw).
    bool ended() const noexcept { return ended_; }
    // When the transfer's permit needs a place (see CallPermit::place_due).
    std::optional<CallPermit::Clock::time_point> place_due() const noexcept;
    // Its place is due: takes it, or abandons the transfer when none is left. Never throws.
    void take_place_or_abandon() noexcept;

  private:
    friend void note_ended_transfers(CURLM* multi) noexcept;
    // Abandons the transfer: off the multi handle, its connection closed, ended as refused.
    void abandon() noexcept;

    CURLM* multi_;
    CURL* handle_;
    CallPermit& permit_;
    bool ended_ = false;
    bool refused_ = false;
    CURLcode result_ = CURLE_OK;
};

}  // namespace dossierxml
