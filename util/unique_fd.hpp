// The one owner of a file descriptor (a socket, a listening socket, a file): it closes the
// descriptor when it goes, unless the descriptor was handed on with release().
#pragma once

#include <unistd.h>

#include <utility>

namespace dossierxml {

class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    // Takes `fd` (a negative value: owns nothing).
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    // The descriptor, still owned; -1 when none.
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Hands the descriptor on: the caller closes it. -1 when none.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor owned (a failing close changes nothing: it is gone either way) and
    // takes `fd`.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace dossierxml
