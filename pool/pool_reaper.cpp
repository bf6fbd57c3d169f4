// The reaper of the pool's supervisor: a worker that ended is taken out of the pool after its last
// messages are read, what its record says of its connections is done (see ended_connections), and
// its end is logged and counted towards a crash loop.
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "pool/supervisor.hpp"

namespace dossierxml::supervision {

void Supervisor::reap() {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        if (proof_ && pid == proof_->pid) {
            proof_->status = status;
            continue;
        }
        if (reaped_checker(pid, status))
            continue;
        for (auto it = workers_.begin(); it != workers_.end(); ++it) {
            if (it->pid != pid)
                continue;
            // What it said before it ended counts: a request it answered and reported just
            // before its end is not lost with it.
            if (it->handoff.valid())
                hear(*it);
            const Worker ended = std::move(*it);
            workers_.erase(it);
            const EndedConnections connections = ended_connections(
                ended,
                ended.slot == kNoSlot ? std::nullopt : std::optional(board_.turn(ended.slot)),
                status);
            if (ended.slot != kNoSlot) {
                board_.release_services_of(ended.slot);
                board_.release_slot(ended.slot);
            }
            for (const ConnectionId lost : connections.lost)
                hub_->lost(lost, *this);
            if (connections.given_back)
                hub_->given_back(*connections.given_back, false, {}, *this);
            on_ended(ended, status);
            break;
        }
    }
}

EndedConnections ended_connections(const Worker& worker, std::optional<Turn> turn, int status) {
    EndedConnections connections;
    if (worker.serving)
        connections.lost.push_back(*worker.serving);
    if (!worker.keeps || worker.keeps == worker.serving)
        return connections;
    const bool answering_kept =
        turn ? *turn == Turn::Own : !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (answering_kept)
        connections.lost.push_back(*worker.keeps);
    else
        connections.given_back = worker.keeps;
    return connections;
}

void Supervisor::log_end(const Worker& worker, int status, bool replaced) {
    const std::string pid = std::to_string(worker.pid);
    const std::string next = replaced ? "; a new one is started" : "";
    if (worker.killed_request) {
        const SlotView& request = *worker.killed_request;
        event("request killed by RequestTimeout (" +
                  std::to_string(worker.request_timeout.count()) + " s) after " +
                  std::to_string(static_cast<long>(request.busy_seconds)) + " s in stage " +
                  request.stage + " (" + request.stages + "); worker " + pid +
                  (replaced ? " replaced" : " ended"),
              request.path.empty() ? std::string_view("/") : std::string_view(request.path),
              request.query);
    } else if (worker.kill_at && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        event("worker " + pid +
              " did not end within GracefulStop after it was told to stop: killed");
    } else if (!worker.kill_at && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        // A worker's own planned end (MaxRequests, its memory) exits 0 and is no event.
        event("worker " + pid + " " + exit_text(status) + next);
    }
}

void Supervisor::on_ended(const Worker& worker, int status) {
    // A worker that said it retires was replaced when it said so.
    bool replaced = worker.generation == generation_ && !stopping_ && !worker.leaving;
    if (replaced) {
        // Only a worker that never said it is ready counts: one that served, or was killed from
        // outside after its start (the OOM killer, an operator), says nothing of the next one.
        const bool failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const bool early = !worker.killed_request && failed && !worker.ready;
        early_deaths_ = early ? early_deaths_ + 1 : 0;
        replaced = early_deaths_ < kEarlyDeathsToStop;
    }
    log_end(worker, status, replaced);
    if (replaced) {
        ++replacements_due_;
    } else if (early_deaths_ >= kEarlyDeathsToStop && !stopping_) {
        event(std::to_string(kEarlyDeathsToStop) +
              " workers in a row ended before they were ready: the pool stops "
              "(see the lines above for why)");
        crash_loop_ = true;
        begin_stop();
        retire_all();
    }
}

}  // namespace dossierxml::supervision
