/*
 * Keeps the overflow of an answer on disk behind one descriptor. The first append makes the file
 * through open_unnamed, later ones write on from where the last one stopped, and size_ counts what
 * was written. read_at serves offsets below that count. A failed write or read ends in fail, which
 * throws, while an interrupted one is repeated.
 */
#include "util/spill_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace dossierxml {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

void SpillFile::open_unnamed() {
    const int fd = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        fd_.reset(fd);
        return;
    }
    // A file system without unnamed files: a named one, unlinked at once, so that at most the
    // moment between the two calls could leave it behind.
    if (errno != EOPNOTSUPP && errno != EISDIR)
        fail(errno, "cannot make a temporary file for the answer in " + folder_);
    std::string pattern = folder_ + "/dossierxml-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named < 0)
        fail(errno, "cannot make a temporary file for the answer in " + folder_);
    // The descriptor is taken over before the name goes; the file itself lives on until that
    // descriptor is closed.
    fd_.reset(named);
    ::unlink(name.data());
}

void SpillFile::append(std::string_view bytes) {
    if (!fd_.valid())
        open_unnamed();
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes 0 bytes sets no errno, so it is reported as a full disk; repeating it
        // could loop forever.
        if (n <= 0)
            fail(n < 0 ? errno : ENOSPC,
                 "cannot write the answer to its temporary file in " + folder_);
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::size_t>(n);
    }
}

std::size_t SpillFile::read_at(std::size_t offset, std::span<char> out) const {
    if (!fd_.valid() || offset >= size_)
        return 0;
    for (;;) {
        // pread leaves the file position alone, so reading back does not move the place where the
        // next append writes.
        const ssize_t n = ::pread(fd_.get(), out.data(), out.size(), static_cast<off_t>(offset));
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            fail(errno, "cannot read the answer back from its temporary file in " + folder_);
    }
}

}  // namespace dossierxml
