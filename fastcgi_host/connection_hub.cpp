#include "fastcgi_host/connection_hub.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "config/diagnostics.hpp"
#include "config/setting_numbers.hpp"
#include "util/invariant.hpp"

namespace dossierxml {
namespace {

// How long a connection being closed may still bring bytes, which are read and dropped so that
// the close is a FIN and never a reset over unread bytes.
constexpr auto kLinger = std::chrono::seconds(2);
// The connections accepted in one turn at most, so that a flood cannot starve the others.
constexpr int kAcceptsPerTurn = 64;
// How long accepting rests after it failed for want of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

void log_connection_failure(const std::string& what) noexcept {
    log_failure(what);
}

// A refused client is logged the first time and then once a minute per address.
void note_refused_client(RefusalLog& refusals, const sockaddr* peer, socklen_t length) {
    const std::string address = peer_text(peer, length);
    if (refusals.should_log(address, std::time(nullptr))) {
        log_always("refused a FastCGI connection from " + address + ": not in " +
                   setting_name(Setting::AllowedClients));
    }
}

}  // namespace

ConnectionHub::ConnectionHub(int listen_fd, HubSettings settings)
    : listen_fd_(listen_fd), settings_(std::move(settings)) {
    // The hub must never wait for one web server while others have bytes for it.
    settings_.limits.may_wait_to_write = false;
}

ConnectionHub::~ConnectionHub() = default;

void ConnectionHub::apply(HubSettings settings) {
    settings_ = std::move(settings);
    settings_.limits.may_wait_to_write = false;
}

std::size_t ConnectionHub::held() const {
    return held_.size();
}

std::size_t ConnectionHub::answering() const {
    return static_cast<std::size_t>(std::count_if(
        held_.begin(), held_.end(), [](const auto& h) { return h.second.state == State::Lent; }));
}

bool ConnectionHub::drained() const {
    return stopping_ && std::none_of(held_.begin(), held_.end(), [](const auto& h) {
               return h.second.state != State::Closing;
           });
}

void ConnectionHub::watch(std::vector<pollfd>& watched, std::optional<Clock::time_point>& until) {
    const auto due = [&](Clock::time_point at) { until = until ? std::min(*until, at) : at; };
    watched_ids_.clear();
    const Clock::time_point now = Clock::now();
    for (auto& [id, held] : held_) {
        if (held.state == State::Reading) {
            if (paused_ && held.connection.idle() && !held.connection.has_arrived_records())
                continue;  // left in the kernel's buffers for the new image
            due(held.connection.has_arrived_records() ? now : held.connection.deadline());
        } else if (held.state == State::Closing) {
            due(held.closing_until);
        } else {
            continue;  // waiting for a worker, or with one: not read meanwhile
        }
        watched.push_back(pollfd{held.fd.get(), POLLIN, 0});
        watched_ids_.push_back(id);
    }
    listening_watched_ = !stopping_ && !paused_ && listen_fd_ >= 0 && now >= accept_resume_;
    if (!stopping_ && now < accept_resume_)
        due(accept_resume_);
    if (listening_watched_)
        watched.push_back(pollfd{listen_fd_, POLLIN, 0});
}

void ConnectionHub::serve(const std::vector<pollfd>& watched, std::size_t first,
                          RequestDispatch& dispatch) {
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < watched_ids_.size(); ++i) {
        const auto found = held_.find(watched_ids_[i]);
        if (found == held_.end())
            continue;
        Held& held = found->second;
        const bool readable = watched[first + i].revents != 0;
        if (held.state == State::Closing) {
            linger(held, readable);
            if (!held.fd.valid() || now >= held.closing_until)
                held_.erase(found);
        } else if (held.state == State::Reading) {
            take(found->first, held, readable, dispatch);
        }
    }
    if (listening_watched_ && watched[first + watched_ids_.size()].revents != 0)
        accept_waiting(dispatch);
    if (std::exchange(read_in_part_, false))
        keep_partial_requests_within_cap(dispatch);
}

void ConnectionHub::keep_partial_requests_within_cap(RequestDispatch& dispatch) {
    std::vector<std::pair<Clock::time_point, ConnectionId>> partial;  // by when each began
    std::size_t total = 0;
    for (const auto& [id, held] : held_) {
        if (held.state != State::Reading || held.connection.idle())
            continue;
        total += held.connection.partial_bytes();
        partial.emplace_back(held.connection.deadline(), id);
    }
    if (total <= settings_.max_pending_bytes)
        return;
    std::sort(partial.begin(), partial.end());
    // The one begun last stays, whatever the cap: one request at a time of up to MaxParams is
    // always read.
    partial.pop_back();
    for (const auto& [began, id] : partial) {
        if (total <= settings_.max_pending_bytes)
            return;
        Held& held = held_.at(id);
        total -= held.connection.partial_bytes();
        log_failure(
            "a FastCGI connection with a request read in part is closed: the requests "
            "read in part passed " +
            setting_name(Setting::MaxPendingMemory) + " (" +
            std::to_string(settings_.max_pending_bytes >> 20) + " MiB)");
        begin_close(id, held, dispatch);
    }
}

void ConnectionHub::take(ConnectionId id, Held& held, bool readable, RequestDispatch& dispatch) {
    if (!readable && !held.connection.has_arrived_records()) {
        if (Clock::now() >= held.connection.deadline()) {
            held.connection.expire(&log_connection_failure);
            begin_close(id, held, dispatch);
        }
        return;
    }
    std::optional<FastCgiRequest> request;
    const std::optional<ConnectionEnd> end =
        held.connection.take_arrived(request, &log_connection_failure);
    if (request) {
        if (const std::optional<Answer> answer = dispatch.answer_here(*request)) {
            answer_in_place(id, held, *request, *answer, dispatch);
            return;
        }
        held.request = std::move(request);
        held.state = State::Waiting;
        waiting_.push_back(id);
        dispatch_waiting(dispatch);
    } else if (end) {
        begin_close(id, held, dispatch);
    } else if (!held.connection.idle()) {
        read_in_part_ = true;
    }
}

void ConnectionHub::answer_in_place(ConnectionId id, Held& held, const FastCgiRequest& request,
                                    const Answer& answer, RequestDispatch& dispatch) {
    // A short answer into a connection's empty buffer: written at once, or the connection closes
    // (the hub never waits for one web server).
    const std::optional<ConnectionEnd> failed = write_answer(
        held.fd.get(), settings_.limits, request.id(), answer, &log_connection_failure);
    end_request(id, held, held.connection.answered_elsewhere(!failed && request.keep_connection()),
                dispatch);
}

void ConnectionHub::dispatch_waiting(RequestDispatch& dispatch) {
    while (!waiting_.empty()) {
        const ConnectionId id = waiting_.front();
        const auto found = held_.find(id);
        if (found == held_.end() || found->second.state != State::Waiting) {
            waiting_.pop_front();
            continue;
        }
        Held& held = found->second;
        if (!dispatch.dispatch(id, held.fd.get(), *held.request))
            return;
        waiting_.pop_front();
        held.request.reset();
        held.state = State::Lent;
    }
}

void ConnectionHub::end_request(ConnectionId id, Held& held, std::optional<ConnectionEnd> end,
                                RequestDispatch& dispatch) {
    if (end) {
        begin_close(id, held, dispatch);
        return;
    }
    held.state = State::Reading;
    if (!stopping_)
        return;
    // A stop: a request that has arrived already is still answered, then the connection closes.
    take(id, held, true, dispatch);
    if (held.state == State::Reading && held.connection.idle())
        begin_close(id, held, dispatch);
}

void ConnectionHub::answered(ConnectionId id, bool keep, RequestDispatch& dispatch) {
    const auto found = held_.find(id);
    if (found == held_.end() || found->second.state != State::Lent)
        return;
    Held& held = found->second;
    end_request(id, held, held.connection.answered_elsewhere(keep), dispatch);
}

void ConnectionHub::parked(ConnectionId id) {
    const auto found = held_.find(id);
    if (found != held_.end() && found->second.state == State::Lent)
        found->second.state = State::Parked;
}

void ConnectionHub::unparked(ConnectionId id, bool close, RequestDispatch& dispatch) {
    const auto found = held_.find(id);
    if (found == held_.end() || found->second.state != State::Parked)
        return;
    Held& held = found->second;
    held.state = State::Lent;
    end_request(id, held, held.connection.answered_elsewhere(!close), dispatch);
}

void ConnectionHub::lost(ConnectionId id, RequestDispatch& dispatch) {
    const auto found = held_.find(id);
    if (found == held_.end() ||
        (found->second.state != State::Lent && found->second.state != State::Parked))
        return;
    // Part of an answer may have been written: the connection cannot carry another.
    log_failure("a worker ended while it answered a request: its connection is closed");
    begin_close(id, found->second, dispatch);
}

void ConnectionHub::begin_close(ConnectionId id, Held& held, RequestDispatch& dispatch) {
    dispatch.closed(id);
    held.state = State::Closing;
    held.request.reset();
    // What it held of a request is not kept while it lingers.
    held.connection.forget_request();
    // A FIN now; what the web server still sends is read and dropped until it closes too.
    ::shutdown(held.fd.get(), SHUT_WR);
    held.closing_until =
        Clock::now() + std::min<Clock::duration>(kLinger, settings_.limits.idle_timeout);
    linger(held, true);
}

void ConnectionHub::linger(Held& held, bool readable) {
    if (!readable)
        return;
    char dropped[16 * 1024];
    for (int reads = 0; reads < 4; ++reads) {
        const ssize_t n = ::recv(held.fd.get(), dropped, sizeof dropped, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        held.fd.reset();  // the web server closed its end (or the connection failed)
        return;
    }
}

std::size_t ConnectionHub::open_count() const {
    std::size_t open = 0;
    for (const auto& [id, held] : held_)
        open += held.state == State::Closing ? 0 : 1;
    return open;
}

ConnectionHub::HeldMap::iterator ConnectionHub::idle_longest(ConnectionId except) {
    // An idle connection's deadline counts from its last answer or its opening.
    auto oldest = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        const Held& held = it->second;
        if (it->first == except || held.state != State::Reading || !held.connection.idle())
            continue;
        if (oldest == held_.end() ||
            held.connection.deadline() < oldest->second.connection.deadline())
            oldest = it;
    }
    return oldest;
}

void ConnectionHub::accept_waiting(RequestDispatch& dispatch) {
    for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
        // With the most connections open and none idle, the listening socket's queue keeps the
        // rest until one closes.
        if (open_count() >= settings_.limits.max_connections && idle_longest(0) == held_.end())
            return;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        UniqueFd connection(::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                                      SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!connection.valid()) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)
                return;
            // Out of descriptors or memory: the connections held go on, and accepting is
            // tried again a moment later instead of spinning on a socket that stays readable.
            if (++accept_failures_ % 100 == 1)
                log_always(std::string("accepting a FastCGI connection failed: ") +
                           std::strerror(errno));
            accept_resume_ = Clock::now() + kAcceptPause;
            return;
        }
        accept_failures_ = 0;
        const auto* address = reinterpret_cast<const sockaddr*>(&peer);
        if (!settings_.allowed.allows(address, length)) {
            note_refused_client(refusals_, address, length);
            continue;  // closed before a byte of it is read
        }
        const ConnectionId id = next_id_++;
        held_.try_emplace(id, std::move(connection), settings_.limits);
        // Past the limit, the one idle the longest makes room (never the new one).
        if (open_count() > settings_.limits.max_connections) {
            const auto oldest = idle_longest(id);
            DOSSIERXML_INVARIANT(oldest != held_.end());
            begin_close(oldest->first, oldest->second, dispatch);
        }
    }
}

void ConnectionHub::pause_reading(bool paused) {
    paused_ = paused;
}

bool ConnectionHub::at_rest() const {
    return waiting_.empty() && std::all_of(held_.begin(), held_.end(), [](const auto& h) {
               const Held& held = h.second;
               if (held.state == State::Closing)
                   return true;
               return held.state != State::Waiting && held.connection.idle() &&
                      !held.connection.has_arrived_records();
           });
}

std::vector<HandedConnection> ConnectionHub::hand_over() const {
    std::vector<HandedConnection> handed;
    for (const auto& [id, held] : held_) {
        if (held.state != State::Closing)
            handed.push_back(HandedConnection{id, held.fd.get(), held.state == State::Lent,
                                              held.state == State::Parked});
    }
    return handed;
}

void ConnectionHub::adopt(const HandedConnection& connection, ConnectionId next_id) {
    next_id_ = std::max(next_id_, next_id);
    if (held_.count(connection.id) != 0)
        return;  // named twice: the first stands
    const auto it =
        held_.try_emplace(connection.id, UniqueFd(connection.fd), settings_.limits).first;
    if (connection.lent)
        it->second.state = State::Lent;
    else if (connection.parked)
        it->second.state = State::Parked;
}

void ConnectionHub::stop(RequestDispatch& dispatch) {
    stopping_ = true;
    for (auto& [id, held] : held_) {
        // What has arrived is read first: a request already sent is still answered.
        if (held.state == State::Reading)
            take(id, held, true, dispatch);
        if (held.state == State::Reading && held.connection.idle())
            begin_close(id, held, dispatch);
    }
}

}  // namespace dossierxml
