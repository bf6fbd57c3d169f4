// The web server connections that must not wait in a worker, held by the pool's supervisor in
// one event loop: a connection a worker accepted that did not bring a whole request at once (so
// that half a request, or nothing, costs only itself), a kept connection its worker gave back
// because it takes other work, retires or stops, and the connections being closed. The hub reads
// each without waiting, hands a request read whole to a free worker, takes the connection back
// when the worker has answered, and closes a connection only when the web server does, when it
// brings no request within [FastCGI] IdleTimeout, to make room past [FastCGI] MaxConnections (the
// one idle the longest, read first: one whose request arrived is not idle), past [FastCGI]
// MaxPendingMemory over the requests read in part (the one begun the longest ago, never one whose
// request is whole), or at a stop, always with a FIN after reading what had arrived; a connection
// being closed counts among the pool's connections until its descriptor is
// (RequestDispatch::released). It accepts nothing: the workers do.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fastcgi/fastcgi_connection.hpp"
#include "fastcgi_host/fastcgi_access.hpp"
#include "fastcgi_host/handoff.hpp"
#include "fastcgi_host/host_settings.hpp"
#include "util/unique_fd.hpp"

namespace dossierxml {

// What the hub asks of the pool around it.
class RequestDispatch {
  public:
    virtual ~RequestDispatch() = default;
    // Hands `request`, read whole on connection `id` (descriptor `fd`, which the hub keeps), to
    // whoever answers it now (a free worker). False when nobody can: the hub keeps the request and
    // offers it again at dispatch_waiting.
    virtual bool dispatch(ConnectionId id, int fd, const FastCgiRequest& request) = 0;
    // Connection `id` is being closed (it carries no more requests): a worker that kept a
    // descriptor of it lets it go. It still counts among the pool's connections until released.
    virtual void closed(ConnectionId id) = 0;
    // The hub closed the descriptor of connection `id`, closed before: it leaves the pool's
    // connections now, never while it lingers.
    virtual void released(ConnectionId id) = 0;
    // The answer to `request` when the pool answers it without a worker, as soon as it is read
    // whole (the ready path); nothing for every other request, which goes to a worker.
    virtual std::optional<Answer> answer_here(const FastCgiRequest& /*request*/) {
        return std::nullopt;
    }
};

// A connection as a new image of the supervisor takes it over (see ConnectionHub::hand_over).
struct HandedConnection {
    ConnectionId id = 0;
    int fd = -1;
    bool lent = false;  // a worker answers its request
    bool kept = false;  // a worker keeps it, and answers its requests itself
    // What the hub had read of it and not answered: a request read in part or whole, and what
    // came after (FastCgiConnection::carried); read first by the hub that takes it over.
    std::string carried{};
    // How long it has left to bring its next request; nothing: the whole idle timeout.
    std::optional<std::chrono::milliseconds> due_in{};
};

class ConnectionHub {
  public:
    using Clock = FastCgiConnection::Clock;

    explicit ConnectionHub(HubSettings settings);
    ~ConnectionHub();
    ConnectionHub(const ConnectionHub&) = delete;
    ConnectionHub& operator=(const ConnectionHub&) = delete;

    // New settings (a reload): connections opened from now on take the new limits.
    void apply(HubSettings settings);
    const HubSettings& settings() const { return settings_; }

    // Adds what the hub waits on to `watched` and brings `until` forward to its next deadline.
    void watch(std::vector<pollfd>& watched, std::optional<Clock::time_point>& until);
    // After the wait: `watched` from index `first` holds the entries watch() added. Reads, hands
    // whole requests to `dispatch`, closes what ended or passed its deadline.
    void serve(const std::vector<pollfd>& watched, std::size_t first, RequestDispatch& dispatch);
    // Offers the requests waiting for a worker again, in the order they came (a worker is free).
    void dispatch_waiting(RequestDispatch& dispatch);

    // The worker answered the request of connection `id`; `keep`: the connection carries the
    // next one (unless the hub is stopping). Nothing for an unknown id.
    void answered(ConnectionId id, bool keep, RequestDispatch& dispatch);
    // The worker that answered connection `id` keeps it while it has nothing else to do, and
    // answers its next requests itself: the hub does not read it meanwhile.
    void kept(ConnectionId id);
    // The worker gives connection `id` back with the bytes `arrived` it read of it and did not
    // answer: it is read again (its next request due within the idle timeout from now), or closed
    // when `close` (or when the hub is stopping). Nothing for an unknown id.
    void given_back(ConnectionId id, bool close, std::string_view arrived,
                    RequestDispatch& dispatch);
    // Takes connection `fd` (a connected stream socket in non-blocking mode), which a worker
    // accepted, with the bytes `arrived` it read of it: it is read from there on, or closed at
    // once when `close` or when the hub is stopping (a FIN, what comes after read and dropped).
    // Returns its id.
    ConnectionId take_in(UniqueFd fd, bool close, std::string_view arrived,
                         RequestDispatch& dispatch);
    // Accepts up to `most` connections waiting on the non-blocking listening socket `listen_fd`
    // while the workers take none (every one busy): each allowed one is read here as one a worker
    // gave over with nothing read, its request handed to a worker once whole (or answered by
    // `dispatch` itself, see answer_here); a client not in AllowedClients is closed unread and
    // logged. Returns how many it took in (each counts in the pool's connections).
    std::size_t accept_for_busy_workers(int listen_fd, std::size_t most, RequestDispatch& dispatch);
    // Closes up to `count` connections that wait for a request with nothing of it read, the one
    // idle the longest first (past MaxConnections). Each is read first (without waiting): one
    // that brought any of a request is not idle, and is read on or handed to a worker, never
    // closed for room; one the web server closed meanwhile counts as room made. Returns how many
    // it closed (or found closed).
    std::size_t make_room(std::size_t count, RequestDispatch& dispatch);
    // The connections that make_room may close now (as far as the hub has read them).
    std::size_t idle() const;
    // The connections being closed: a FIN sent, their descriptor still open while the web server
    // may still send (2 seconds at most). They count among the pool's connections.
    std::size_t closing() const;
    // The worker answering or keeping connection `id` died: the request fails and the
    // connection closes.
    void lost(ConnectionId id, RequestDispatch& dispatch);
    // Requests read whole that wait for a free worker.
    std::size_t waiting() const { return waiting_.size(); }

    // A stop: no connection is accepted any more, idle ones close now, the others once their
    // request is answered (or their deadline passes).
    void stop(RequestDispatch& dispatch);
    // True once stopped with no connection left but those closing (the workers give back the
    // ones they keep when the stop asks them).
    bool drained() const;
    // The connections to hand over to a new image (those not being closed), each with what was
    // read of it and not answered (a request read in part, one read whole that waits for a
    // worker, what came after a request a worker answers), and the next id: the new image's hub
    // goes on from there, so an upgrade may take them at any moment. The hub keeps owning the
    // descriptors. Throws std::bad_alloc only.
    std::vector<HandedConnection> hand_over() const;
    ConnectionId next_id() const { return next_id_; }
    // Takes over `connection` from the previous image (its ids below `next_id`), what it carries
    // read first: a lent one is answered by an old worker, which reports it as usual; a kept one
    // comes back when the old worker keeping it gives it back.
    void adopt(const HandedConnection& connection, ConnectionId next_id);

    // Connections held (every one, lent to a worker or not, but those being closed: see
    // closing()), and those being answered.
    std::size_t held() const;
    std::size_t answering() const;

  private:
    enum class State { Reading, Waiting, Lent, Kept, Closing };
    struct Held {
        UniqueFd fd;
        FastCgiConnection connection;
        State state = State::Reading;
        std::optional<FastCgiRequest> request;  // Waiting: the request read whole
        Clock::time_point closing_until{};
        Held(UniqueFd f, const ConnectionLimits& limits)
            : fd(std::move(f)), connection(fd.get(), limits) {}
    };

    using HeldMap = std::map<ConnectionId, Held>;

    void take(ConnectionId id, Held& held, bool readable, RequestDispatch& dispatch);
    // Writes `answer` to the request just read on `held` and reads on, or closes the connection.
    void answer_in_place(ConnectionId id, Held& held, const FastCgiRequest& request,
                         const Answer& answer, RequestDispatch& dispatch);
    void offer(ConnectionId id, Held& held, RequestDispatch& dispatch);
    void begin_close(ConnectionId id, Held& held, RequestDispatch& dispatch);
    void linger(Held& held, bool readable);
    // Closes the descriptor of a connection being closed and forgets it.
    void release(HeldMap::iterator closing, RequestDispatch& dispatch);
    void end_request(ConnectionId id, Held& held, std::optional<ConnectionEnd> end,
                     RequestDispatch& dispatch);
    // Past max_pending_bytes, closes connections being read in part, the one whose request
    // began the longest ago first, until what they hold fits again (the one begun last stays).
    void keep_partial_requests_within_cap(RequestDispatch& dispatch);

    // The connections not being closed.
    std::size_t open_count() const;
    // The connection idle the longest, other than `except`; end() when none is idle.
    HeldMap::iterator idle_longest(ConnectionId except);

    HubSettings settings_;
    HeldMap held_;
    std::deque<ConnectionId> waiting_;
    std::vector<ConnectionId> watched_ids_;  // the ids of watch()'s entries, in their order
    ConnectionId next_id_ = 1;
    bool stopping_ = false;
    bool read_in_part_ = false;  // this turn left a connection with a request read in part
    RefusalLog refusals_;        // of the clients it accepted for busy workers
};

}  // namespace dossierxml
