// What the supervisor and its workers tell each other: a request handed to a free worker (the
// worker's turn taken in the scoreboard first), a connection asked back, and what a worker says
// (ready, done, a connection given to the hub, the pool past MaxConnections).
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <string>

#include "pool/supervisor.hpp"

namespace dossierxml::supervision {

bool Supervisor::dispatch(ConnectionId id, int fd, const FastCgiRequest& request) {
    for (;;) {
        // A worker that keeps the connection's descriptor needs none sent; any free one will do.
        Worker* chosen = nullptr;
        for (Worker& worker : workers_) {
            if (!worker.ready || worker.leaving || worker.serving || worker.kill_at ||
                worker.generation != generation_ || !worker.handoff.valid())
                continue;
            // One that answers a request of the connection it keeps is busy: its turn is taken.
            if (board_.take_turn(worker.slot, Turn::Handed)) {
                chosen = &worker;
                break;
            }
        }
        if (chosen == nullptr)
            return false;
        const bool with_descriptor = chosen->keeps != id;
        try {
            send_frame(chosen->handoff.get(), encode_serve(id, with_descriptor, request),
                       with_descriptor ? fd : -1, kHandoffWait);
        } catch (const HandoffError& e) {
            event(std::string(e.what()) + ": worker " + std::to_string(chosen->pid) + " is killed");
            ::kill(chosen->pid, SIGKILL);
            chosen->handoff.reset();
            continue;
        }
        chosen->serving = id;
        board_.count_handed();
        return true;
    }
}

void Supervisor::closed(ConnectionId id) {
    // It counts among the pool's connections until the hub releases its descriptor.
    for (Worker& worker : workers_) {
        if (worker.keeps != id || worker.serving == id)
            continue;
        worker.keeps.reset();
        // A worker that ends lets its descriptors go with it, and must find nothing unread.
        if (worker.leaving)
            continue;
        try {
            if (worker.handoff.valid())
                send_frame(worker.handoff.get(), encode_connection(HandoffKind::AskBack, id), -1,
                           kHandoffWait);
        } catch (const HandoffError&) {
            // It ends soon: its descriptors go with it.
        }
    }
}

void Supervisor::released(ConnectionId) {
    board_.hub_connection_closed();
}

void Supervisor::on_frame(Worker& worker, const Frame& frame) {
    switch (frame.kind) {
        case HandoffKind::Ready:
            worker.ready = true;
            return;
        case HandoffKind::Done: {
            const DoneReport done = decode_done(frame.body);
            if (worker.serving != done.connection)
                throw HandoffError("a worker reported a request it was not given");
            worker.serving.reset();
            if (done.retiring && !worker.leaving) {
                // Its own planned end (MaxRequests, its memory): one in its place starts now.
                worker.leaving = true;
                if (worker.generation == generation_ && !stopping_)
                    ++replacements_due_;
            }
            if (done.keep && !done.retiring) {
                // It keeps the connection and answers its next requests itself.
                worker.keeps = done.connection;
                hub_->kept(done.connection);
            } else {
                hub_->answered(done.connection, done.keep, *this);
            }
            return;
        }
        case HandoffKind::GiveBack:
            on_given_back(worker, decode_give_back(frame.body));
            return;
        case HandoffKind::Crowded:
            return;  // the loop makes room after every wait
        default:
            throw HandoffError("a worker sent a message of the supervisor's");
    }
}

void Supervisor::on_given_back(Worker& worker, GiveBackNotice notice) {
    board_.count_handed();
    if (notice.connection != 0) {
        if (worker.keeps == notice.connection)
            worker.keeps.reset();
        hub_->given_back(notice.connection, notice.close, notice.arrived, *this);
        return;
    }
    // One the worker accepted: its descriptor came with the message.
    UniqueFd fd = take_descriptor(worker.received);
    // A worker of the previous image counted it in the scoreboard of that image.
    if (worker.slot == kNoSlot)
        board_.hub_connection_taken();
    hub_->take_in(std::move(fd), notice.close, notice.arrived, *this);
}

void Supervisor::make_room() {
    // Those being closed still count, and leave by themselves within the linger: room is made
    // only for the rest, so that one crowding costs one idle connection, not one per turn.
    const std::size_t held = board_.connections_held();
    const std::size_t most = hub_->settings().limits.max_connections;
    const std::size_t leaving = hub_->closing();
    if (held > most + leaving)
        hub_->make_room(held - most - leaving, *this);
}

void Supervisor::accept_for_busy_workers() {
    pollfd listening{listen_fd_, POLLIN, 0};
    const bool waiting = ::poll(&listening, 1, 0) > 0 && (listening.revents & POLLIN) != 0;
    const std::uint64_t accepted = board_.accepted();
    const bool stalled = waiting && listen_waited_ && accepted == accepted_at_tick_;
    listen_waited_ = waiting;
    accepted_at_tick_ = accepted;
    if (!stalled || stopping_)
        return;
    // Within MaxConnections: past it the connections wait on in the listening socket's queue.
    const unsigned held = board_.connections_held();
    const unsigned most = hub_->settings().limits.max_connections;
    if (held >= most)
        return;
    constexpr std::size_t kAcceptsPerTick = 64;
    const std::size_t taken = hub_->accept_for_busy_workers(
        listen_fd_, std::min<std::size_t>(most - held, kAcceptsPerTick), *this);
    for (std::size_t i = 0; i < taken; ++i)
        board_.hub_connection_taken();
}

void Supervisor::hear(Worker& worker) {
    try {
        if (!receive_some(worker.handoff.get(), worker.frames, worker.received)) {
            worker.handoff.reset();  // it is ending: reap() takes it
            return;
        }
        while (const std::optional<Frame> frame = worker.frames.next())
            on_frame(worker, *frame);
    } catch (const HandoffError& e) {
        event(std::string(e.what()) + ": worker " + std::to_string(worker.pid) + " is killed");
        ::kill(worker.pid, SIGKILL);
        worker.handoff.reset();
    }
}

}  // namespace dossierxml::supervision
