#include "fastcgi_host/connection_hub.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "config/diagnostics.hpp"
#include "config/setting_table.hpp"
#include "util/invariant.hpp"

namespace dossierxml {
namespace {

// How long a connection being closed may still bring bytes, which are read and dropped so that
// the close is a FIN and never a reset over unread bytes.
constexpr auto kLinger = std::chrono::seconds(2);

void log_connection_failure(const std::string& what) noexcept {
    log_failure(what);
}

}  // namespace

ConnectionHub::ConnectionHub(HubSettings settings) : settings_(std::move(settings)) {
    // The hub must never wait for one web server while others have bytes for it.
    settings_.limits.may_wait_to_write = false;
}

ConnectionHub::~ConnectionHub() = default;

void ConnectionHub::apply(HubSettings settings) {
    settings_ = std::move(settings);
    settings_.limits.may_wait_to_write = false;
}

std::size_t ConnectionHub::held() const {
    return open_count();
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
            due(held.connection.has_arrived_records() ? now : held.connection.deadline());
        } else if (held.state == State::Closing) {
            // One whose web server closed already is released at once (poll skips its -1).
            due(held.fd.valid() ? held.closing_until : now);
        } else {
            continue;  // waiting for a worker, or with one: not read meanwhile
        }
        watched.push_back(pollfd{held.fd.get(), POLLIN, 0});
        watched_ids_.push_back(id);
    }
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
                release(found, dispatch);
        } else if (held.state == State::Reading) {
            take(found->first, held, readable, dispatch);
        }
    }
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

void ConnectionHub::kept(ConnectionId id) {
    const auto found = held_.find(id);
    if (found != held_.end() && found->second.state == State::Lent)
        found->second.state = State::Kept;
}

void ConnectionHub::given_back(ConnectionId id, bool close, std::string_view arrived,
                               RequestDispatch& dispatch) {
    const auto found = held_.find(id);
    if (found == held_.end() || found->second.state != State::Kept)
        return;
    Held& held = found->second;
    held.state = State::Lent;
    std::optional<ConnectionEnd> end = held.connection.answered_elsewhere(!close);
    if (!end && !held.connection.add_arrived(arrived)) {
        log_connection_failure("a worker gave back more of a request than is read at once");
        end = ConnectionEnd::Broken;
    }
    end_request(id, held, end, dispatch);
}

ConnectionId ConnectionHub::take_in(UniqueFd fd, bool close, std::string_view arrived,
                                    RequestDispatch& dispatch) {
    const ConnectionId id = next_id_++;
    Held& held = held_.try_emplace(id, std::move(fd), settings_.limits).first->second;
    if (close || !held.connection.add_arrived(arrived)) {
        begin_close(id, held, dispatch);
        return id;
    }
    // What came with it is read now: a request whole in it is offered at once.
    take(id, held, false, dispatch);
    if (stopping_ && held.state == State::Reading && held.connection.idle())
        begin_close(id, held, dispatch);
    return id;
}

std::size_t ConnectionHub::accept_for_busy_workers(int listen_fd, std::size_t most,
                                                   RequestDispatch& dispatch) {
    std::size_t taken = 0;
    while (taken < most && !stopping_) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        UniqueFd fd(::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid())
            break;  // none left (or out of descriptors: the workers try again as they free up)
        const auto* address = reinterpret_cast<const sockaddr*>(&peer);
        if (!settings_.allowed.allows(address, length)) {
            note_refused_client(refusals_, address, length);
            continue;  // closed before a byte of it is read
        }
        take_in(std::move(fd), false, {}, dispatch);
        ++taken;
    }
    return taken;
}

std::size_t ConnectionHub::idle() const {
    return static_cast<std::size_t>(std::count_if(held_.begin(), held_.end(), [](const auto& h) {
        return h.second.state == State::Reading && h.second.connection.idle();
    }));
}

std::size_t ConnectionHub::closing() const {
    return held_.size() - open_count();
}

std::size_t ConnectionHub::make_room(std::size_t count, RequestDispatch& dispatch) {
    std::size_t closed = 0;
    while (closed < count) {
        const auto oldest = idle_longest(0);
        if (oldest == held_.end())
            break;
        const ConnectionId id = oldest->first;
        Held& held = oldest->second;
        // What arrived in the kernel since the last turn is read first: a connection that sent
        // a request (or part of one) is not idle, and a whole request is never closed unanswered.
        take(id, held, true, dispatch);
        if (held.state == State::Closing) {
            ++closed;  // the web server closed it (or sent what it may not)
        } else if (held.state == State::Reading && held.connection.idle()) {
            begin_close(id, held, dispatch);
            ++closed;
        }
    }
    return closed;
}

void ConnectionHub::lost(ConnectionId id, RequestDispatch& dispatch) {
    const auto found = held_.find(id);
    if (found == held_.end() ||
        (found->second.state != State::Lent && found->second.state != State::Kept))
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

void ConnectionHub::release(HeldMap::iterator closing, RequestDispatch& dispatch) {
    DOSSIERXML_INVARIANT(closing->second.state == State::Closing);
    // Out of the pool's count before its descriptor closes, as a worker's own connection.
    dispatch.released(closing->first);
    held_.erase(closing);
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

std::vector<HandedConnection> ConnectionHub::hand_over() const {
    const Clock::time_point now = Clock::now();
    std::vector<HandedConnection> handed;
    for (const auto& [id, held] : held_) {
        if (held.state == State::Closing)
            continue;
        HandedConnection connection{id, held.fd.get(), held.state == State::Lent,
                                    held.state == State::Kept};
        // A request waiting for a worker is read again there, and waits there.
        if (held.state == State::Waiting)
            connection.carried = request_records(*held.request);
        connection.carried += held.connection.carried();
        connection.due_in = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(held.connection.deadline() - now, Clock::duration::zero()));
        handed.push_back(std::move(connection));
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
    else if (connection.kept)
        it->second.state = State::Kept;
    const Clock::time_point due =
        connection.due_in ? Clock::now() + *connection.due_in : it->second.connection.deadline();
    it->second.connection.resume(connection.carried, due);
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
