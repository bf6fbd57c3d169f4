#include "util/byte_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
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

// First blocks given back, kept for the next buffers of the process instead of being unmapped
// and mapped again for every answer: a persistent process answers with the same few blocks.
// Only first blocks are kept, and only two (an answer and the document it is assembled from), so
// what stays mapped is small and bounded; a larger block goes back to the kernel.
std::array<std::atomic<char*>, 2> spare_blocks{};

char* take_spare_block() noexcept {
    for (auto& slot : spare_blocks)
        if (char* block = slot.exchange(nullptr))
            return block;
    return nullptr;
}

void release_block(char* block, std::size_t capacity) noexcept {
    if (block == nullptr)
        return;
    if (capacity == page_rounded(kFirstCapacity)) {
        for (auto& slot : spare_blocks) {
            char* empty = nullptr;
            if (slot.compare_exchange_strong(empty, block))
                return;
        }
    }
    munmap(block, capacity);
}

}  // namespace

ByteBuffer::~ByteBuffer() {
    release_block(data_, capacity_);
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        release_block(data_, capacity_);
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
    if (data_ == nullptr && wanted == page_rounded(kFirstCapacity)) {
        if (char* spare = take_spare_block()) {
            data_ = spare;
            capacity_ = wanted;
            return;
        }
    }
    void* block = data_ == nullptr ? mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
    if (block == MAP_FAILED)
        throw std::bad_alloc();
    data_ = static_cast<char*>(block);
    capacity_ = wanted;
}

}  // namespace dossierxml
