/*
 * Replaces program files and symbolic links by renaming a finished temporary over them, and checks
 * through /proc which file a group of processes runs. The checks build on each other:
 * seconds_until_pool_runs polls pool_runs, which takes the process and its children from
 * children_of and compares the inode each one runs with that of the path. The replacing functions
 * throw on failure, while the lookups turn a process that has gone into 0 or false.
 */
#include "tests/support/program_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/support/process.hpp"

namespace dossierxml::testing {
namespace {

// write may accept only part of the data: if it takes 4 of 10 bytes, the next call starts at
// offset 4 with 6 left.
bool write_all(int fd, const std::string& content) {
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// stat follows symbolic links, so a /proc exe entry yields the inode of the program and a link
// yields that of its target.
ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Linux appends " (deleted)" to the link text once the running file has lost its name. An
// unreadable link counts the same, so a process that vanishes meanwhile makes pool_runs false
// instead of throwing.
bool runs_deleted_file(pid_t pid) {
    std::error_code error;
    const std::string target =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
    return error || target.ends_with(" (deleted)");
}

}  // namespace

void replace_file(const std::string& path, const std::string& content) {
    const std::string temporary = path + ".dpkg-new";
    // Close-on-exec: a process that the test's other threads start meanwhile must not keep the
    // file open for writing, which would make running it fail (ETXTBSY) as long as it runs.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0)
        throw std::runtime_error("cannot write " + temporary);
    const bool written = write_all(fd, content);
    // close stands first so that it runs even after a failed write; its own error can be a write
    // error reported late.
    if (::close(fd) != 0 || !written)
        throw std::runtime_error("cannot write " + temporary);
    // The umask reduces the mode given to open, and a leftover temporary keeps its old one.
    // Setting it before the rename means the new file is executable as soon as it has its final
    // name.
    std::filesystem::permissions(temporary, std::filesystem::perms(0755));
    std::filesystem::rename(temporary, path);
}

void point_link(const std::string& link, const std::string& target) {
    const std::string temporary = link + ".new";
    std::error_code error;
    // create_symlink fails if the name exists, so a leftover goes first. Its error code is
    // overwritten by the next call.
    std::filesystem::remove(temporary, error);
    std::filesystem::create_symlink(target, temporary, error);
    if (!error)
        std::filesystem::rename(temporary, link, error);
    if (error)
        throw std::runtime_error("cannot point " + link + " to " + target + ": " + error.message());
}

ino_t running_inode(pid_t pid) {
    return inode_of("/proc/" + std::to_string(pid) + "/exe");
}

// One old worker still alive is enough for false, so during a reload this holds only after the
// last of them has gone.
bool pool_runs(pid_t pid, const std::string& path) {
    const ino_t wanted = inode_of(path);
    std::set<pid_t> pids = children_of(pid);
    pids.insert(pid);
    for (const pid_t member : pids) {
        if (runs_deleted_file(member) || running_inode(member) != wanted)
            return false;
    }
    return true;
}

double seconds_until_pool_runs(pid_t pid, const std::string& path,
                               std::chrono::milliseconds limit) {
    const auto from = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - from < limit) {
        if (pool_runs(pid, path))
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

}  // namespace dossierxml::testing
