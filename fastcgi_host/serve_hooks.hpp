// What the FastCGI host's worker loop tells the process it serves for, and asks it, around each
// request and each connection: a pool's worker keeps its slot of the scoreboard, answers the
// status path, times the stages, counts the pool's connections and decides when to retire. Every
// hook does nothing by default.
#pragma once

#include <cstddef>
#include <optional>

#include "fastcgi/fastcgi_connection.hpp"

namespace dossierxml {

class ServeHooks {
  public:
    virtual ~ServeHooks() = default;

    // The process waits for its next connection or request.
    virtual void waiting_for_request() {}
    // The process is about to end its loop: no more requests.
    virtual void stopping() {}
    // True once the process is to take no more requests.
    virtual bool retiring() const { return false; }

    // The worker's turn to answer a request: one handed over by the supervisor comes with the
    // turn taken; one that came on a connection the worker has itself (the one it keeps, or one it
    // is about to accept) may be taken only while the turn is free (true when it was, and is now
    // the worker's).
    virtual bool take_own_turn() { return true; }
    // The request is answered: the turn is free again. True when requests wait for a free worker
    // (the supervisor is then told that this one is free).
    virtual bool free_turn() { return false; }
    // The worker ends: nobody takes its turn any more.
    virtual void close_turns() {}

    // The pool's connections. True while the worker may accept one more: the pool is under its
    // limit, or holds an idle connection to close for it.
    virtual bool may_accept() const { return true; }
    // The worker accepted a connection and has it alone. True when the pool is past its limit
    // now (the supervisor is then told to make room).
    virtual bool connection_opened() { return false; }
    // A connection the worker had alone is closed, or given to the hub.
    virtual void connection_closed() {}
    virtual void connection_given() {}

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
