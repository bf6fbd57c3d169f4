#include "tests/support/background_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/process.hpp"

namespace dossierxml::testing {
namespace {

// Sets how late stop() and kill_group() may notice that a process has ended.
constexpr auto poll_step = std::chrono::milliseconds(20);

// Reaps every exited child of this process that belongs to group `pgid`; true when one was.
bool reap_group_children(pid_t pgid) {
    bool reaped = false;
    int status = 0;
    // A negative pid waits for any child in that group. The loop ends on 0 (children remain but
    // none has exited) and on -1 (no such child).
    while (waitpid(-pgid, &status, WNOHANG) > 0)
        reaped = true;
    return reaped;
}

// Started as a service manager starts a service (LimitNOFILE= sets both limits alike): with the
// soft limit of open files at the hard one, so that a pool's clean start writes nothing whatever
// shell runs the tests. Raised in this process, once, for every program it starts.
void open_files_as_a_service_has() {
    static const bool raised = [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        return true;
    }();
    (void)raised;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& environment,
                                     const std::string& log_path) {
    if (argv.empty())
        throw std::runtime_error("BackgroundProcess: empty command");
    // Servers fork workers and CGI children; when a server dies first they are orphaned, and on
    // hosts whose init does not reap, they would stay as zombies in the server's group.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    open_files_as_a_service_has();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    SpawnArguments spawned(argv, environment);
    pid_t pid = -1;
    const int rc =
        posix_spawn(&pid, spawned.program(), &actions, &attr, spawned.argv(), spawned.envp());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() {
    kill_group();
}

BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept
    : pid_(other.pid_),
      exited_(other.exited_),
      exit_code_(other.exit_code_),
      cleaned_(other.cleaned_) {
    other.exited_ = true;
    other.cleaned_ = true;
}

BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept {
    if (this != &other) {
        // The old group must go before pid_ is overwritten, or nothing would know its id any more.
        kill_group();
        pid_ = other.pid_;
        exited_ = other.exited_;
        exit_code_ = other.exit_code_;
        cleaned_ = other.cleaned_;
        other.exited_ = true;
        other.cleaned_ = true;
    }
    return *this;
}

bool BackgroundProcess::running() {
    if (exited_)
        return false;
    int status = 0;
    // WNOHANG returns 0 while the program lives. The pid comes back once, since that call reaps
    // it; exited_ then prevents a second wait.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return !exited_;
}

bool BackgroundProcess::stop(int signal, std::chrono::milliseconds grace) {
    if (!running()) {
        kill_group();
        return false;
    }
    // The signal goes to the leader alone, which gets the chance to shut down its own workers.
    kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(poll_step);
    }
    // Read before kill_group(), which sets exited_ itself and would make a forced end look
    // voluntary.
    const bool by_itself = exited_;
    kill_group();
    return by_itself;
}

std::vector<pid_t> BackgroundProcess::live_group_members() const {
    std::vector<pid_t> members;
    // If /proc cannot be opened, the iterator starts at its end and the list is empty.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat))
            continue;  // gone meanwhile
        // "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (!(fields >> state >> ppid >> pgrp))
            continue;
        if (pgrp == pid_ && state != 'Z')
            members.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return members;
}

void BackgroundProcess::kill_group() noexcept {
    if (cleaned_)
        return;
    // Set before the work, so that a later call returns at once even if this one was cut short by
    // an exception.
    cleaned_ = true;
    try {
        kill(-pid_, SIGKILL);
        // SIGKILL cannot be caught, so this wait may block. exit_code_ keeps its -1, as the
        // program did not end by itself.
        if (!exited_) {
            int status = 0;
            waitpid(pid_, &status, 0);
            exited_ = true;
        }
        // Members that outlived the leader were handed to this process (the subreaper); keep
        // killing and reaping until the group is empty, for a bounded time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // The round ends the loop only if it found no live member and reaped nothing; a reaped
            // child may have left orphans that have just arrived here.
            const bool reaped = reap_group_children(pid_);
            if (live_group_members().empty() && !reaped)
                break;
            kill(-pid_, SIGKILL);
            std::this_thread::sleep_for(poll_step);
        }
        reap_group_children(pid_);
    } catch (...) {
        // A destructor path: what could not be cleaned here is reported by the caller's checks.
    }
}

}  // namespace dossierxml::testing
