#include "fastcgi_host/worker_loop.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/diagnostics.hpp"
#include "config/setting_numbers.hpp"
#include "config/settings.hpp"
#include "fastcgi_host/handoff.hpp"
#include "fastcgi_host/process_signals.hpp"
#include "fastcgi_host/worker_state.hpp"
#include "util/invariant.hpp"

namespace dossierxml::serving {
namespace {

volatile std::sig_atomic_t stop_requested = 0;

}  // namespace

extern "C" void on_stop_signal(int) {
    stop_requested = 1;
}

WorkerLoop::WorkerLoop(int listen_fd, int handoff, const RequestHandler& answer, ServeHooks& hooks,
                       const HubSettings& settings)
    : listen_(listen_fd),
      handoff_(handoff),
      answer_(answer),
      hooks_(hooks),
      settings_(settings),
      frames_(settings.limits.max_params + 64),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      buffer_(kMostArrived) {
    if (!epoll_.valid())
        throw HandoffError(std::string("a worker cannot wait: ") + std::strerror(errno));
    control(EPOLL_CTL_ADD, handoff_, EPOLLIN, kHandoff);
}

void WorkerLoop::control(int op, int fd, std::uint32_t events, std::uint32_t tag) {
    epoll_event event{};
    event.events = events;
    event.data.u32 = tag;
    if (::epoll_ctl(epoll_.get(), op, fd, &event) != 0 && op != EPOLL_CTL_DEL)
        throw HandoffError(std::string("a worker cannot wait on a socket: ") +
                           std::strerror(errno));
}

void WorkerLoop::watch_listening(bool on) {
    if (on == listening_ || listen_ < 0)
        return;
    // One idle worker is woken per connection; an exclusive entry cannot be modified, only
    // removed and added again.
    control(on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listen_, EPOLLIN | EPOLLEXCLUSIVE, kListening);
    listening_ = on;
}

void WorkerLoop::watch_kept() {
    const int wanted = kept_ && !kept_turn_refused_ ? kept_->fd.get() : -1;
    if (wanted == kept_watched_)
        return;
    if (kept_watched_ >= 0)
        control(EPOLL_CTL_DEL, kept_watched_, 0, kKept);
    if (wanted >= 0)
        control(EPOLL_CTL_ADD, wanted, EPOLLIN, kKept);
    kept_watched_ = wanted;
}

std::optional<Held> WorkerLoop::take_kept() {
    // It stays in the epoll set while it is answered: kept again, it needs no new entry.
    kept_turn_refused_ = false;
    return std::exchange(kept_, std::nullopt);
}

void WorkerLoop::release(Held& held) {
    // Out of the epoll set before its descriptor closes: the hub's copy would keep it there.
    if (held.fd.valid() && held.fd.get() == kept_watched_) {
        control(EPOLL_CTL_DEL, kept_watched_, 0, kKept);
        kept_watched_ = -1;
    }
    held.fd.reset();
}

void WorkerLoop::accept_one() {
    if (!hooks_.take_own_turn())
        return;  // the supervisor hands this worker a request: that comes first
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    UniqueFd fd(::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &length,
                          SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
            // Out of descriptors or memory: accepting rests a moment instead of spinning on a
            // socket that stays readable.
            if (++accept_failures_ % 100 == 1)
                log_always(std::string("accepting a FastCGI connection failed: ") +
                           std::strerror(errno));
            accept_resume_ = Clock::now() + kAcceptPause;
        }
        end_own_request();  // another worker took it, or it failed
        return;
    }
    accept_failures_ = 0;
    const bool crowded = hooks_.connection_opened();
    const auto* address = reinterpret_cast<const sockaddr*>(&peer);
    if (!settings_.allowed.allows(address, length)) {
        note_refused_client(refusals_, address, length);
        hooks_.connection_closed();
        fd.reset();  // closed before a byte of it is read
    } else {
        if (crowded)
            send(encode_frame(HandoffKind::Crowded, ""));
        // A new connection taken: the one kept goes to the hub, which reads it meanwhile.
        give_back_kept(false);
        take_request(Held{std::nullopt, std::move(fd), {}, {}}, true);
    }
    end_own_request();
}

void WorkerLoop::serve(const ServeOrder& order) {
    // The turn is the supervisor's: what this worker kept goes back to the hub first.
    if (kept_ && kept_->id != order.connection)
        give_back_kept(false);
    std::optional<Held> held = take_kept();
    if (order.with_descriptor) {
        if (held)
            release(*held);
        held = Held{order.connection, take_descriptor(received_), {}, {}};
    }
    DOSSIERXML_INVARIANT(held && held->id == order.connection && held->fd.valid());
    const bool keep = answer_on(held->fd.get(), order.request);
    if (keep && !ending_) {
        held->until = Clock::now() + settings_.limits.idle_timeout;
        kept_ = std::move(held);
    } else {
        release(*held);  // the hub has the connection: it closes it, or reads its next request
    }
    if (ending_)
        hooks_.close_turns();
    else
        hooks_.free_turn();
    send(encode_done(DoneReport{order.connection, keep, ending_}));
}

bool WorkerLoop::act(const Frame& frame) {
    switch (frame.kind) {
        case HandoffKind::Serve:
            serve(decode_serve(frame.body, settings_.limits.max_params));
            return !ending_;
        case HandoffKind::AskBack:
            // The hub wants the connection back (a stop, or the connection is gone).
            if (kept_ && kept_->id == decode_connection(frame.body))
                give_back_kept(false);
            return true;
        case HandoffKind::Drain:
            draining_ = true;
            watch_listening(false);
            give_back_kept(false);
            return true;
        case HandoffKind::Stop:
            hooks_.close_turns();
            give_back_kept(false);
            return false;
        default:
            throw HandoffError("a worker was sent a message of the supervisor's");
    }
}

bool WorkerLoop::take_frames() {
    if (!receive_some(handoff_, frames_, received_))
        return false;  // the supervisor is gone
    while (const std::optional<Frame> frame = frames_.next()) {
        if (!act(*frame))
            return false;
    }
    return true;
}

int WorkerLoop::wait_ms() const {
    // Once a stop came, only what has arrived already is taken.
    if (stop_requested != 0)
        return 0;
    int ms = -1;
    const auto until = [&](Clock::time_point at) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
        const int bounded = static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
        ms = ms < 0 ? bounded : std::min(ms, bounded);
    };
    if (kept_)
        until(kept_->until);
    if (!listening_ && !draining_ && listen_ >= 0)
        ms = ms < 0 ? kAcceptRecheckMs : std::min(ms, kAcceptRecheckMs);
    return ms;
}

int WorkerLoop::run(const sigset_t& waiting_mask) {
    send(encode_frame(HandoffKind::Ready, ""));
    for (;;) {
        hooks_.waiting_for_request();
        watch_listening(!draining_ && !ending_ && stop_requested == 0 &&
                        Clock::now() >= accept_resume_ && hooks_.may_accept());
        watch_kept();
        epoll_event events[3];
        const int n = ::epoll_pwait(epoll_.get(), events, 3, wait_ms(), &waiting_mask);
        if (n < 0 && errno != EINTR)
            throw HandoffError("waiting for requests failed");
        if (stop_requested != 0 && n <= 0) {
            hooks_.close_turns();
            give_back_kept(false);
            return 0;
        }
        bool ready[3] = {false, false, false};
        for (int i = 0; i < n; ++i)
            ready[events[i].data.u32] = true;
        if (ready[kHandoff]) {
            if (!take_frames())
                return 0;
        } else if (ready[kKept] && kept_) {
            if (!hooks_.take_own_turn()) {
                kept_turn_refused_ = true;  // a request is on its way from the supervisor
                continue;
            }
            take_request(*take_kept(), false);
            end_own_request();
        } else if (ready[kListening] && listening_) {
            accept_one();
        } else if (n == 0 && kept_ && Clock::now() >= kept_->until) {
            std::optional<Held> idle = take_kept();
            finish(*idle);  // no request within the idle timeout
        }
        if (ending_)
            return 0;
    }
}

}  // namespace dossierxml::serving

namespace dossierxml {

int serve_connections(int listen_fd, int handoff, const RequestHandler& answer, ServeHooks& hooks,
                      const HubSettings& settings) {
    // A worker's dispositions (process_signals.hpp): SIGTERM and SIGINT set the stop flag.
    const sigset_t waiting_mask = take_signals({&serving::on_stop_signal}).waiting;
    int code = 0;
    try {
        serving::WorkerLoop loop(listen_fd, handoff, answer, hooks, settings);
        code = loop.run(waiting_mask);
    } catch (const HandoffError& e) {
        write_to_standard_error(std::string("dossierxml: ") + e.what() + "\n");
        code = 1;
    }
    hooks.stopping();
    return code;
}

}  // namespace dossierxml
