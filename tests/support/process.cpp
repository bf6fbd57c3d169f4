/*
 * Starts child processes and collects their output, and gives tests temporary directories,
 * whole-file reads and writes, loopback ports and child lookups in /proc. run_process turns its
 * arguments into a SpawnArguments, starts the program with one pipe per output stream, drains both
 * pipes until they end or the time limit passes, and then reaps the child. run_shell leaves the
 * plumbing to popen and turns a non-zero status into an exception. tcp_port_open and children_of
 * report a failure as false or an empty set, where the other functions throw.
 */
#include "tests/support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dossierxml::testing {

// The pointer vectors point into the strings of args_ and env_, so both string vectors must be
// complete before the first data() is taken. A later push_back could move the strings and leave
// the pointers dangling.
SpawnArguments::SpawnArguments(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& environment)
    : args_(argv) {
    // program() reads args_.front(), which needs at least one element.
    if (args_.empty())
        throw std::runtime_error("no program to start");
    for (const auto& [name, value] : environment)
        env_.push_back(name + "=" + value);
    for (std::string& arg : args_)
        arg_ptrs_.push_back(arg.data());
    // posix_spawn finds the end of each vector by its null pointer, so an empty environment still
    // needs this one entry.
    arg_ptrs_.push_back(nullptr);
    for (std::string& variable : env_)
        env_ptrs_.push_back(variable.data());
    env_ptrs_.push_back(nullptr);
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& environment,
                          std::chrono::milliseconds limit) {
    SpawnArguments spawned(argv, environment);
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the new program. The copies that dup2
    // makes on 1 and 2 do not inherit the flag, so those stay open in it.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    pid_t pid = 0;
    const int rc =
        posix_spawn(&pid, spawned.program(), &actions, nullptr, spawned.argv(), spawned.envp());
    posix_spawn_file_actions_destroy(&actions);
    // A read reports the end of the stream only when no write end is open. If the parent kept
    // these, the loop below would run until the limit even after the child had gone.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // posix_spawn returns the error number itself. There is no child to wait for here, only the
    // read ends to close.
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("cannot start " + argv.at(0));
    }

    ProcessResult result;
    // The limit covers the whole run, not each wait: with 60 s, output arriving after 20 s leaves
    // the next poll at most 40 s.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buffer[65536];
    // Both pipes are served in one loop because a child blocks once a pipe is full; reading one to
    // its end first could leave it stuck writing to the other.
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than one millisecond left counts as expired. Output
        // appended so far stays in the result.
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // After a failed poll, such as one interrupted by a signal, revents means nothing, so the
        // round restarts with the time left worked out anew.
        if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0)
            continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            // A hang-up without data also leads here; read then returns 0 and the pipe is closed.
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, and the cleanup after the loop uses the same
                // mark to avoid closing twice.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
    int status = 0;
    // Reaps the child, which would otherwise remain a zombie, whether it ended by itself or was
    // killed.
    waitpid(pid, &status, 0);
    if (!result.timed_out && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    return result;
}

std::string run_shell(const std::string& command) {
    // The parentheses make the redirection cover the whole command line; in "a; b 2>&1" it would
    // apply to b alone.
    const std::string wrapped = "(" + command + ") 2>&1";
    FILE* pipe = popen(wrapped.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run: " + command);
    std::string output;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    // pclose gives a wait status, not an exit code. Comparing it with 0 also catches a command
    // ended by a signal and a failure of pclose itself.
    const int status = pclose(pipe);
    if (status != 0) {
        throw std::runtime_error("command failed: " + command + "\n" + output);
    }
    return output;
}

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so path_ can take the string only after the
    // call.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "dossierxml-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code is used because an exception leaving a destructor would end
    // the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

sockaddr_in loopback_address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// Binding to port 0 lets the kernel choose, and getsockname then writes the chosen port back into
// address.
int free_tcp_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(0);
    socklen_t size = sizeof address;
    const bool found = fd >= 0 &&
                       bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    if (fd >= 0)
        close(fd);
    if (!found)
        throw std::runtime_error("no free port");
    return ntohs(address.sin_port);
}

bool tcp_port_open(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in address = loopback_address(port);
    const bool open = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return open;
}

// The file lists the children of the main thread, whose thread id equals the pid. If it cannot be
// opened the set is empty, so a process that has gone looks like one without children.
std::set<pid_t> children_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::set<pid_t> children;
    for (pid_t child = 0; in >> child;)
        children.insert(child);
    return children;
}

}  // namespace dossierxml::testing
