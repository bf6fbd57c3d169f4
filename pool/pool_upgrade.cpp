// The upgrade by reload: a reload that finds the program file replaced checks the new file, has
// the new program prove itself as a child (started as the real exec would start it, with a
// snapshot of the handover: it reads what it is handed and the settings, starts a worker of its own
// and says when that worker is ready, then ends without taking anything over) while the pool
// serves on, then re-executes the supervisor from it at once with the listening socket, the
// connections (each with what was read of it and not answered: a slow sender's request in part
// goes over with what it has sent) and the old workers handed over; the new image adopts them and
// reads on from there. Nothing waits for the upgrade. A new program that does not prove itself is
// refused: the pool serves on as it was, and the next reload tries again. Also the check, before
// each generation, that the outside-service library is of this build.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/diagnostics.hpp"
#include "config/settings.hpp"
#include "fastcgi_host/worker_loop.hpp"
#include "outbound/outbound_api.hpp"
#include "pool/supervisor.hpp"
#include "util/duration_text.hpp"

namespace dossierxml::supervision {

std::string Supervisor::running_text() const {
    return running_program_text();
}

void Supervisor::check_library() const {
    // Each worker loads the library at its first outside call and refuses a file of another
    // build there; said once here, before the generation's workers are forked.
    if (const auto problem = outbound_library_problem()) {
        event("the outside-service library cannot be used: " + *problem + "; generation " +
              std::to_string(generation_) +
              " answers the documents that call out with the error page \"Cannot load the "
              "outside-service library\"");
    }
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
    return begin_proof(check);
}

void Supervisor::end_upgrade() {
    upgrading_ = false;
}

void Supervisor::go_on_upgrading() {
    if (stopping_) {
        end_proof();
        end_upgrade();
        return;
    }
    if (proof_) {
        go_on_proving();
        if (proof_ || !upgrading_)
            return;
    }
    // A message of a worker read in part would be lost; what is unread stays on its socket,
    // which the new image reads.
    const bool heard_all = std::all_of(workers_.begin(), workers_.end(),
                                       [](const Worker& worker) { return worker.frames.empty(); });
    if (heard_all) {
        hand_over();
        return;
    }
    if (Clock::now() < upgrade_deadline_)
        return;
    event("upgrade postponed: a worker's message stayed read in part for " +
          seconds_text(kHandOverWait) + "; the settings are reloaded with " + running_text() +
          " and the next reload tries again");
    end_upgrade();
    start_generation();
}

// What the new image would be handed now: for the exec itself, or a snapshot for a proving run,
// which only reads it. What the connections carry goes in the sealed memory file `carried`.
// Throws std::system_error (or std::bad_alloc) when that file cannot be made.
Handover Supervisor::handover_now(UniqueFd& carried) const {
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
    carried = seal_carried(handover);
    handover.carried_fd = carried.get();
    return handover;
}

void Supervisor::hand_over() {
    UniqueFd carried;
    Handover handover;
    try {
        handover = handover_now(carried);
    } catch (const std::exception& e) {
        event(std::string("upgrade failed: what was read of the connections cannot be handed "
                          "over (") +
              e.what() + "); the settings are reloaded with " + running_text());
        end_upgrade();
        start_generation();
        return;
    }
    // The next image starts a checker of its own: this one must not outlive the execve unknown.
    if (checker_ != 0) {
        end_checker(SIGKILL);
        ::waitpid(checker_, nullptr, 0);
        checker_ = 0;
    }
    std::fflush(nullptr);
    const std::string failure = reexecute(program_->path, program_->args, handover);
    event("upgrade failed: " + program_->path + " cannot be executed (" + failure +
          "); the settings are reloaded with " + running_text());
    end_upgrade();
    start_generation();
}

namespace {

// The longest line of a proving run's standard error kept for the line that says why it failed.
constexpr std::size_t kLineKept = 400;

// The descriptors a proving run keeps across its exec: standard input, output and error, and those
// its handover names (sorted, each once).
std::vector<int> kept_descriptors(const Handover& handover) {
    std::vector<int> kept{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, handover.listen_fd};
    for (const HandedConnection& connection : handover.connections)
        kept.push_back(connection.fd);
    for (const HandedWorker& worker : handover.workers)
        kept.push_back(worker.handoff);
    if (handover.proving_fd)
        kept.push_back(*handover.proving_fd);
    if (handover.carried_fd)
        kept.push_back(*handover.carried_fd);
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return kept;
}

// The child's side of a proof: a process group of its own (so that the whole run, its worker too,
// can be killed at once), killed with the supervisor, its standard error on `errors`, nothing open
// but what the real exec would keep; then the new program, as the real exec runs it.
[[noreturn]] void run_proof(const ProgramImage& program, const Handover& handover,
                            const std::vector<int>& kept, int errors) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(errors, STDERR_FILENO);
    unsigned from = 3;
    for (const int fd : kept) {
        if (fd < 3)
            continue;
        if (static_cast<unsigned>(fd) > from)
            ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(from, ~0U, 0);
    const std::string failure = reexecute(program.path, program.args, handover);
    write_to_standard_error("dossierxml: " + program.path + " cannot be executed: " + failure +
                            "\n");
    ::_exit(127);
}

// What has arrived on `fd` by now, never waiting (at most 64 KiB at a time); `fd` is closed at its
// end.
std::string read_arrived(UniqueFd& fd) {
    std::string arrived;
    char buffer[4096];
    while (fd.valid() && arrived.size() < 64 * 1024) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            arrived.append(buffer, static_cast<std::size_t>(n));
        } else {
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                fd.reset();
            break;
        }
    }
    return arrived;
}

void take_error_text(Proof& proof, std::string_view text) {
    for (const char c : text) {
        if (c == '\n') {
            if (!proof.line.empty())
                proof.last_line = std::move(proof.line);
            proof.line.clear();
        } else if (proof.line.size() < kLineKept) {
            proof.line += c;
        }
    }
}

// ": LINE" with the last line the proving run wrote on its standard error, if it wrote one.
std::string last_line_text(const Proof& proof) {
    const std::string& line = proof.line.empty() ? proof.last_line : proof.line;
    return line.empty() ? std::string() : ": " + line;
}

}  // namespace

bool Supervisor::begin_proof(const ProgramCheck& check) {
    const std::string program = program_text(program_->path, check.version, check.built);
    int ready[2], errors[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
        event("upgrade refused: no pipe to prove " + program + " (" + std::strerror(errno) +
              "); generation " + std::to_string(generation_ + 1) + " goes on with " +
              running_text());
        return false;
    }
    UniqueFd ready_in(ready[0]), ready_out(ready[1]), errors_in(errors[0]), errors_out(errors[1]);
    // What the real exec would be handed now: the proving run reads it, and touches none of it.
    UniqueFd carried;
    Handover handover;
    try {
        handover = handover_now(carried);
    } catch (const std::exception& e) {
        event("upgrade refused: what was read of the connections cannot be handed over to " +
              program + " (" + e.what() + "); generation " + std::to_string(generation_ + 1) +
              " goes on with " + running_text());
        return false;
    }
    handover.proving_fd = ready_out.get();
    const std::vector<int> kept = kept_descriptors(handover);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0)
        run_proof(*program_, handover, kept, errors_out.get());
    if (pid < 0) {
        event("upgrade refused: " + program + " cannot be started to prove itself (" +
              std::strerror(errno) + "); generation " + std::to_string(generation_ + 1) +
              " goes on with " + running_text());
        return false;
    }
    ::setpgid(pid, pid);  // as the child does: whichever comes first
    ::fcntl(ready_in.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(errors_in.get(), F_SETFL, O_NONBLOCK);
    Proof& proof = proof_.emplace();
    proof.pid = pid;
    proof.program = program;
    proof.ready = std::move(ready_in);
    proof.errors = std::move(errors_in);
    proof.started = Clock::now();
    proof.deadline = proof.started + kProvingLimit;
    event("upgrade to " + program + ": the new program proves itself first (at most " +
          seconds_text(kProvingLimit) + "); generation " + std::to_string(generation_) +
          " serves on meanwhile");
    upgrading_ = true;
    return true;
}

void Supervisor::hear_proof() {
    Proof& proof = *proof_;
    const std::string said = read_arrived(proof.ready);
    proof.said += said.substr(0, 64 - std::min<std::size_t>(64, proof.said.size()));
    take_error_text(proof, read_arrived(proof.errors));
}

void Supervisor::go_on_proving() {
    hear_proof();
    const Proof& proof = *proof_;
    const bool said_ready = proof.said.rfind(kProvedLine, 0) == 0;
    if (!proof.status) {
        if (Clock::now() < proof.deadline)
            return;
        const std::string why =
            (said_ready ? "it said it was ready but did not end within " : "no answer within ") +
            seconds_text(kProvingLimit) + ": it was killed" + last_line_text(proof);
        end_proof();
        proof_failed(why);
        return;
    }
    const int status = *proof.status;
    const bool exited_0 = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (said_ready && exited_0) {
        proof_passed();
        return;
    }
    const std::string how =
        exited_0 ? "exited with status 0 before it said it was ready" : exit_text(status);
    proof_failed((said_ready ? "it said it was ready, then " : "it ") + how +
                 last_line_text(proof));
}

void Supervisor::proof_passed() {
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - proof_->started);
    event("upgrade to " + proof_->program + ": proven in " + seconds_text(took) +
          "; the pool hands over to it");
    proof_.reset();
    upgrade_deadline_ = Clock::now() + kHandOverWait;
}

void Supervisor::proof_failed(const std::string& why) {
    // The pool is as it was: nothing was handed over, nothing paused. The reload goes on as a
    // settings reload; the next one tries the file again.
    event("upgrade refused: the new program " + program_->path + " does not start (" + why +
          "); generation " + std::to_string(generation_ + 1) + " goes on with " + running_text());
    proof_.reset();
    upgrading_ = false;
    start_generation();
}

void Supervisor::end_proof() {
    if (!proof_)
        return;
    if (!proof_->status) {
        // The whole group: the new program, and its worker if it started one. reap() takes it
        // as a child of no generation.
        ::kill(-proof_->pid, SIGKILL);
        ::kill(proof_->pid, SIGKILL);
    }
    proof_.reset();
}

int Supervisor::prove(int ready_fd) {
    const UniqueFd ready(ready_fd);
    ::fcntl(ready_fd, F_SETFD, FD_CLOEXEC);
    proving_run_ = true;
    start_worker();
    if (workers_.empty())
        return 1;  // start_worker said why
    Worker& worker = workers_.front();
    if (!wait_until_ready(worker))
        return 1;
    // Whole at once: the pipe is empty and the line far below its size.
    if (::write(ready_fd, kProvedLine.data(), kProvedLine.size()) !=
        static_cast<ssize_t>(kProvedLine.size()))
        return 1;
    retire(worker, Clock::now() + kProvedWorkerEnd);
    int status = 0;
    while (::waitpid(worker.pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= *worker.kill_at) {
            ::kill(worker.pid, SIGKILL);
            ::waitpid(worker.pid, &status, 0);
            break;
        }
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return 0;
}

bool Supervisor::wait_until_ready(Worker& worker) {
    const Clock::time_point deadline = Clock::now() + kProvingLimit;
    while (!worker.ready) {
        int status = 0;
        if (::waitpid(worker.pid, &status, WNOHANG) == worker.pid) {
            // A failure with a reason said it on standard error; a signal says nothing itself.
            if (!WIFEXITED(status) || WEXITSTATUS(status) == 0)
                event("its first worker " + exit_text(status) + " before it was ready");
            return false;
        }
        if (stop_signal != 0 || Clock::now() >= deadline) {
            if (stop_signal == 0)
                event("its first worker was not ready within " + seconds_text(kProvingLimit));
            ::kill(worker.pid, SIGKILL);
            ::waitpid(worker.pid, &status, 0);
            return false;
        }
        pollfd watched{worker.handoff.valid() ? worker.handoff.get() : -1, POLLIN, 0};
        const timespec timeout = poll_timeout_until(std::min(deadline, Clock::now() + kTick));
        if (::ppoll(&watched, 1, &timeout, &waiting_mask_) > 0 && worker.handoff.valid())
            hear(worker);
    }
    return true;
}

void Supervisor::adopt(const Handover& handover) {
    // A connection still closing at the next upgrade is not handed over again: without its mark
    // it would cross that execve unknown to the image after it, one descriptor per upgrade.
    adopt_descriptors(handover);
    std::size_t carrying = 0;
    for (const HandedConnection& connection : handover.connections) {
        carrying += connection.carried.empty() ? 0 : 1;
        hub_->adopt(connection, handover.next_id);
        board_.hub_connection_taken();
    }
    const Clock::time_point now = Clock::now();
    for (const HandedWorker& handed : handover.workers) {
        Worker worker{handed.pid, kNoSlot, handed.generation, now, std::chrono::seconds(0)};
        worker.handoff = UniqueFd(handed.handoff);
        worker.serving = handed.serving;
        worker.keeps = handed.keeps;
        workers_.push_back(std::move(worker));
    }
    event("program upgraded: generation " + std::to_string(generation_) + " runs " +
          running_text() + "; " + std::to_string(handover.connections.size()) +
          " connections kept (" + std::to_string(carrying) +
          " with a request read in part or waiting), " + std::to_string(handover.workers.size()) +
          " old workers retire after their request in progress");
}

}  // namespace dossierxml::supervision
