// The upgrade by reload: a reload that finds the program file replaced checks the new file, waits
// for a moment when no request is partly read, and re-executes the supervisor from it with the
// listening socket, the connections and the old workers handed over; the new image adopts them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/diagnostics.hpp"
#include "config/settings.hpp"
#include "pool/supervisor.hpp"

namespace dossierxml::supervision {

std::string Supervisor::running_text() const {
    return running_program_text();
}

bool Supervisor::program_replaced() const {
    if (!program_)
        return false;
    const std::optional<FileIdentity> now = file_identity(program_->path);
    return now && !(*now == program_->identity);
}

bool Supervisor::begin_upgrade() {
    const ProgramCheck check = check_program(program_->path, kProgramCheckLimit);
    if (check.refusal) {
        // The file may still be being written: the next reload looks again.
        event("upgrade refused: the new program " + program_->path + " does not run (" +
              *check.refusal + "); generation " + std::to_string(generation_ + 1) +
              " goes on with " + running_text());
        return false;
    }
    event("upgrade to " + program_text(program_->path, check.version, check.built) +
          ": waiting for the requests being read to reach a worker");
    upgrading_ = true;
    upgrade_deadline_ = Clock::now() + settings_.graceful_stop;
    hub_->pause_reading(true);
    return true;
}

void Supervisor::end_upgrade() {
    upgrading_ = false;
    hub_->pause_reading(false);
}

void Supervisor::go_on_upgrading() {
    if (stopping_) {
        end_upgrade();
        return;
    }
    const bool heard_all = std::all_of(workers_.begin(), workers_.end(),
                                       [](const Worker& worker) { return worker.frames.empty(); });
    if (hub_->at_rest() && heard_all) {
        hand_over();
        return;
    }
    if (Clock::now() < upgrade_deadline_)
        return;
    event(
        "upgrade postponed: requests kept arriving in part for GracefulStop; the settings are "
        "reloaded with " +
        running_text() + " and the next reload tries again");
    end_upgrade();
    start_generation();
}

void Supervisor::hand_over() {
    Handover handover;
    handover.listen_fd = listen_fd_;
    handover.generation = generation_;
    handover.started = board_.started();
    handover.next_id = hub_->next_id();
    handover.connections = hub_->hand_over();
    for (const Worker& worker : workers_) {
        // A worker without its socket is being killed: the new image reaps it all the same.
        if (worker.handoff.valid())
            handover.workers.push_back(HandedWorker{
                worker.pid, worker.handoff.get(), worker.generation, worker.serving, worker.keeps});
    }
    std::fflush(nullptr);
    const std::string failure = reexecute(program_->path, program_->args, handover);
    event("upgrade failed: " + program_->path + " cannot be executed (" + failure +
          "); the settings are reloaded with " + running_text());
    end_upgrade();
    start_generation();
}

void Supervisor::adopt(const Handover& handover) {
    for (const HandedConnection& connection : handover.connections) {
        hub_->adopt(connection, handover.next_id);
        board_.hub_connection_taken();
    }
    const Clock::time_point now = Clock::now();
    for (const HandedWorker& handed : handover.workers) {
        Worker worker{handed.pid, kNoSlot, handed.generation, now, std::chrono::seconds(0)};
        worker.handoff = UniqueFd(handed.handoff);
        ::fcntl(handed.handoff, F_SETFD, FD_CLOEXEC);
        worker.serving = handed.serving;
        worker.keeps = handed.keeps;
        workers_.push_back(std::move(worker));
    }
    event("program upgraded: generation " + std::to_string(generation_) + " runs " +
          running_text() + "; " + std::to_string(handover.connections.size()) +
          " connections kept, " + std::to_string(handover.workers.size()) +
          " old workers retire after their request in progress");
}

}  // namespace dossierxml::supervision
