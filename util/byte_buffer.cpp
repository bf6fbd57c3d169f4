#include "util/byte_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "util/invariant.hpp"
#include "util/spill_file.hpp"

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

struct ByteBuffer::Spill {
    std::size_t memory_bytes;
    SpillFile file;
};

ByteBuffer::ByteBuffer() noexcept = default;

ByteBuffer::~ByteBuffer() {
    release_block(data_, capacity_);
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      room_(std::exchange(other.room_, 0)),
      spilled_(std::exchange(other.spilled_, 0)),
      spill_(std::move(other.spill_)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        release_block(data_, capacity_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        room_ = std::exchange(other.room_, 0);
        spilled_ = std::exchange(other.spilled_, 0);
        spill_ = std::move(other.spill_);
    }
    return *this;
}

std::string_view ByteBuffer::view() const {
    DOSSIERXML_INVARIANT(!spilled());
    return {data_, size_};
}

void ByteBuffer::spill_past(std::size_t memory_bytes, std::string folder) {
    spill_ = std::make_unique<Spill>(Spill{memory_bytes, SpillFile(std::move(folder))});
    room_ = std::min(capacity_, std::max(memory_bytes, size_));
}

ByteBuffer::SpilledPart ByteBuffer::spilled_part() const {
    if (!spilled())
        return {-1, 0};
    return {spill_->file.fd(), spilled_};
}

void ByteBuffer::each_piece(std::span<char> scratch,
                            const std::function<void(std::string_view)>& take) const {
    DOSSIERXML_INVARIANT(!scratch.empty());
    for (std::size_t at = 0; at < spilled_;) {
        const std::size_t got =
            spill_->file.read_at(at, scratch.first(std::min(scratch.size(), spilled_ - at)));
        if (got == 0)
            throw std::system_error(EIO, std::generic_category(),
                                    "the answer's temporary file ended early");
        take(std::string_view(scratch.data(), got));
        at += got;
    }
    if (size_ > 0)
        take(memory_part());
}

void ByteBuffer::truncate(std::size_t size) {
    DOSSIERXML_INVARIANT(size >= spilled_);
    if (size - spilled_ < size_)
        size_ = size - spilled_;
}

void ByteBuffer::spill_for(std::size_t more) {
    if (!spill_ || size_ == 0 || size_ + more <= spill_->memory_bytes)
        return;
    spill_->file.append(std::string_view(data_, size_));
    spilled_ += size_;
    size_ = 0;
}

void ByteBuffer::grow(std::size_t more) {
    // A spilling buffer keeps its memory: what it holds goes to the file instead.
    spill_for(more);
    if (capacity_ - size_ < more)
        enlarge(more);
    room_ = spill_ ? std::max(std::min(capacity_, spill_->memory_bytes), size_ + more) : capacity_;
}

void ByteBuffer::enlarge(std::size_t more) {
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
