/*
 * Describes the running program once per process and tries out another program file by running it
 * with --version in a child. running_program caches what resolve_running_program gathers, so its
 * first call must come while the file and the working folder are still those of the start.
 * check_program forks, run_version turns the child into the candidate, read_until collects its
 * output under a deadline, and judge makes a ProgramCheck of output, exit status and exec error.
 * Of the two pipes, one carries the output and the other only the errno of a failed exec.
 */
#include "pool/program_image.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "util/build_stamp.hpp"
#include "util/unique_fd.hpp"

#ifndef DOSSIERXML_VERSION
#define DOSSIERXML_VERSION "unknown"
#endif

namespace dossierxml {
namespace {

constexpr const char* kBuiltMark = " (built ";

std::vector<std::string> read_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && !in.good())
        throw std::runtime_error("/proc/self/cmdline cannot be read");
    std::vector<std::string> args;
    // Each argument ends in a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments are kept,
    // and the last NUL adds none.
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = all.find('\0', start);
        args.push_back(all.substr(start, end == std::string::npos ? end : end - start));
        start = end == std::string::npos ? all.size() : end + 1;
    }
    return args;
}

// The path this process was started from, as its exec named it (a `current` link of a release
// folder stays a link, so that re-pointing it is an upgrade), made absolute against the folder it
// started in; nothing when the exec named none or that path names another file than the one
// running (a start through /dev/fd, a file replaced already).
std::optional<std::string> started_path(const FileIdentity& running) {
    const auto* named = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (named == nullptr || *named == '\0')
        return std::nullopt;
    std::error_code error;
    // absolute() goes by the current folder, so a relative name resolves rightly only before the
    // process changes folder.
    const std::filesystem::path path = std::filesystem::absolute(named, error);
    if (error)
        return std::nullopt;
    // stat follows links, so a link to the running file passes, while the path returned still
    // names the link.
    const std::optional<FileIdentity> identity = file_identity(path.string());
    if (!identity || !(*identity == running))
        return std::nullopt;
    return path.string();
}

ProgramImage resolve_running_program() {
    ProgramImage image;
    struct stat st {};
    // The file this process was started from, even if the path names another one by now.
    if (::stat("/proc/self/exe", &st) != 0)
        throw std::runtime_error(std::string("/proc/self/exe cannot be read: ") +
                                 std::strerror(errno));
    image.identity = FileIdentity{st.st_dev, st.st_ino, st.st_mtim};
    if (std::optional<std::string> path = started_path(image.identity)) {
        image.path = std::move(*path);
    } else {
        char target[4096];
        const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
        if (n <= 0)
            throw std::runtime_error(std::string("/proc/self/exe cannot be read: ") +
                                     std::strerror(errno));
        image.path.assign(target, static_cast<std::size_t>(n));
    }
    image.args = read_arguments();
    image.version = program_version();
    image.built = program_build_stamp();
    return image;
}

// Reads what the child writes on `fd` until it closes it or `deadline` passes; false then.
bool read_until(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The time left is worked out anew in each round, so a child that keeps writing cannot
        // stretch the limit; less than 1 ms left counts as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd watched{fd, POLLIN, 0};
        const int rc = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return rc == 0 ? false : true;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
        // Past the cap the output is still read but dropped, as a full pipe would block the child.
        // The test precedes the append, so the text can reach 65535 + 4096 = 69631 bytes.
        if (out.size() < 64 * 1024)
            out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The child's side: the program with --version, standard output and error into `out`.
[[noreturn]] void run_version(const std::string& path, int out, int failed_exec) {
    // The signal mask survives exec, so a signal blocked in the pool would stay blocked in the
    // checked program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0)
        ::dup2(null, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // The pool's connections and sockets must not stay open in it.
    const auto keep = static_cast<unsigned>(failed_exec);
    // With failed_exec 9 this closes 3 to 8, and the next call 10 upwards. With 3 there is nothing
    // below it to close.
    if (keep > 3)
        ::close_range(3, keep - 1, 0);
    ::close_range(keep + 1, ~0U, 0);
    char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--version"), nullptr};
    ::execv(path.c_str(), argv);
    // Reached only when execv failed. On success the pipe's close-on-exec flag shuts this end, and
    // the parent reads end of file instead of an errno.
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(failed_exec, &error, sizeof error);
    ::_exit(127);
}

std::string exit_reason(int status) {
    if (WIFSIGNALED(status))
        return std::string("it died of signal ") + std::to_string(WTERMSIG(status));
    return "it exited with status " + std::to_string(WEXITSTATUS(status));
}

// The exec error is tested first, because the child then also exits with 127, which would hide the
// real reason.
ProgramCheck judge(int status, const std::string& output, int exec_error) {
    ProgramCheck check;
    const std::string line = first_line(output);
    if (exec_error != 0) {
        check.refusal = std::string("it cannot be run: ") + std::strerror(exec_error);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        check.refusal = exit_reason(status) + (line.empty() ? "" : ": " + line);
    } else if (line.rfind("dossierxml.cgi ", 0) != 0) {
        check.refusal =
            "its --version printed no version line" + (line.empty() ? std::string() : ": " + line);
    } else {
        std::string rest = line.substr(std::strlen("dossierxml.cgi "));
        // For "dossierxml.cgi 1.2 (built T, build X)" rest has 22 characters and the mark, 8 long,
        // is at 3: built takes 22 - 3 - 8 - 1 = 10 from position 11, "T, build X", and the version
        // keeps "1.2". Without the mark or the closing bracket the whole rest is the version.
        const std::size_t mark = rest.find(kBuiltMark);
        if (mark != std::string::npos && rest.back() == ')') {
            check.built = rest.substr(mark + std::strlen(kBuiltMark),
                                      rest.size() - mark - std::strlen(kBuiltMark) - 1);
            rest.resize(mark);
        }
        check.version = rest;
    }
    return check;
}

}  // namespace

// The time is compared to the nanosecond, so that a file rewritten in place, with its inode kept,
// can be told apart even within one second.
bool FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

std::optional<FileIdentity> file_identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_mtim};
}

const char* program_version() {
    return DOSSIERXML_VERSION;
}

std::string program_build_stamp() {
    return std::string(build_time()) + ", build " + build_id();
}

// The static is set once even when several threads call; if resolve_running_program throws, it
// stays unset and the next call tries again.
const ProgramImage& running_program() {
    static const ProgramImage image = resolve_running_program();
    return image;
}

std::string program_text(const std::string& path, const std::string& version,
                         const std::string& built) {
    return path + " " + (version.empty() ? "(version unknown)" : version) +
           (built.empty() ? "" : kBuiltMark + built + ")");
}

std::string running_program_text() noexcept {
    try {
        const ProgramImage& image = running_program();
        return program_text(image.path, image.version, image.built);
    } catch (const std::exception&) {
        return program_text("dossierxml.cgi", program_version(), program_build_stamp());
    }
}

// A running pool parses this line with its own judge: change the fixed words here and it refuses
// the new file at the next upgrade.
std::string version_line(const std::string& version, const std::string& built) {
    return "dossierxml.cgi " + version + kBuiltMark + built + ")";
}

ProgramCheck check_program(const std::string& path, std::chrono::milliseconds limit) noexcept {
    try {
        int output[2], failed[2];
        if (::pipe2(output, O_CLOEXEC) != 0)
            return {std::string("no pipe for its check: ") + std::strerror(errno), {}, {}};
        UniqueFd read_output(output[0]), write_output(output[1]);
        if (::pipe2(failed, O_CLOEXEC) != 0)
            return {std::string("no pipe for its check: ") + std::strerror(errno), {}, {}};
        UniqueFd read_failed(failed[0]), write_failed(failed[1]);
        const pid_t pid = ::fork();
        if (pid < 0)
            return {std::string("it cannot be started: ") + std::strerror(errno), {}, {}};
        if (pid == 0)
            run_version(path, write_output.get(), write_failed.get());
        // The parent must drop its write ends: while it holds one, the pipe shows no end of file,
        // and reading the output would last until the deadline.
        write_output.reset();
        write_failed.reset();
        std::string text;
        const bool ended =
            read_until(read_output.get(), text, std::chrono::steady_clock::now() + limit);
        if (!ended)
            ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!ended)
            return {"its --version did not end within " + std::to_string(limit.count()) + " ms",
                    {},
                    {}};
        int exec_error = 0;
        // Read after the child's end, so an errno is already in the pipe; end of file gives 0
        // bytes, which stands for a successful exec.
        if (::read(read_failed.get(), &exec_error, sizeof exec_error) != sizeof exec_error)
            exec_error = 0;
        return judge(status, text, exec_error);
    } catch (const std::exception& e) {
        return {std::string("its check failed: ") + e.what(), {}, {}};
    }
}

}  // namespace dossierxml
