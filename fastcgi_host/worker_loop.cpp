#include "fastcgi_host/worker_loop.hpp"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include "config/diagnostics.hpp"
#include "config/setting_numbers.hpp"
#include "config/settings.hpp"
#include "fastcgi_host/handoff.hpp"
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

// SIGTERM and SIGINT set the stop flag; they are blocked except while the worker waits for its
// next request, so a request in progress is never interrupted. A reload is the supervisor's;
// SIGUSR1 and SIGUSR2 mean nothing to the service and a web server that drops a connection must
// not end the process. Returns the mask to wait with.
sigset_t install_signals() {
    struct sigaction action{};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait must end
    action.sa_handler = on_stop_signal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    for (const int ignored : {SIGPIPE, SIGHUP, SIGUSR1, SIGUSR2})
        std::signal(ignored, SIG_IGN);
    sigset_t handled, waiting;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    ::sigprocmask(SIG_BLOCK, &handled, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    return waiting;
}

bool failed_answer(const Answer& answer) {
    return answer.head.empty() || answer.head.rfind("Status: 5", 0) == 0;
}

// Diagnostics of a request go to its error stream, which the web server keeps in its error log.
void to_request_errors(void* errors, const std::string& line) {
    static_cast<std::string*>(errors)->append(line);
}

void log_connection_failure(const std::string& what) noexcept {
    log_failure(what);
}

// The worker's loop; see serve_handed_requests.
class HandedRequests {
  public:
    HandedRequests(int handoff, const RequestHandler& answer, ServeHooks& hooks,
                   const ConnectionLimits& limits)
        : handoff_(handoff), answer_(answer), hooks_(hooks), limits_(limits),
          frames_(limits.max_params + 64) {}

    int run();

  private:
    // Reads what the supervisor sent and acts on every whole frame; false once the worker ends.
    bool take_frames();
    bool act(const Frame& frame);
    void serve(const ServeOrder& order);
    Answer handle(const FastCgiRequest& request);
    void report(const DoneReport& report);

    int handoff_;
    const RequestHandler& answer_;
    ServeHooks& hooks_;
    ConnectionLimits limits_;
    FrameReader frames_;
    UniqueFd received_;  // a descriptor that came with the frames not yet taken
    // The connection this worker answered last, whose descriptor it keeps while it has nothing
    // else to do: the supervisor hands its next request over without sending it again.
    std::optional<ConnectionId> kept_id_;
    UniqueFd kept_fd_;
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
            log_connection_failure(std::string("a FastCGI request failed unanswered: ") +
                                   e.what());
            hooks_.request_answered(true);
            throw;
        }
    }
    answer.errors = errors + answer.errors;
    hooks_.request_answered(failed_answer(answer));
    return answer;
}

void HandedRequests::report(const DoneReport& done) {
    send_frame(handoff_, encode_done(done), -1, kReportWait);
}

void HandedRequests::serve(const ServeOrder& order) {
    if (order.with_descriptor) {
        DOSSIERXML_INVARIANT(received_.valid());
        kept_id_ = order.connection;
        kept_fd_ = std::move(received_);
    }
    DOSSIERXML_INVARIANT(kept_id_ == order.connection && kept_fd_.valid());
    bool written = false;
    try {
        const Answer answer = handle(order.request);
        written = !write_answer(kept_fd_.get(), limits_, order.request.id(), answer,
                                &log_connection_failure);
    } catch (const std::exception&) {
        // Not answered: the connection ends, and with it the request.
    }
    hooks_.request_ended();
    const bool keep = written && order.request.keep_connection();
    if (!keep) {
        kept_id_.reset();
        kept_fd_.reset();
    }
    ending_ = ending_ || hooks_.retiring();
    report(DoneReport{order.connection, keep, ending_});
}

bool HandedRequests::act(const Frame& frame) {
    switch (frame.kind) {
        case HandoffKind::Serve:
            serve(decode_serve(frame.body, limits_.max_params));
            return !ending_;
        case HandoffKind::Forget:
            if (kept_id_ == decode_connection(frame.body)) {
                kept_id_.reset();
                kept_fd_.reset();
            }
            return true;
        case HandoffKind::Stop:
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

int HandedRequests::run() {
    const sigset_t waiting_mask = install_signals();
    try {
        send_frame(handoff_, encode_frame(HandoffKind::Ready, ""), -1, kReportWait);
        for (;;) {
            hooks_.waiting_for_request();
            pollfd watched{handoff_, POLLIN, 0};
            // Once a stop came, only what has arrived already is taken.
            const timespec no_wait{0, 0};
            const int rc =
                ::ppoll(&watched, 1, stop_requested != 0 ? &no_wait : nullptr, &waiting_mask);
            if (rc < 0 && errno != EINTR)
                throw HandoffError("waiting for requests failed");
            // A stop signal: what the supervisor handed over already is still answered.
            if (stop_requested != 0 && rc <= 0)
                break;
            if (rc > 0 && !take_frames())
                break;
        }
    } catch (const HandoffError& e) {
        write_to_standard_error(std::string("dossierxml: ") + e.what() + "\n");
        hooks_.stopping();
        return 1;
    }
    hooks_.stopping();
    return 0;
}

}  // namespace

int serve_handed_requests(int handoff, const RequestHandler& answer, ServeHooks& hooks,
                          const ConnectionLimits& limits) {
    HandedRequests loop(handoff, answer, hooks, limits);
    return loop.run();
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
