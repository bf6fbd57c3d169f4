// The growing byte buffer an answer body is written into, once, in its final bytes.
//
// Its memory comes straight from the kernel (mmap) and grows in place or by remapping (mremap):
// growing never copies the bytes and never holds the old and the new block at once, and the room
// reserved ahead is not touched, so a body of N bytes costs about N bytes of memory however large
// it gets. The first block of a buffer that is freed is kept for the process's next buffers (at
// most two such blocks).
//
// A buffer told to spill (spill_past) holds at most a fixed number of bytes in memory: when the
// next bytes would pass it, those in memory go to an unnamed temporary file (SpillFile) and the
// same memory takes the bytes that follow. Its bytes are then the file's followed by those in
// memory, read in order with each_piece, or sent from the file itself (spilled_part).
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace dossierxml {

class ByteBuffer {
  public:
    ByteBuffer() noexcept;
    ~ByteBuffer();
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // All the bytes written, those spilled to the file included.
    std::size_t size() const { return spilled_ + size_; }
    bool empty() const { return size() == 0; }
    // The bytes, when they are all in memory (not spilled()).
    std::string_view view() const;

    // From now on, bytes past the first `memory_bytes` in memory go on in an unnamed file in
    // `folder` (made at the first such byte). Throws std::bad_alloc only.
    void spill_past(std::size_t memory_bytes, std::string folder);
    // Whether some bytes went to the file.
    bool spilled() const { return spilled_ > 0; }
    // The file's descriptor and how many of the first bytes it holds ({-1, 0} when none).
    struct SpilledPart {
        int fd;
        std::size_t size;
    };
    SpilledPart spilled_part() const;
    // The bytes after the spilled part: those in memory.
    std::string_view memory_part() const { return {data_, size_}; }
    // Hands every byte, in order, to `take` in pieces: the spilled part read back through
    // `scratch` (pieces of at most scratch.size() bytes), then the part in memory. Throws
    // std::system_error when the file cannot be read, and what `take` throws.
    void each_piece(std::span<char> scratch,
                    const std::function<void(std::string_view)>& take) const;

    // Appends bytes as they are. Throws std::bad_alloc when the memory cannot be had.
    void append(std::string_view bytes) {
        char* at = extend(bytes.size());
        if (!bytes.empty())
            std::memcpy(at, bytes.data(), bytes.size());
    }
    void push_back(char c) { *extend(1) = c; }

    // Makes room for `count` more bytes at the end and counts them as written: the caller fills
    // them through the pointer returned. Throws std::bad_alloc, and std::system_error when a
    // spilling buffer's file does not take its bytes (a full disk, an unwritable folder).
    char* extend(std::size_t count) {
        if (room_ - size_ < count)
            grow(count);
        char* at = data_ + size_;
        size_ += count;
        return at;
    }

    // Forgets the bytes after the first `size` (no-op when `size` is not smaller). The bytes
    // kept must include every spilled one: only bytes still in memory can be taken back.
    void truncate(std::size_t size);

  private:
    struct Spill;
    // Makes room for `more` bytes: spills, enlarges, or both.
    void grow(std::size_t more);
    void enlarge(std::size_t more);
    // Moves the bytes in memory to the file, when spilling and `more` would pass the limit.
    void spill_for(std::size_t more);

    char* data_ = nullptr;
    std::size_t size_ = 0;  // in memory
    std::size_t capacity_ = 0;
    // Where the bytes in memory may reach before grow() runs: the capacity, or a spilling
    // buffer's limit when that is lower.
    std::size_t room_ = 0;
    std::size_t spilled_ = 0;  // in the file, before those in memory
    std::unique_ptr<Spill> spill_;
};

}  // namespace dossierxml
