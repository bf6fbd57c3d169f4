#include "fastcgi_host/worker_loop.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "config/diagnostics.hpp"
#include "config/setting_numbers.hpp"
#include "config/settings.hpp"
#include "fastcgi_host/handoff.hpp"
#include "fastcgi_host/process_signals.hpp"
#include "util/invariant.hpp"

namespace dossierxml {
namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int) {
    stop_requested = 1;
}

// How long the worker waits for room to tell the supervisor something: it reads its socket in
// its one loop, so only a supervisor that stopped can make this wait.
constexpr auto kReportWait = std::chrono::seconds(5);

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

// What the worker looks at of the connection it keeps before it takes a request from it: a web
// server's request is a few kilobytes; a larger one is left to the pool, which reads any size.
constexpr std::size_t kKeptPeek = 64 * 1024;

// The worker's loop; see serve_handed_requests.
class HandedRequests {
  public:
    HandedRequests(int handoff, const RequestHandler& answer, ServeHooks& hooks,
                   const ConnectionLimits& limits)
        : handoff_(handoff),
          answer_(answer),
          hooks_(hooks),
          limits_(limits),
          frames_(limits.max_params + 64),
          peeked_(kKeptPeek) {}

    int run(const sigset_t& waiting_mask);

  private:
    // Reads what the supervisor sent and acts on every whole frame; false once the worker ends.
    bool take_frames();
    bool act(const Frame& frame);
    void serve(const ServeOrder& order);
    // Answers `request` on the kept connection; true when the connection stays open.
    bool answer_on_kept(const FastCgiRequest& request);
    // A request that came on the kept connection, answered here when it is whole and the turn is
    // free; anything else gives the connection back to the pool, which reads every case.
    void take_kept_request();
    // The kept connection goes back to the pool (closed when `close`).
    void give_back(bool close);
    // The worker retires after a request: its turn closes and what it keeps goes back first.
    void retire_if_told();
    Answer handle(const FastCgiRequest& request);
    void send(const std::string& frame) { send_frame(handoff_, frame, -1, kReportWait); }

    int handoff_;
    const RequestHandler& answer_;
    ServeHooks& hooks_;
    ConnectionLimits limits_;
    FrameReader frames_;
    UniqueFd received_;  // a descriptor that came with the frames not yet taken
    // The connection this worker answered last, which it keeps while it has nothing else to do:
    // its next request is answered here, without the supervisor.
    std::optional<ConnectionId> kept_id_;
    UniqueFd kept_fd_;
    std::chrono::steady_clock::time_point kept_until_{};
    bool kept_turn_refused_ = false;  // the supervisor took the turn: a request is on its way
    std::vector<char> peeked_;
    bool ending_ = false;
};

Answer HandedRequests::handle(const FastCgiRequest& request) {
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

bool HandedRequests::answer_on_kept(const FastCgiRequest& request) {
    bool written = false;
    try {
        const Answer answer = handle(request);
        written =
            !write_answer(kept_fd_.get(), limits_, request.id(), answer, &log_connection_failure);
    } catch (const std::exception&) {
        // Not answered: the connection ends, and with it the request.
    }
    hooks_.request_ended();
    kept_until_ = std::chrono::steady_clock::now() + limits_.idle_timeout;
    ending_ = ending_ || hooks_.retiring();
    return written && request.keep_connection();
}

void HandedRequests::give_back(bool close) {
    if (!kept_id_)
        return;
    const ConnectionId id = *kept_id_;
    kept_id_.reset();
    kept_fd_.reset();
    send(encode_unpark(UnparkNotice{id, close}));
}

void HandedRequests::retire_if_told() {
    if (!ending_)
        return;
    hooks_.close_turns();
    give_back(false);
}

void HandedRequests::serve(const ServeOrder& order) {
    // The turn is the supervisor's: what this worker kept goes back to the pool first.
    if (kept_id_ != order.connection)
        give_back(false);
    if (order.with_descriptor) {
        DOSSIERXML_INVARIANT(received_.valid());
        kept_id_ = order.connection;
        kept_fd_ = std::move(received_);
    }
    DOSSIERXML_INVARIANT(kept_id_ == order.connection && kept_fd_.valid());
    kept_turn_refused_ = false;
    const bool keep = answer_on_kept(order.request);
    if (!keep) {
        kept_id_.reset();
        kept_fd_.reset();
    }
    if (ending_) {
        hooks_.close_turns();
        kept_id_.reset();
        kept_fd_.reset();
    } else {
        hooks_.free_turn();
    }
    send(encode_done(DoneReport{order.connection, keep, ending_}));
}

void HandedRequests::take_kept_request() {
    const ssize_t n =
        ::recv(kept_fd_.get(), peeked_.data(), peeked_.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    std::optional<fastcgi::PlainRequest> plain;
    if (n > 0)
        plain = fastcgi::plain_request(
            std::string_view(peeked_.data(), static_cast<std::size_t>(n)), limits_.max_params);
    if (!plain) {
        give_back(false);  // closed, half a request, or something the pool's reader answers
        return;
    }
    if (!hooks_.take_kept_turn()) {
        kept_turn_refused_ = true;
        return;
    }
    // Exactly the request's bytes: whatever follows stays for the next reader.
    for (std::size_t taken = 0; taken < plain->length;) {
        const ssize_t got = ::recv(kept_fd_.get(), peeked_.data(), plain->length - taken, 0);
        if (got <= 0 && errno != EINTR)
            break;
        taken += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    const FastCgiRequest request(plain->id, plain->keep_connection, std::move(plain->params));
    if (!answer_on_kept(request))
        give_back(true);
    if (ending_) {
        retire_if_told();
    } else if (hooks_.free_turn()) {
        send(encode_frame(HandoffKind::Ready, ""));  // requests wait: this worker is free
    }
}

bool HandedRequests::act(const Frame& frame) {
    switch (frame.kind) {
        case HandoffKind::Serve:
            serve(decode_serve(frame.body, limits_.max_params));
            return !ending_;
        case HandoffKind::Forget:
            // The pool wants the connection back (a stop, or the connection is gone).
            if (kept_id_ == decode_connection(frame.body))
                give_back(false);
            return true;
        case HandoffKind::Stop:
            hooks_.close_turns();
            give_back(false);
            return false;
        default:
            throw HandoffError("a worker was sent a message of the supervisor's");
    }
}

bool HandedRequests::take_frames() {
    if (!receive_some(handoff_, frames_, received_))
        return false;  // the supervisor is gone
    while (const std::optional<Frame> frame = frames_.next()) {
        if (!act(*frame))
            return false;
    }
    return true;
}

int HandedRequests::run(const sigset_t& waiting_mask) {
    send(encode_frame(HandoffKind::Ready, ""));
    for (;;) {
        hooks_.waiting_for_request();
        pollfd watched[2] = {{handoff_, POLLIN, 0}, {-1, POLLIN, 0}};
        if (kept_fd_.valid() && !kept_turn_refused_)
            watched[1].fd = kept_fd_.get();
        // Once a stop came, only what has arrived already is taken.
        timespec timeout{0, 0};
        if (stop_requested == 0 && kept_fd_.valid())
            timeout = poll_timeout_until(kept_until_);
        const bool wait_forever = stop_requested == 0 && !kept_fd_.valid();
        const int rc = ::ppoll(watched, 2, wait_forever ? nullptr : &timeout, &waiting_mask);
        if (rc < 0 && errno != EINTR)
            throw HandoffError("waiting for requests failed");
        if (stop_requested != 0 && rc <= 0) {
            hooks_.close_turns();
            give_back(false);
            return 0;
        }
        if (watched[0].revents != 0) {
            if (!take_frames())
                return 0;
        } else if (watched[1].revents != 0 && kept_fd_.valid()) {
            take_kept_request();
            if (ending_)
                return 0;
        } else if (rc == 0 && kept_fd_.valid() && std::chrono::steady_clock::now() >= kept_until_) {
            give_back(true);  // no request within the idle timeout
        }
    }
}

}  // namespace

int serve_handed_requests(int handoff, const RequestHandler& answer, ServeHooks& hooks,
                          const ConnectionLimits& limits) {
    // A worker's dispositions (process_signals.hpp): SIGTERM and SIGINT set the stop flag.
    const sigset_t waiting_mask = take_signals({&on_stop_signal}).waiting;
    HandedRequests loop(handoff, answer, hooks, limits);
    int code = 0;
    try {
        code = loop.run(waiting_mask);
    } catch (const HandoffError& e) {
        write_to_standard_error(std::string("dossierxml: ") + e.what() + "\n");
        code = 1;
    }
    hooks.stopping();
    return code;
}

ConnectionLimits connection_limits_setting(unsigned workers) {
    ConnectionLimits limits;
    limits.max_params = static_cast<std::size_t>(setting_number(Setting::MaxParams));
    limits.idle_timeout = std::chrono::seconds(setting_number(Setting::IdleTimeout));
    limits.workers = workers;
    limits.max_connections = static_cast<unsigned>(setting_number(Setting::MaxConnections));
    return limits;
}

HubSettings hub_settings(unsigned workers) {
    HubSettings settings;
    settings.limits = connection_limits_setting(workers);
    settings.max_pending_bytes = static_cast<std::size_t>(setting_number(Setting::MaxPendingMemory))
                                 << 20;
    try {
        settings.allowed = allowed_clients_setting();
    } catch (const AccessError& e) {
        log_always(std::string(e.what()) + "; only loopback clients are served");
    }
    return settings;
}

AllowedClients allowed_clients_setting() {
    return AllowedClients::parse(setting_text(Setting::AllowedClients));
}

UniqueFd listen_as_told(const ListenAddress& address, bool allow_root) {
    UniqueFd fd(open_listener(address));
    if (address.kind == ListenAddress::Kind::Unix)
        restrict_socket_file(address.path, setting_text(Setting::SocketGroup));
    give_up_root(setting_text(Setting::FastCgiUser), allow_root);
    return fd;
}

}  // namespace dossierxml
