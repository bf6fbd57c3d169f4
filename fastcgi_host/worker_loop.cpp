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
#include "util/invariant.hpp"

namespace dossierxml {
namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int) {
    stop_requested = 1;
}

// How long the worker waits for room to tell the supervisor something: it reads its socket in
// its one loop, so only a supervisor that stopped can make this wait.
constexpr auto kReportWait = std::chrono::seconds(5);
// What the worker reads of a connection before it answers: a web server's request is a few
// kilobytes; more is left to the hub, which reads any size.
constexpr std::size_t kMostArrived = kMostGivenBack;
static_assert(kMostArrived <= fastcgi::RecordReader::kBufferSize / 2);
// How long a connection just accepted may take to bring its first bytes before it goes to the
// hub: a web server writes its request right after it connects, but the worker may be woken
// before the bytes arrive (a TCP listener tells of a connection only once bytes came).
constexpr auto kFirstBytesWait = std::chrono::milliseconds(2);
// How often a worker that may not accept (the pool at MaxConnections) looks again, and how long
// accepting rests after it failed for want of descriptors or memory.
constexpr int kAcceptRecheckMs = 50;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// What a closing connection may still bring, read and dropped before the close so that the close
// is a FIN, never a reset over unread bytes; past it the hub lingers on it.
constexpr int kDrainReads = 4;

// The epoll entries' tags.
enum Watched : std::uint32_t { kHandoff = 0, kKept = 1, kListening = 2 };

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

// A refused client is logged the first time and then once a minute per address by each worker (at
// once, before the connection closes, so that the line is there when the client sees the close).
void note_refused_client(RefusalLog& refusals, const sockaddr* peer, socklen_t length) {
    const std::string address = peer_text(peer, length);
    if (refusals.should_log(address, std::time(nullptr))) {
        log_always("refused a FastCGI connection from " + address + ": not in " +
                   setting_name(Setting::AllowedClients));
    }
}

// A connection the worker has: one it accepted (no id: its descriptor is the only one), or one
// the hub lent it (the hub's id; the hub has a descriptor too).
struct Held {
    std::optional<ConnectionId> id;
    UniqueFd fd;
    std::string arrived;  // read of it and not answered yet
    Clock::time_point until{};
};

// What one read of a connection gave.
enum class Arrival { Nothing, Request, Part, Closed };

// The worker's loop; see serve_connections.
class WorkerLoop {
  public:
    WorkerLoop(int listen_fd, int handoff, const RequestHandler& answer, ServeHooks& hooks,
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

    int run(const sigset_t& waiting_mask);

  private:
    // Reads what the supervisor sent and acts on every whole frame; false once the worker ends.
    bool take_frames();
    bool act(const Frame& frame);
    void serve(const ServeOrder& order);
    // Accepts one connection when another worker has not, and answers it or gives it to the hub.
    void accept_one();
    // A connection accepted or kept brought bytes: its request is answered when whole.
    void take_request(Held held, bool just_accepted);
    Arrival read_once(Held& held, std::optional<fastcgi::PlainRequest>& plain, bool may_wait);
    // Answers `request` on `fd`; true when it was written whole and the connection stays open.
    bool answer_on(int fd, const FastCgiRequest& request);
    Answer handle(const FastCgiRequest& request);
    // After an answer on `held`: kept when `keep` and the worker goes on, else given back or
    // closed.
    void after_answer(Held held, bool keep);
    // `held` goes to the hub, with what was read of it (closed there when `close`).
    void give(Held& held, bool close);
    void give_back_kept(bool close);
    // Closes `held`: the worker's own with a FIN, after what has arrived is dropped; the hub's is
    // given back to be closed there.
    void finish(Held& held);
    void end_own_request();
    std::optional<Held> take_kept();
    // Closes the worker's descriptor of `held` (the hub may still have one).
    void release(Held& held);
    void watch_listening(bool on);
    void watch_kept();
    int wait_ms() const;
    void control(int op, int fd, std::uint32_t events, std::uint32_t tag);
    void send(const std::string& frame) { send_frame(handoff_, frame, -1, kReportWait); }

    int listen_;
    int handoff_;
    const RequestHandler& answer_;
    ServeHooks& hooks_;
    HubSettings settings_;
    FrameReader frames_;
    ReceivedDescriptors received_;  // the descriptors that came with the frames not yet taken
    UniqueFd epoll_;
    // The connection this worker answered last, which it keeps while it has nothing else to do:
    // its next request is answered here, without the supervisor.
    std::optional<Held> kept_;
    bool kept_turn_refused_ = false;  // the supervisor took the turn: a request is on its way
    int kept_watched_ = -1;           // the descriptor of kept_ in the epoll set
    bool listening_ = false;          // the listening socket is in the epoll set
    bool draining_ = false;           // a stop: no more connections accepted
    bool ending_ = false;
    Clock::time_point accept_resume_{};
    int accept_failures_ = 0;
    RefusalLog refusals_;
    std::vector<char> buffer_;
};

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
        release(held);  // nothing unread (or the web server closed first): a FIN
        hooks_.connection_closed();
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
    if (keep && !ending_) {
        held.until = Clock::now() + settings_.limits.idle_timeout;
        kept_ = std::move(held);
        return;
    }
    if (keep)
        give(held, false);  // the worker retires: the web server's next request goes to another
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
        fd.reset();  // closed before a byte of it is read
        hooks_.connection_closed();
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

}  // namespace

int serve_connections(int listen_fd, int handoff, const RequestHandler& answer, ServeHooks& hooks,
                      const HubSettings& settings) {
    // A worker's dispositions (process_signals.hpp): SIGTERM and SIGINT set the stop flag.
    const sigset_t waiting_mask = take_signals({&on_stop_signal}).waiting;
    int code = 0;
    try {
        WorkerLoop loop(listen_fd, handoff, answer, hooks, settings);
        code = loop.run(waiting_mask);
    } catch (const HandoffError& e) {
        write_to_standard_error(std::string("dossierxml: ") + e.what() + "\n");
        code = 1;
    }
    hooks.stopping();
    return code;
}

}  // namespace dossierxml
