#include "pool/pool_supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "config/diagnostics.hpp"
#include "config/setting_problems.hpp"
#include "config/settings.hpp"
#include "fastcgi_host/connection_hub.hpp"
#include "fastcgi_host/handoff.hpp"
#include "fastcgi_host/process_signals.hpp"
#include "fastcgi_host/worker_loop.hpp"
#include "outbound/outbound_api.hpp"
#include "pool/handover.hpp"
#include "pool/pool_settings.hpp"
#include "pool/pool_worker.hpp"
#include "pool/program_image.hpp"
#include "pool/scoreboard.hpp"
#include "pool/supervisor.hpp"

namespace dossierxml::supervision {

volatile std::sig_atomic_t stop_signal = 0;
volatile std::sig_atomic_t reload_signal = 0;
volatile std::sig_atomic_t child_signal = 0;

namespace {

extern "C" void on_stop(int) {
    stop_signal = 1;
}
extern "C" void on_reload(int) {
    reload_signal = 1;
}
extern "C" void on_child(int) {
    child_signal = 1;
}

// Closes every descriptor from 3 up but `one` and `other` (the standard ones stay).
void close_all_but(int one, int other) {
    unsigned from = 3;
    for (const int kept : {std::min(one, other), std::max(one, other)}) {
        if (kept < static_cast<int>(from))
            continue;
        if (static_cast<unsigned>(kept) > from)
            ::close_range(from, static_cast<unsigned>(kept) - 1, 0);
        from = static_cast<unsigned>(kept) + 1;
    }
    ::close_range(from, ~0U, 0);
}

}  // namespace

void event(const std::string& what, std::string_view path, std::string_view query) {
    log_event(what, path, query);
}

std::string exit_text(int status) {
    if (WIFSIGNALED(status))
        return "died of signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

void Supervisor::load_settings() {
    // The workers of a generation inherit the settings read here, so every one of them, also
    // one started later in place of another, answers with the same settings until a reload.
    freeze_settings();
    apply_settings();
}

void Supervisor::apply_settings() {
    check_library();
    settings_ = read_pool_settings(workers_override_);
    board_.set_generation(generation_);
    if (hub_)
        hub_->apply(hub_settings(settings_.workers));
    else
        hub_.emplace(hub_settings(settings_.workers));
    // While every worker is busy, new connections wait in the listening socket's queue: it takes
    // as many as the pool may hold (a socket already listening takes the new length, also one
    // handed over by the process that started the pool; the system may cap it).
    const unsigned most = hub_->settings().limits.max_connections;
    ::listen(listen_fd_, static_cast<int>(std::max(most, kLeastListenQueue)));
}

void Supervisor::start_worker() {
    const std::size_t slot = board_.claim_slot(generation_);
    if (slot == Scoreboard::kSlots)
        return;  // the old generation still holds the slots: tried again at the next tick
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
        board_.release_slot(slot);
        event(std::string("starting a worker failed: ") + std::strerror(errno));
        return;
    }
    UniqueFd ours(ends[0]), theirs(ends[1]);
    const pid_t pid = ::fork();
    if (pid == 0)
        become_worker(slot, std::move(theirs));
    if (pid < 0) {
        board_.release_slot(slot);
        event(std::string("starting a worker failed: ") + std::strerror(errno));
        return;
    }
    board_.set_pid(slot, pid);
    Worker worker{pid, slot, generation_, Clock::now(), settings_.request_timeout};
    worker.handoff = std::move(ours);
    workers_.push_back(std::move(worker));
}

void Supervisor::become_worker(std::size_t slot, UniqueFd handoff) {
    int code = 1;
    try {
        // A worker outliving its supervisor would serve on with nobody to watch it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The web server connections and the other workers' sockets are the supervisor's: a
        // copy here would keep a connection open after the supervisor closed it. The listening
        // socket is every worker's.
        hub_.reset();
        close_all_but(handoff.get(), listen_fd_);
        std::signal(SIGCHLD, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
        board_.set_pid(slot, ::getpid());
        // The settings are those the supervisor froze for this generation: the file is not read
        // again here, so a file that turned unreadable after a refused reload cannot stop a
        // worker started in place of another. Frozen from a file that could not be read, they
        // would answer with the defaults of every setting.
        if (const auto reason = own_settings_problem()) {
            event("the settings file " + settings_path("") + " could not be read when the " +
                  "settings were frozen (" + *reason + "): the worker does not start");
        } else {
            const HubSettings host = hub_settings(settings_.workers);
            PoolWorker worker(board_, slot, settings_, host.limits.max_connections, kind_of_,
                              readiness_);
            // A new program proving itself shows that its outside-call library loads (the
            // workers of a pool load it at their first call out); a failure ends the worker
            // with its line. Its worker accepts no connection: they are the running pool's.
            if (proving_run_)
                outbound_api();
            code = serve_connections(proving_run_ ? -1 : listen_fd_, handoff.get(), answer_, worker,
                                     host);
        }
    } catch (const std::exception& e) {
        event(std::string("a worker failed: ") + e.what());
    }
    std::fflush(nullptr);
    // The supervisor's state copied into this process is not this process's to tear down.
    ::_exit(code);
}

void Supervisor::top_up() {
    if (stopping_)
        return;
    start_checker();
    std::size_t current = 0;
    for (const Worker& worker : workers_)
        current += worker.generation == generation_ && !worker.leaving ? 1 : 0;
    for (; current < settings_.workers; ++current) {
        const std::size_t before = workers_.size();
        start_worker();
        if (workers_.size() == before)
            return;
        if (replacements_due_ > 0) {
            --replacements_due_;
            board_.count_restarted();
        }
    }
}

void Supervisor::check_time_limits() {
    const Clock::time_point now = Clock::now();
    for (Worker& worker : workers_) {
        if (worker.kill_at && now >= *worker.kill_at) {
            ::kill(worker.pid, SIGKILL);
            continue;
        }
        if (worker.request_timeout.count() <= 0 || worker.killed_request || worker.slot == kNoSlot)
            continue;
        SlotView view = board_.slot(worker.slot);
        if (view.state == WorkerState::Busy &&
            view.busy_seconds > static_cast<double>(worker.request_timeout.count())) {
            ::kill(worker.pid, SIGKILL);
            board_.count_killed();
            worker.killed_request = std::move(view);
        }
    }
}

void Supervisor::retire(Worker& worker, Clock::time_point kill_at) {
    if (worker.kill_at)
        return;
    // It ends once it has answered what it was given; its connections stay with the pool.
    worker.leaving = true;
    worker.kill_at = kill_at;
    try {
        if (worker.handoff.valid())
            send_frame(worker.handoff.get(), encode_frame(HandoffKind::Stop, ""), -1, kHandoffWait);
    } catch (const HandoffError&) {
        ::kill(worker.pid, SIGTERM);
    }
}

void Supervisor::retire_all() {
    const Clock::time_point kill_at =
        stopping_ ? stop_deadline_ : Clock::now() + settings_.graceful_stop;
    for (Worker& worker : workers_)
        retire(worker, kill_at);
}

void Supervisor::retire_old() {
    const Clock::time_point kill_at = Clock::now() + settings_.graceful_stop;
    for (Worker& worker : workers_) {
        if (worker.generation != generation_)
            retire(worker, kill_at);
    }
}

void Supervisor::begin_stop() {
    if (stopping_)
        return;
    stopping_ = true;
    stop_deadline_ = Clock::now() + settings_.graceful_stop;
    end_checker(SIGTERM);
    // The requests that have arrived are answered first; the workers go once none is left. The
    // workers accept no more, and the connections they keep come back, so that a request already
    // on one is answered too.
    hub_->stop(*this);
    for (Worker& worker : workers_) {
        if (worker.leaving || !worker.handoff.valid())
            continue;
        try {
            send_frame(worker.handoff.get(), encode_frame(HandoffKind::Drain, ""), -1,
                       kHandoffWait);
        } catch (const HandoffError&) {
            // It ends soon: what it keeps comes back when it is reaped.
        }
    }
}

void Supervisor::reload() {
    // The new generation is started before the old one is told to stop; the requests that
    // arrive in between wait in the hub, and no connection is closed.
    // A file that does not read as a start would is refused, as a web server's reload is: the
    // running generation serves on with the settings it has.
    const std::vector<std::string> problems = freeze_settings_if_they_read();
    for (const std::string& problem : problems) {
        event("reload refused: " + problem + "; generation " + std::to_string(generation_) +
              " serves on with the settings it has");
    }
    if (!problems.empty())
        return;
    if (program_replaced() && begin_upgrade())
        return;
    start_generation();
}

void Supervisor::start_generation() {
    const std::size_t old = workers_.size();
    ++generation_;
    apply_settings();
    replacements_due_ = 0;
    early_deaths_ = 0;
    // Its successor checks with the new settings once it is reaped.
    end_checker(SIGTERM);
    top_up();
    retire_old();
    event("settings reloaded: generation " + std::to_string(generation_) + ", " +
          workers_text(settings_) + "; " + std::to_string(old) +
          " old workers retire after their request in progress; program " + running_text());
}

void Supervisor::wait_and_serve() {
    std::vector<pollfd>& watched = watched_;
    watched.clear();
    std::optional<Clock::time_point> until = next_tick_;
    hub_->watch(watched, until);
    const std::size_t first_worker = watched.size();
    for (const Worker& worker : workers_)
        watched.push_back(pollfd{worker.handoff.valid() ? worker.handoff.get() : -1, POLLIN, 0});
    const std::size_t first_proof = watched.size();
    if (proof_) {
        watched.push_back(pollfd{proof_->ready.valid() ? proof_->ready.get() : -1, POLLIN, 0});
        watched.push_back(pollfd{proof_->errors.valid() ? proof_->errors.get() : -1, POLLIN, 0});
    }
    const timespec timeout = poll_timeout_until(*until);
    const int rc = ::ppoll(watched.data(), watched.size(), &timeout, &waiting_mask_);
    if (rc < 0) {
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "waiting for connections");
        return;  // a signal: the loop looks at it first
    }
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        if (watched[first_worker + i].revents != 0 && workers_[i].handoff.valid())
            hear(workers_[i]);
    }
    if (proof_ && (watched[first_proof].revents | watched[first_proof + 1].revents) != 0)
        hear_proof();
    hub_->serve(watched, 0, *this);
}

void Supervisor::install_signals() {
    // The supervisor's dispositions (process_signals.hpp). An image started by an upgrade finds
    // the handled signals blocked already (a signal that came meanwhile is still pending); its
    // workers must not inherit that, so the mask they start with is the waiting one.
    const SignalMasks masks = take_signals({&on_stop, &on_reload, &on_child});
    original_mask_ = masks.waiting;
    waiting_mask_ = masks.waiting;
}

int Supervisor::run() {
    install_signals();
    const std::optional<Handover>& handover = inherited_handover();
    try {
        program_ = running_program();
    } catch (const std::exception& e) {
        event(std::string("a reload cannot upgrade this pool's program: ") + e.what());
    }
    // Accepting never blocks: the loop waits on the socket with everything else.
    ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    board_.set_started(handover ? handover->started : std::time(nullptr));
    if (handover)
        generation_ = handover->generation + 1;
    load_settings();
    if (handover) {
        // What it was handed is looked at before anything is done with it, in a proving run too,
        // which ends here once a worker of its own is ready.
        check_handed_descriptors(*handover);
        Handover handed = *handover;
        take_carried(handed);
        if (handed.proving_fd)
            return prove(*handed.proving_fd);
        adopt(handed);
    }
    top_up();
    // The previous image's workers finish the request they answer, then end.
    retire_old();
    while (!workers_.empty() || !stopping_) {
        wait_and_serve();
        if (stop_signal != 0 && !stopping_)
            begin_stop();
        if (std::exchange(reload_signal, 0) != 0 && !stopping_ && !upgrading_)
            reload();
        if (upgrading_)
            go_on_upgrading();
        hub_->dispatch_waiting(*this);
        // What costs system calls or scoreboard reads is done when a worker ended, and at each
        // tick, never once per request.
        const Clock::time_point now = Clock::now();
        const bool tick = now >= next_tick_;
        if (std::exchange(child_signal, 0) != 0 || tick) {
            reap();
            top_up();
        }
        if (tick) {
            next_tick_ = now + kTick;
            check_time_limits();
            accept_for_busy_workers();
        }
        make_room();
        if (stopping_ && (hub_->drained() || now >= stop_deadline_))
            retire_all();
        board_.set_requests_waiting(static_cast<unsigned>(hub_->waiting()));
        board_.set_hub_idle(static_cast<unsigned>(hub_->idle()));
    }
    if (checker_ != 0)
        ::waitpid(checker_, nullptr, 0);  // told to end at the stop: it ends at once
    return crash_loop_ ? 1 : 0;
}

}  // namespace dossierxml::supervision

namespace dossierxml {

int run_pool(int listen_fd, std::optional<unsigned> workers, const RequestHandler& answer,
             RequestKindOf kind_of, ReadinessCheck ready_check) {
    try {
        supervision::Supervisor supervisor(listen_fd, workers, answer, kind_of,
                                           std::move(ready_check));
        return supervisor.run();
    } catch (const std::exception& e) {
        supervision::event(std::string("the pool cannot start: ") + e.what());
        return 1;
    }
}

}  // namespace dossierxml
