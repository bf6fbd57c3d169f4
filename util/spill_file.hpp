// An unnamed temporary file that takes the part of an answer that does not stay in memory. It is
// made with O_TMPFILE in a given folder, so it has no name from its first moment: no other
// process can open it, and it is gone with its last descriptor, also when the process is killed.
// Nothing is made until the first bytes come, so an answer that stays in memory never touches
// the disk.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace dossierxml {

class SpillFile {
  public:
    // A file to be made in `folder` at the first append().
    explicit SpillFile(std::string folder) : folder_(std::move(folder)) {}

    // Appends `bytes` at the end of the file, making it first when needed. Throws
    // std::system_error naming the folder when the file cannot be made (no such folder, no right
    // to write in it) or does not take every byte (a full disk, a file size limit).
    void append(std::string_view bytes);

    // The bytes written so far.
    std::size_t size() const noexcept { return size_; }
    // The file's descriptor, opened for reading and writing; -1 before the first append().
    int fd() const noexcept { return fd_.get(); }

    // Reads up to out.size() bytes from `offset` into `out` and returns how many (0 at the end).
    // Throws std::system_error when the file cannot be read.
    std::size_t read_at(std::size_t offset, std::span<char> out) const;

  private:
    void open_unnamed();

    std::string folder_;
    UniqueFd fd_;
    std::size_t size_ = 0;
};

}  // namespace dossierxml
