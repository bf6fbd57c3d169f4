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

#include "outbound/http.hpp"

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
    // it at the next wait() of any transfer. `easy` must outlive this object. Throws HttpError
    // when libcurl refuses.
    explicit RunningTransfer(CurlEasy& easy);
    // Takes the transfer off the multi handle; one that has not ended is abandoned and its
    // connection closed.
    ~RunningTransfer();
    RunningTransfer(const RunningTransfer&) = delete;
    RunningTransfer& operator=(const RunningTransfer&) = delete;

    // Runs every transfer of the process until this one has ended, and returns its result (hand
    // it to CurlEasy::finish). Returns at once when it has ended already. Throws HttpError when
    // the multi handle itself fails.
    CURLcode wait();

    // Whether the transfer has ended (as far as the last run of the multi handle saw).
    bool ended() const noexcept { return ended_; }

  private:
    friend void note_ended_transfers(CURLM* multi) noexcept;
    CURLM* multi_;
    CURL* handle_;
    bool ended_ = false;
    CURLcode result_ = CURLE_OK;
};

}  // namespace dossierxml
