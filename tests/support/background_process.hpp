// A program run in the background for the length of a test (a web server, fcgiwrap), in a process
// group of its own so that it can be stopped together with everything it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace dossierxml::testing {

class BackgroundProcess {
  public:
    // Starts `argv` (argv[0] is a path) with exactly `environment`, standard input from /dev/null
    // and standard output and error appended to `log_path`, as the leader of a new process group.
    // Also makes this process the reaper of descendants that the program orphans, so that none is
    // left behind as a zombie. Throws std::runtime_error when the program cannot be started.
    BackgroundProcess(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& environment,
                      const std::string& log_path);
    // Kills whatever is left of the process group and reaps it. Never throws.
    ~BackgroundProcess();
    BackgroundProcess(BackgroundProcess&& other) noexcept;
    BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }

    // True while the program has not exited; false once it has (it is then reaped).
    bool running();

    // Sends `signal` to the program and waits up to `grace` for it to exit, then kills and reaps
    // whatever is left of its process group. Returns true when the program exited by itself
    // within `grace`; false when it had to be killed or had already exited before the signal.
    bool stop(int signal, std::chrono::milliseconds grace);

    // The program's exit code once it has exited by itself; -1 while it runs or when a signal
    // ended it.
    int exit_code() const { return exit_code_; }

    // The processes of the group that are still alive (zombies not counted): empty after stop()
    // unless something escaped the kill.
    std::vector<pid_t> live_group_members() const;

  private:
    void kill_group() noexcept;

    pid_t pid_ = -1;  // also the process group id
    bool exited_ = false;
    int exit_code_ = -1;
    bool cleaned_ = false;  // the group has been killed and reaped (or this object moved from)
};

}  // namespace dossierxml::testing
