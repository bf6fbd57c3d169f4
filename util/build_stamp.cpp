/*
 * Finds the build id in a built file by mapping the whole file read-only and scanning its bytes
 * for the mark. file_build_id keeps the mapping alive while id_in searches it, and the id is
 * returned as its own string because the view ends with the mapping. A file that cannot be opened
 * or mapped throws before the search starts.
 */
#include "util/build_stamp.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "util/unique_fd.hpp"

namespace dossierxml {
namespace {

bool hex_digits(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The id after the first mark in `bytes` that kBuildIdLength digits follow.
std::optional<std::string> id_in(std::string_view bytes) {
    for (std::size_t at = bytes.find(kBuildIdMark); at != std::string_view::npos;
         at = bytes.find(kBuildIdMark, at + 1)) {
        // substr stops at the end of the bytes, so a mark with only 15 bytes after it gives 15 and
        // the length check refuses it.
        const std::string_view id = bytes.substr(at + kBuildIdMark.size(), kBuildIdLength);
        if (id.size() == kBuildIdLength && hex_digits(id))
            return std::string(id);
    }
    return std::nullopt;
}

// A read-only mapping of a whole file, unmapped when it goes.
class FileMapping {
  public:
    explicit FileMapping(const std::string& path) {
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
            throw std::system_error(errno, std::generic_category(), path);
        size_ = static_cast<std::size_t>(st.st_size);
        // mmap refuses a length of zero, so an empty file leaves data_ null and bytes() gives an
        // empty view.
        if (size_ == 0)
            return;
        data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        // The destructor does not run when the constructor throws, so MAP_FAILED never reaches
        // munmap.
        if (data_ == MAP_FAILED)
            throw std::system_error(errno, std::generic_category(), path);
    }
    ~FileMapping() {
        if (data_ != nullptr)
            ::munmap(data_, size_);
    }
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    std::string_view bytes() const {
        return data_ == nullptr ? std::string_view()
                                : std::string_view(static_cast<const char*>(data_), size_);
    }

  private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

std::optional<std::string> file_build_id(const std::string& path) {
    const FileMapping file(path);
    return id_in(file.bytes());
}

}  // namespace dossierxml
