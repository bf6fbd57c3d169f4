// What the FastCGI host's accept loop tells the process it serves for, and asks it, around each
// request: a pool's worker keeps its slot of the scoreboard, answers the status path, times the
// stages and decides when to retire; a single process applies a reload between two requests.
// Every hook does nothing by default, which is a single process that never reloads.
#pragma once

#include <cstddef>
#include <optional>

#include "fastcgi/fastcgi_connection.hpp"

namespace dossierxml {

class ServeHooks {
  public:
    virtual ~ServeHooks() = default;

    // The process waits for its next connection (between requests).
    virtual void waiting_for_request() {}
    // The process holds `count` web server connections open (told whenever the count changes).
    virtual void connections_open(std::size_t /*count*/) {}
    // The process is about to end its loop: no more requests.
    virtual void stopping() {}
    // True once the process is to take no more requests.
    virtual bool retiring() const { return false; }

    // SIGHUP came; called between requests (never during one), before the next request is
    // answered. The accept loop reads its own settings again after it.
    virtual void reload() {}

    // The answer to `request` when the process answers it itself (a status page); nothing
    // otherwise, and the request goes to the answer function.
    virtual std::optional<Answer> own_answer(const FastCgiRequest&) const { return std::nullopt; }
    // A request goes to the answer function now.
    virtual void request_started(const FastCgiRequest&) {}
    // Its answer is ready (`failed` for a 5xx status or none); writing it begins.
    virtual void request_answered(bool /*failed*/) {}
    // The answer was written, or the connection ended while a request was in progress. Nothing
    // when no request is in progress.
    virtual void request_ended() noexcept {}
};

}  // namespace dossierxml
