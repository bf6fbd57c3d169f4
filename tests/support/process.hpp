// Runs a program as a child process with a given environment and captures what it prints.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace dossierxml::testing {

struct ProcessResult {
    int exit_code = -1;  // -1 when killed or not started
    bool timed_out = false;
    std::string out;
    std::string err;
};

// The argument and environment vectors posix_spawn takes, built from `argv` and `environment`
// ("NAME=value" each) and holding their strings for as long as it lives.
class SpawnArguments {
  public:
    SpawnArguments(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& environment);
    SpawnArguments(const SpawnArguments&) = delete;
    SpawnArguments& operator=(const SpawnArguments&) = delete;

    const char* program() const { return args_.front().c_str(); }
    char* const* argv() { return arg_ptrs_.data(); }
    char* const* envp() { return env_ptrs_.data(); }

  private:
    std::vector<std::string> args_, env_;
    std::vector<char*> arg_ptrs_, env_ptrs_;
};

// Runs `argv` (argv[0] is a path) with exactly `environment` (no inherited variables), standard
// input from /dev/null, killing it after `limit`. Throws std::runtime_error when it cannot start.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& environment,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// Runs a shell command line with the current environment; throws std::runtime_error with its
// output when it exits with a non-zero code.
std::string run_shell(const std::string& command);

// The IPv4 loopback address 127.0.0.1:`port` (0: any free port, for bind).
sockaddr_in loopback_address(int port);

// A loopback TCP port that the system picks among the free ones (nothing is bound to it when this
// returns). Throws std::runtime_error when there is none.
int free_tcp_port();

// True when something accepts connections on 127.0.0.1:`port`.
bool tcp_port_open(int port);

// A fresh temporary directory, removed with its contents when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The child processes of process `pid` (a pool's workers, when `pid` is its supervisor).
std::set<pid_t> children_of(pid_t pid);

// Writes `content` to `path`, replacing the file.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

}  // namespace dossierxml::testing
