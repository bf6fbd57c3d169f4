#include "fastcgi_host/held_connections.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

namespace dossierxml {
namespace {

using Clock = FastCgiConnection::Clock;

// How long a connection that opened, or brought part of a request, is taken to be about to bring
// the rest: a web server sends a request whole right after it connects. Past it, the connection is
// as idle as a kept one between requests and the process accepts others again.
constexpr auto kRequestComingGrace = std::chrono::milliseconds(250);

}  // namespace

HeldConnections::HeldConnections() = default;
HeldConnections::~HeldConnections() = default;

bool HeldConnections::any_idle() const {
    return std::any_of(held_.begin(), held_.end(),
                       [](const auto& held) { return held->connection.idle(); });
}

void HeldConnections::add(UniqueFd fd, const ConnectionLimits& limits, std::size_t most) {
    held_.push_back(std::make_unique<Held>(std::move(fd), limits));
    if (held_.size() <= most)
        return;
    // The one idle the longest is the idle one whose request is due first: an idle connection's
    // deadline counts from its last answer or its opening.
    const auto oldest = std::min_element(
        held_.begin(), held_.end() - 1, [](const auto& a, const auto& b) {
            if (a->connection.idle() != b->connection.idle())
                return a->connection.idle();
            return a->connection.deadline() < b->connection.deadline();
        });
    if (oldest != held_.end() - 1 && (*oldest)->connection.idle())
        held_.erase(oldest);
}

void HeldConnections::close_between_requests() {
    std::erase_if(held_, [](const auto& held) { return held->connection.between_requests(); });
}

bool HeldConnections::request_coming(const Held& held, Clock::time_point now) {
    return !held.connection.between_requests() &&
           now - held.connection.last_arrival() < kRequestComingGrace;
}

bool HeldConnections::serve_turn(Held& held, bool readable, const ConnectionTurn& turn) {
    FastCgiConnection& connection = held.connection;
    if (readable || connection.has_arrived_records()) {
        const std::optional<ConnectionEnd> end =
            connection.serve_arrived(turn.handler, turn.log_failure);
        if (turn.after_turn)
            turn.after_turn();
        return !end;
    }
    if (Clock::now() < connection.deadline())
        return true;
    connection.expire(turn.log_failure);
    return false;
}

bool HeldConnections::wait_and_serve(int listen_fd, const sigset_t& signal_mask,
                                     const ConnectionTurn& turn) {
    std::vector<pollfd> watched;
    watched.reserve(held_.size() + 1);
    std::optional<Clock::time_point> until;
    const Clock::time_point now = Clock::now();
    for (const auto& held : held_) {
        watched.push_back(pollfd{held->fd.get(), POLLIN, 0});
        Clock::time_point due = held->connection.deadline();
        if (held->connection.has_arrived_records())
            due = now;
        if (request_coming(*held, now)) {
            listen_fd = -1;
            due = std::min(due, held->connection.last_arrival() + kRequestComingGrace);
        }
        until = until ? std::min(*until, due) : due;
    }
    if (held_.empty() && listen_fd < 0)
        return false;
    if (listen_fd >= 0)
        watched.push_back(pollfd{listen_fd, POLLIN, 0});
    timespec timeout{};
    if (until)
        timeout = poll_timeout_until(*until);
    const int rc = ::ppoll(watched.data(), watched.size(), until ? &timeout : nullptr, &signal_mask);
    if (rc < 0) {
        if (errno == EINTR)
            return false;  // a signal: the caller looks at it first
        throw std::system_error(errno, std::generic_category(), "waiting for FastCGI requests");
    }
    // Each connection gets one turn; the ones that ended are closed once every turn was given.
    std::vector<std::unique_ptr<Held>> kept;
    kept.reserve(held_.size());
    for (std::size_t i = 0; i < held_.size(); ++i) {
        if (serve_turn(*held_[i], watched[i].revents != 0, turn))
            kept.push_back(std::move(held_[i]));
    }
    held_ = std::move(kept);
    return listen_fd >= 0 && watched.back().revents != 0;
}

}  // namespace dossierxml
