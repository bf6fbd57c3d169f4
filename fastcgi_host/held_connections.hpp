// The web server connections one process holds open, kept connections included, waited on together
// with the listening socket: whichever has a request ready is served, one request at a time, so
// that an idle kept connection costs a descriptor and never the process. At most a set number are
// held; past it the one idle the longest is closed first. While a held connection is about to bring
// a request (it just opened, or part of one arrived), no other is accepted: the other processes
// sharing the listening socket take it, instead of it waiting behind that request.
#pragma once

#include <signal.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "fastcgi/fastcgi_connection.hpp"
#include "util/unique_fd.hpp"

namespace dossierxml {

// How each connection's requests are served: `handler` answers them, `after_turn` is called after
// each turn a connection was given (whether it answered a request or not), and a connection's
// failures go to `log_failure`.
struct ConnectionTurn {
    const RequestHandler& handler;
    std::function<void()> after_turn;
    FailureLog log_failure = nullptr;
};

class HeldConnections {
  public:
    HeldConnections();
    ~HeldConnections();
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    std::size_t size() const { return held_.size(); }
    // True when some connection holds nothing of a request (before its first or between two).
    bool any_idle() const;

    // Holds connection `fd` (non-blocking) with `limits`; when more than `most` are held then,
    // closes the one idle the longest (never `fd` itself; none when none is idle).
    void add(UniqueFd fd, const ConnectionLimits& limits, std::size_t most);
    // Closes every connection that answered a request and holds nothing of the next (a stop).
    void close_between_requests();

    // Waits until the listening socket `listen_fd` (when not -1 and no held connection is about to
    // bring a request) or a held connection has something, or a held connection's deadline passes, or a signal comes (with `signal_mask`
    // in place while waiting); then gives each ready connection a turn and closes the ones that
    // ended or passed their deadline. Returns true when `listen_fd` has a connection waiting.
    // Returns false at once when there is nothing to wait on. Throws std::system_error when the
    // wait fails for another reason than a signal.
    bool wait_and_serve(int listen_fd, const sigset_t& signal_mask, const ConnectionTurn& turn);

  private:
    struct Held {
        UniqueFd fd;
        FastCgiConnection connection;
        Held(UniqueFd f, const ConnectionLimits& limits)
            : fd(std::move(f)), connection(fd.get(), limits) {}
    };
    // True when connection `held` opened or brought part of a request within the grace below.
    static bool request_coming(const Held& held, FastCgiConnection::Clock::time_point now);
    // Gives connection `held` its turn; false when it is to be closed.
    bool serve_turn(Held& held, bool readable, const ConnectionTurn& turn);

    std::vector<std::unique_ptr<Held>> held_;  // in the order they were accepted
};

}  // namespace dossierxml
