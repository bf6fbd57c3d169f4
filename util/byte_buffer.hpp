// The growing byte buffer an answer body is written into, once, in its final bytes.
//
// Its memory comes straight from the kernel (mmap) and grows in place or by remapping (mremap):
// growing never copies the bytes and never holds the old and the new block at once, and the room
// reserved ahead is not touched, so a body of N bytes costs about N bytes of memory however large
// it gets. The first block of a buffer that is freed is kept for the process's next buffers (at
// most two such blocks).
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace dossierxml {

class ByteBuffer {
  public:
    ByteBuffer() = default;
    ~ByteBuffer();
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_, size_}; }

    // Appends bytes as they are. Throws std::bad_alloc when the memory cannot be had.
    void append(std::string_view bytes) {
        char* at = extend(bytes.size());
        if (!bytes.empty())
            std::memcpy(at, bytes.data(), bytes.size());
    }
    void push_back(char c) { *extend(1) = c; }

    // Makes room for `count` more bytes at the end and counts them as written: the caller fills
    // them through the pointer returned. Throws std::bad_alloc.
    char* extend(std::size_t count) {
        if (capacity_ - size_ < count)
            grow(count);
        char* at = data_ + size_;
        size_ += count;
        return at;
    }

    // Forgets the bytes after the first `size` (no-op when `size` is not smaller).
    void truncate(std::size_t size) {
        if (size < size_)
            size_ = size;
    }

  private:
    void grow(std::size_t more);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace dossierxml
