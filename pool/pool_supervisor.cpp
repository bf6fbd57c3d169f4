#include "pool/pool_supervisor.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "config/diagnostics.hpp"
#include "config/settings.hpp"
#include "fastcgi_host/accept_loop.hpp"
#include "pool/pool_settings.hpp"
#include "pool/pool_worker.hpp"
#include "pool/scoreboard.hpp"

namespace dossierxml {
namespace {

using Clock = std::chrono::steady_clock;

// A worker that dies this soon after its start counts towards a crash loop.
constexpr auto kEarlyDeath = std::chrono::seconds(1);
constexpr int kEarlyDeathsToStop = 5;
// How often the supervisor looks at the scoreboard when no signal wakes it.
constexpr auto kTick = std::chrono::milliseconds(100);

// An event line of the supervisor on standard error.
void event(const std::string& what, std::string_view path = {}, std::string_view query = {}) {
    log_event(what, path, query);
}

std::string exit_text(int status) {
    if (WIFSIGNALED(status))
        return "died of signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

struct Worker {
    pid_t pid;
    std::size_t slot;
    unsigned generation;
    Clock::time_point started;
    std::chrono::seconds request_timeout;
    std::optional<Clock::time_point> kill_at;  // set once it was told to stop
    std::optional<SlotView> killed_request;    // the request it was killed for
};

class Supervisor {
  public:
    Supervisor(int listen_fd, std::optional<unsigned> workers, const RequestHandler& answer,
               RequestKindOf kind_of)
        : listen_fd_(listen_fd), workers_override_(workers), answer_(answer), kind_of_(kind_of) {}
    int run();

  private:
    void load_settings();
    void apply_settings();
    void start_worker();
    [[noreturn]] void become_worker(std::size_t slot);
    void reap();
    void on_ended(const Worker& worker, int status);
    void log_end(const Worker& worker, int status, bool replaced);
    void top_up();
    void check_time_limits();
    void retire(Worker& worker);
    void reload();
    void retire_all();

    int listen_fd_;
    std::optional<unsigned> workers_override_;
    const RequestHandler& answer_;
    RequestKindOf kind_of_;
    Scoreboard board_;
    PoolSettings settings_;
    unsigned generation_ = 1;
    std::vector<Worker> workers_;
    int early_deaths_ = 0;
    int replacements_due_ = 0;
    bool stopping_ = false;
    bool crash_loop_ = false;
    sigset_t original_mask_{};
};

extern "C" void on_child(int) {}

void Supervisor::load_settings() {
    // The workers of a generation inherit the settings read here, so every one of them, also
    // one started later in place of another, answers with the same settings until a reload.
    freeze_settings();
    apply_settings();
}

void Supervisor::apply_settings() {
    settings_ = read_pool_settings();
    if (workers_override_)
        settings_.workers = *workers_override_;
    board_.set_generation(generation_);
}

void Supervisor::start_worker() {
    const std::size_t slot = board_.claim_slot(generation_);
    if (slot == Scoreboard::kSlots)
        return;  // the old generation still holds the slots: tried again at the next tick
    const pid_t pid = ::fork();
    if (pid == 0)
        become_worker(slot);
    if (pid < 0) {
        board_.release_slot(slot);
        event(std::string("starting a worker failed: ") + std::strerror(errno));
        return;
    }
    board_.set_pid(slot, pid);
    workers_.push_back({pid, slot, generation_, Clock::now(), settings_.request_timeout, {}, {}});
}

void Supervisor::become_worker(std::size_t slot) {
    int code = 1;
    try {
        // A worker outliving its supervisor would serve on with nobody to watch it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        std::signal(SIGCHLD, SIG_DFL);
        // A reload is the supervisor's; the accept loop takes the signals over from here.
        for (const int ignored : {SIGHUP, SIGUSR1, SIGUSR2})
            std::signal(ignored, SIG_IGN);
        ::sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
        board_.set_pid(slot, ::getpid());
        if (const auto reason = unreadable_file_reason(settings_path(""))) {
            // Its requests would be answered with the defaults of every setting.
            event("the settings file " + settings_path("") + " cannot be read (" + *reason +
                  "): the worker does not start");
        } else {
            PoolWorker worker(board_, slot, settings_, kind_of_);
            code = serve_listener(listen_fd_, answer_, worker, settings_.workers);
        }
    } catch (const std::exception& e) {
        event(std::string("a worker failed: ") + e.what());
    }
    std::fflush(nullptr);
    // The supervisor's state copied into this process is not this process's to tear down.
    ::_exit(code);
}

void Supervisor::reap() {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        for (auto it = workers_.begin(); it != workers_.end(); ++it) {
            if (it->pid != pid)
                continue;
            const Worker ended = *it;
            workers_.erase(it);
            board_.release_services_of(ended.slot);
            board_.release_slot(ended.slot);
            on_ended(ended, status);
            break;
        }
    }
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
    bool replaced = worker.generation == generation_ && !stopping_;
    if (replaced) {
        const bool failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const bool early =
            !worker.killed_request && failed && Clock::now() - worker.started < kEarlyDeath;
        early_deaths_ = early ? early_deaths_ + 1 : 0;
        replaced = early_deaths_ < kEarlyDeathsToStop;
    }
    log_end(worker, status, replaced);
    if (replaced) {
        ++replacements_due_;
    } else if (early_deaths_ >= kEarlyDeathsToStop && !stopping_) {
        event(std::to_string(kEarlyDeathsToStop) +
              " workers in a row died within a second of their start: the pool stops "
              "(see the lines above for why)");
        crash_loop_ = true;
        stopping_ = true;
        retire_all();
    }
}

void Supervisor::top_up() {
    if (stopping_)
        return;
    std::size_t current = 0;
    for (const Worker& worker : workers_)
        current += worker.generation == generation_ ? 1 : 0;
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
        if (worker.request_timeout.count() <= 0 || worker.killed_request)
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

void Supervisor::retire(Worker& worker) {
    if (worker.kill_at)
        return;
    // Between requests it stops at once; otherwise after the request in progress.
    ::kill(worker.pid, SIGTERM);
    worker.kill_at = Clock::now() + settings_.graceful_stop;
}

void Supervisor::retire_all() {
    for (Worker& worker : workers_)
        retire(worker);
}

void Supervisor::reload() {
    // The new generation is started before the old one is told to stop: the socket's queue holds
    // the requests that arrive in between, and no request finds the pool without workers.
    // A file that does not read as a start would is refused, as a web server's reload is: the
    // running generation serves on with the settings it has.
    const std::vector<std::string> problems = freeze_settings_if_they_read();
    for (const std::string& problem : problems) {
        event("reload refused: " + problem + "; generation " + std::to_string(generation_) +
              " serves on with the settings it has");
    }
    if (!problems.empty())
        return;
    const std::size_t old = workers_.size();
    ++generation_;
    apply_settings();
    replacements_due_ = 0;
    early_deaths_ = 0;
    top_up();
    for (Worker& worker : workers_) {
        if (worker.generation != generation_)
            retire(worker);
    }
    event("settings reloaded: generation " + std::to_string(generation_) + ", " +
          std::to_string(settings_.workers) + " workers; " + std::to_string(old) +
          " old workers retire after their request in progress");
}

int Supervisor::run() {
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&handled, signal);
    ::sigprocmask(SIG_BLOCK, &handled, &original_mask_);
    // A blocked SIGCHLD is kept pending whatever its action; the handler only makes that plain.
    std::signal(SIGCHLD, on_child);
    // SIGUSR1 and SIGUSR2 mean nothing to the service: they must not end it.
    for (const int ignored : {SIGPIPE, SIGUSR1, SIGUSR2})
        std::signal(ignored, SIG_IGN);
    board_.set_started(std::time(nullptr));
    load_settings();
    top_up();
    const auto tick = std::chrono::duration_cast<std::chrono::nanoseconds>(kTick).count();
    const timespec wait{0, static_cast<long>(tick)};
    while (!workers_.empty() || !stopping_) {
        const int signal = ::sigtimedwait(&handled, nullptr, &wait);
        if ((signal == SIGTERM || signal == SIGINT) && !stopping_) {
            stopping_ = true;
            retire_all();
        } else if (signal == SIGHUP && !stopping_) {
            reload();
        }
        reap();
        top_up();
        check_time_limits();
    }
    return crash_loop_ ? 1 : 0;
}

}  // namespace

int run_pool(int listen_fd, std::optional<unsigned> workers, const RequestHandler& answer,
             RequestKindOf kind_of) {
    try {
        Supervisor supervisor(listen_fd, workers, answer, kind_of);
        return supervisor.run();
    } catch (const std::exception& e) {
        event(std::string("the pool cannot start: ") + e.what());
        return 1;
    }
}

}  // namespace dossierxml
