/*
 * Finds out whether a temporary file can be made in a folder by making one. As root with an
 * account given, the attempt runs in a forked child, so the checking process keeps its own
 * account; the child sends its reason back through a pipe, and no text with exit code 0 means
 * success. Otherwise the process probes directly. Both public functions test the same condition,
 * which must stay equal in both, or the account reported is not the one used.
 */
#include "self_check/temp_file_probe.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "fastcgi_host/fastcgi_access.hpp"
#include "util/spill_file.hpp"
#include "util/unique_fd.hpp"

namespace dossierxml {
namespace {

// The probe itself, in the account this process has now.
std::optional<std::string> make_and_remove(const std::string& folder) {
    try {
        SpillFile file(folder);
        file.append("x");
        return std::nullopt;  // the file goes with its descriptor
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

// The child's side: gives root up for `account`, probes, and writes the reason (nothing when
// there is none) to `out`.
[[noreturn]] void probe_as(const std::string& folder, const std::string& account, int out) {
    std::string reason;
    try {
        give_up_root(account, false);
        reason = make_and_remove(folder).value_or("");
    } catch (const std::exception& e) {
        reason = e.what();
    }
    // A write to a pipe may take only part of the text, so the loop goes on from what is done; an
    // empty reason writes nothing.
    for (std::size_t done = 0; done < reason.size();) {
        const ssize_t n = ::write(out, reason.data() + done, reason.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ::_exit(1);
        done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
}

std::optional<std::string> probe_in_child(const std::string& folder, const std::string& account) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::string("no pipe for the check: ") + std::strerror(errno);
    UniqueFd read_end(ends[0]), write_end(ends[1]);
    const pid_t pid = ::fork();
    if (pid < 0)
        return std::string("no process for the check: ") + std::strerror(errno);
    if (pid == 0)
        probe_as(folder, account, write_end.get());
    // The pipe reaches its end only when every write end is closed: with this copy open, the loop
    // below would wait forever.
    write_end.reset();
    std::string reason;
    char buffer[512];
    for (;;) {
        // Reading to the end comes before waitpid, so a child with a long reason cannot block on a
        // full pipe while its parent waits for it.
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reason.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that was killed or exited with another code counts as a failure even when it sent no
    // reason.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return reason.empty() ? std::string("the check's process as ") + account + " failed"
                              : reason;
    return reason.empty() ? std::nullopt : std::optional<std::string>(reason);
}

}  // namespace

std::optional<std::string> temp_file_problem(const std::string& folder,
                                             const std::string& account) {
    if (::geteuid() == 0 && !account.empty())
        return probe_in_child(folder, account);
    return make_and_remove(folder);
}

std::string temp_file_account(const std::string& account) {
    if (::geteuid() == 0 && !account.empty())
        return account;
    const ::passwd* self = ::getpwuid(::geteuid());
    return self != nullptr ? std::string(self->pw_name) : std::to_string(::geteuid());
}

}  // namespace dossierxml
