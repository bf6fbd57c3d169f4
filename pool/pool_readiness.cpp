// The supervisor's readiness checker: one child process that checks the data sources once a
// second while [FastCGI] ReadyPath is set (readiness.hpp), and the ready path answered by the
// supervisor itself as soon as it reads the request.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "pool/supervisor.hpp"

namespace dossierxml::supervision {

std::optional<Answer> Supervisor::answer_here(const FastCgiRequest& request) {
    if (settings_.ready_path.empty() || request.param("PATH_INFO") != settings_.ready_path)
        return std::nullopt;
    return readiness_answer(readiness_);
}

void Supervisor::start_checker() {
    if (checker_ != 0 || stopping_ || settings_.ready_path.empty() || !ready_check_)
        return;
    // One that keeps failing at once is started again once a second, not at every tick.
    const Clock::time_point now = Clock::now();
    if (now < checker_started_ + kReadinessPeriod)
        return;
    checker_started_ = now;
    const pid_t pid = ::fork();
    if (pid == 0)
        become_checker();
    if (pid < 0) {
        event(std::string("starting the readiness checker failed: ") + std::strerror(errno));
        return;
    }
    checker_ = pid;
}

void Supervisor::become_checker() {
    try {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Nothing of the pool's connections or workers is the checker's.
        hub_.reset();
        ::close_range(3, ~0U, 0);
        // Any signal ends it at once: a check holds nothing that needs an orderly end.
        for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
            std::signal(signal, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
        run_readiness_checks(readiness_, ready_check_);
    } catch (const std::exception& e) {
        event(std::string("the readiness checker failed: ") + e.what());
    }
    std::fflush(nullptr);
    ::_exit(1);
}

void Supervisor::end_checker(int signal) {
    if (checker_ != 0)
        ::kill(checker_, signal);
}

bool Supervisor::reaped_checker(pid_t pid, int status) {
    if (pid != checker_ || checker_ == 0)
        return false;
    checker_ = 0;
    const bool told = WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM);
    if (!told && !stopping_)
        event("the readiness checker " + std::to_string(pid) + " " + exit_text(status) +
              "; a new one is started");
    return true;
}

}  // namespace dossierxml::supervision
