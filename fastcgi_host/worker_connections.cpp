#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "config/diagnostics.hpp"
#include "fastcgi_host/worker_state.hpp"

namespace dossierxml::serving {
namespace {

// An answer the pool counts as failed: a 5xx status, or none at all.
bool failed_answer(const Answer& answer) {
    return answer.status == 0 || answer.status >= 500;
}

// Diagnostics of a request go to its error stream, which the web server keeps in its error log.
void to_request_errors(void* errors, const std::string& line) {
    static_cast<std::string*>(errors)->append(line);
}

void log_connection_failure(const std::string& what) noexcept {
    log_failure(what);
}

}  // namespace

Answer WorkerLoop::handle(const FastCgiRequest& request) {
    if (auto own = hooks_.own_answer(request))
        return std::move(*own);
    hooks_.request_started(request);
    std::string errors;
    Answer answer;
    {
        const ScopedFailureSink sink(&to_request_errors, &errors);
        try {
            answer = answer_(request);
        } catch (const std::exception& e) {
            log_connection_failure(std::string("a FastCGI request failed unanswered: ") + e.what());
            hooks_.request_answered(true);
            throw;
        }
    }
    answer.errors = errors + answer.errors;
    hooks_.request_answered(failed_answer(answer));
    return answer;
}

bool WorkerLoop::answer_on(int fd, const FastCgiRequest& request) {
    bool written = false;
    try {
        const Answer answer = handle(request);
        written =
            !write_answer(fd, settings_.limits, request.id(), answer, &log_connection_failure);
    } catch (const std::exception&) {
        // Not answered: the connection ends, and with it the request.
    }
    hooks_.request_ended();
    ending_ = ending_ || hooks_.retiring();
    return written && request.keep_connection();
}

void WorkerLoop::give(Held& held, bool close) {
    if (held.id) {
        send(encode_give_back(GiveBackNotice{*held.id, close, std::move(held.arrived)}));
    } else {
        send_frame(handoff_, encode_give_back(GiveBackNotice{0, close, std::move(held.arrived)}),
                   held.fd.get(), kReportWait);
        hooks_.connection_given();
    }
    release(held);
}

void WorkerLoop::give_back_kept(bool close) {
    if (std::optional<Held> held = take_kept())
        give(*held, close);
}

void WorkerLoop::finish(Held& held) {
    if (held.id) {
        give(held, true);
        return;
    }
    for (int reads = 0; reads < kDrainReads; ++reads) {
        const ssize_t n = ::recv(held.fd.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        // Out of the pool's count before the web server can see the close.
        hooks_.connection_closed();
        release(held);  // nothing unread (or the web server closed first): a FIN
        return;
    }
    give(held, true);  // it keeps sending: the hub reads and drops the rest
}

Arrival WorkerLoop::read_once(Held& held, std::optional<fastcgi::PlainRequest>& plain,
                              bool may_wait) {
    const std::size_t max_params = settings_.limits.max_params;
    if ((plain = fastcgi::plain_request(held.arrived, max_params)))
        return Arrival::Request;  // one that came right behind the last
    const std::size_t room = kMostArrived - std::min(kMostArrived, held.arrived.size());
    if (room == 0)
        return Arrival::Part;
    for (;;) {
        const ssize_t n = ::recv(held.fd.get(), buffer_.data(), room, MSG_DONTWAIT);
        if (n > 0) {
            held.arrived.append(buffer_.data(), static_cast<std::size_t>(n));
            plain = fastcgi::plain_request(held.arrived, max_params);
            return plain ? Arrival::Request : Arrival::Part;
        }
        if (n == 0)
            return Arrival::Closed;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Arrival::Closed;
        if (!may_wait)
            return Arrival::Nothing;
        may_wait = false;
        pollfd watched{held.fd.get(), POLLIN, 0};
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBytesWait);
        if (::poll(&watched, 1, static_cast<int>(ms.count())) <= 0)
            return Arrival::Nothing;
    }
}

void WorkerLoop::after_answer(Held held, bool keep) {
    if (keep && !ending_ && held.arrived.empty()) {
        held.until = Clock::now() + settings_.limits.idle_timeout;
        kept_ = std::move(held);
        return;
    }
    // The worker retires, or bytes came behind the request (no readiness would tell of them): the
    // web server's next request goes to the hub.
    if (keep)
        give(held, false);
    else
        finish(held);
}

void WorkerLoop::end_own_request() {
    if (ending_) {
        hooks_.close_turns();
        give_back_kept(false);
    } else if (hooks_.free_turn()) {
        send(encode_frame(HandoffKind::Ready, ""));  // requests wait: this worker is free
    }
}

void WorkerLoop::take_request(Held held, bool just_accepted) {
    std::optional<fastcgi::PlainRequest> plain;
    const Arrival arrival = read_once(held, plain, just_accepted);
    if (arrival == Arrival::Nothing && !just_accepted) {
        kept_ = std::move(held);  // woken for nothing: it stays kept
        return;
    }
    if (arrival == Arrival::Closed && held.arrived.empty()) {
        finish(held);  // the web server closed it between requests
        return;
    }
    if (arrival != Arrival::Request) {
        give(held, false);  // part of a request, or what the hub's reader answers
        return;
    }
    const FastCgiRequest request(plain->id, plain->keep_connection, std::move(plain->params));
    held.arrived.erase(0, plain->length);
    const bool keep = answer_on(held.fd.get(), request);
    after_answer(std::move(held), keep);
}

}  // namespace dossierxml::serving
