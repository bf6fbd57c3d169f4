#include "util/byte_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace dossierxml {
namespace {

// The first block: most answers fit; the kernel hands out pages only as they are written.
constexpr std::size_t kFirstCapacity = 256 * 1024;

std::size_t page_rounded(std::size_t bytes) {
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

ByteBuffer::~ByteBuffer() {
    if (data_ != nullptr)
        munmap(data_, capacity_);
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        if (data_ != nullptr)
            munmap(data_, capacity_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void ByteBuffer::grow(std::size_t more) {
    if (more > static_cast<std::size_t>(-1) / 4 - size_)
        throw std::bad_alloc();
    std::size_t wanted = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    while (wanted < size_ + more)
        wanted *= 2;
    wanted = page_rounded(wanted);
    void* block = data_ == nullptr ? mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
    if (block == MAP_FAILED)
        throw std::bad_alloc();
    data_ = static_cast<char*>(block);
    capacity_ = wanted;
}

}  // namespace dossierxml
