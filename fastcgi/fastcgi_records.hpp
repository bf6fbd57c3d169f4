// The FastCGI record layer of the persistent mode: records read out of the bytes a web server
// sends, the name-value pairs of a request's parameters decoded, and the records the program
// sends back built. Pure: no input or output, no clock, no settings.
//
// The bytes come from outside the process and are trusted in nothing: every length is checked
// against what arrived and against a limit before anything is allocated for it, and a length that
// does not fit costs the connection it came on (ProtocolError), never the process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dossierxml::fastcgi {

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxContent = 65535;
inline constexpr std::size_t kMaxPadding = 255;
// The longest record there is: header, the longest content and the longest padding.
inline constexpr std::size_t kMaxRecord = kHeaderSize + kMaxContent + kMaxPadding;
inline constexpr std::uint8_t kVersion = 1;
// Records of request id 0 are about the connection, not about a request.
inline constexpr std::uint16_t kManagementId = 0;
inline constexpr std::uint16_t kResponderRole = 1;
// The flag of a BEGIN_REQUEST that asks the application to keep the connection open.
inline constexpr std::uint8_t kKeepConnection = 1;

enum class RecordType : std::uint8_t {
    BeginRequest = 1,
    AbortRequest = 2,
    EndRequest = 3,
    Params = 4,
    Stdin = 5,
    Stdout = 6,
    Stderr = 7,
    Data = 8,
    GetValues = 9,
    GetValuesResult = 10,
    UnknownType = 11,
};

enum class ProtocolStatus : std::uint8_t {
    RequestComplete = 0,
    CantMpxConn = 1,
    Overloaded = 2,
    UnknownRole = 3,
};

// Bytes that break the protocol: the connection they came on cannot be read any further.
class ProtocolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parameters of a request that pass the limit given to their decoder.
class ParamsTooLarge : public ProtocolError {
  public:
    using ProtocolError::ProtocolError;
};

// One record as it arrived. `content` points into the reader's buffer: it stays valid until the
// reader's next room() call.
struct Record {
    std::uint8_t type = 0;
    std::uint16_t request_id = 0;
    std::string_view content;
};

// Cuts the bytes of one connection into records, however the bytes are split into reads. Its
// buffer is allocated once, when it is made, and holds at least one record of the greatest size,
// so that no announced length ever makes it allocate.
class RecordReader {
  public:
    static constexpr std::size_t kBufferSize = 128 * 1024;
    static_assert(kBufferSize >= kMaxRecord);

    RecordReader();

    // Where the next bytes from the connection go: never empty, and at least large enough to
    // complete the record begun. Call it only after next() has given nothing: it moves the bytes
    // held, which ends the life of the content of every record given before.
    std::span<char> room();
    // Counts `count` bytes written into room() as arrived.
    void received(std::size_t count);
    // The next whole record, or nothing while its bytes have not all arrived. Throws
    // ProtocolError for a record of another version than 1.
    std::optional<Record> next();
    // True when no byte of a record is held.
    bool empty() const { return begin_ == end_; }
    // The bytes arrived and not yet given out in a record.
    std::size_t held() const { return end_ - begin_; }
    // Those bytes themselves: valid until the next room() or received() call.
    std::string_view pending() const { return {buffer_.get() + begin_, end_ - begin_}; }
    // Drops them: the connection is read no further.
    void clear() { begin_ = end_ = 0; }

  private:
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0;  // the first byte not given out in a record
    std::size_t end_ = 0;    // one past the last byte arrived
};

// The parameters of one request (or the names of a GET_VALUES record): name-value pairs in the
// order they came, all kept in one piece of memory.
class ParamList {
  public:
    ParamList() = default;
    // The value of the first pair named `name` (exactly); nothing when there is none.
    std::optional<std::string_view> find(std::string_view name) const;
    // The same, empty text when there is none.
    std::string_view get(std::string_view name) const { return find(name).value_or(""); }
    std::size_t size() const { return pairs_.size(); }
    std::pair<std::string_view, std::string_view> operator[](std::size_t i) const;
    // The bytes of every pair, lengths included, as they arrived.
    std::size_t byte_count() const { return bytes_.size(); }
    // Those bytes: PairDecoder reads them back into the same list.
    std::string_view bytes() const { return bytes_; }

  private:
    friend class PairDecoder;
    struct Pair {
        std::size_t name_at, name_size, value_at, value_size;
    };
    std::string bytes_;
    std::vector<Pair> pairs_;
};

// Decodes a stream of name-value pairs that arrives in pieces (a pair may be cut anywhere),
// refusing it as soon as it passes `limit` bytes, or as soon as the lengths of one pair announce
// more than the limit leaves: nothing is ever held for a length that was only announced.
class PairDecoder {
  public:
    explicit PairDecoder(std::size_t limit) : limit_(limit) {}
    // Takes the next piece of the stream. Throws ParamsTooLarge when the stream, or what one pair
    // announces, passes the limit.
    void add(std::string_view piece);
    // Ends the stream and gives its pairs. Throws ProtocolError when it ends inside a pair.
    ParamList finish();
    // The memory its pairs so far take (never more than the limit).
    std::size_t held() const { return list_.bytes_.capacity(); }
    // The stream taken so far, as it came: another decoder given these bytes is where this one is.
    std::string_view arrived() const { return list_.bytes_; }

  private:
    std::size_t limit_;
    ParamList list_;
    std::size_t scanned_ = 0;  // the start of the first pair not yet whole
};

// A whole responder request at the head of a connection's bytes, as a web server sends one:
// BEGIN_REQUEST of the responder role, its PARAMS to their empty record, its STDIN to its empty
// record, and nothing else in between.
struct PlainRequest {
    std::size_t length = 0;  // the bytes it takes, from the first
    std::uint16_t id = 0;
    bool keep_connection = false;
    ParamList params;
};

// The request at the head of `bytes` when they begin with a whole plain one (parameters within
// `max_params` bytes); nothing when they hold less, or begin with anything else (a management
// record, another role, a record of another request, bytes the protocol forbids), which the
// caller leaves to a reader that answers every case. Never throws but bad_alloc.
std::optional<PlainRequest> plain_request(std::string_view bytes, std::size_t max_params);

// Decodes the name-value pairs of one record's content (a GET_VALUES query). Throws
// ProtocolError when a pair does not fit in it.
ParamList decode_pairs(std::string_view content);

// The name-value pairs as the protocol writes them (1-byte lengths below 128, else 4 bytes).
// Throws std::length_error for a name or value of 2^31 bytes or more.
std::string encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// The padding that brings `content_length` to a multiple of 8, as recommended for every record.
constexpr std::size_t padding_for(std::size_t content_length) {
    return (8 - content_length % 8) % 8;
}

// The 8 header bytes of a record. `content_length` at most kMaxContent and `padding` at most
// kMaxPadding (an invariant: the program builds every record it sends).
std::array<char, kHeaderSize> record_header(RecordType type, std::uint16_t request_id,
                                            std::size_t content_length, std::size_t padding);

// A whole record with `content` (at most kMaxContent bytes) and its padding.
std::string build_record(RecordType type, std::uint16_t request_id, std::string_view content);

// END_REQUEST of `request_id` with the application's status and the protocol's.
std::string end_request_record(std::uint16_t request_id, std::uint32_t app_status,
                               ProtocolStatus status);

// UNKNOWN_TYPE: the answer to a management record of a type the program does not know.
std::string unknown_type_record(std::uint8_t type);

// GET_VALUES_RESULT with `values`. Throws std::length_error when they do not fit in one record.
std::string get_values_result_record(
    const std::vector<std::pair<std::string, std::string>>& values);

// The records to send on a connection, as pieces to write in order (one writev where the system
// takes them all). Headers, padding and small records are kept here; the content of a stream
// added with add_stream is not copied: its pieces point into the caller's bytes, which must stay
// as they are while the pieces are written.
class OutgoingRecords {
  public:
    OutgoingRecords() = default;
    OutgoingRecords(const OutgoingRecords&) = delete;
    OutgoingRecords& operator=(const OutgoingRecords&) = delete;

    // A whole record built by one of the functions above (copied).
    void add_record(std::string record);
    // `bytes` on stream `type` of `request_id`, in records of at most kMaxContent bytes (none for
    // empty bytes). The stream goes on until end_stream.
    void add_stream(RecordType type, std::uint16_t request_id, std::string_view bytes);
    // The empty record that ends stream `type` of `request_id`.
    void end_stream(RecordType type, std::uint16_t request_id);

    const std::vector<std::string_view>& pieces() const { return pieces_; }
    std::size_t byte_count() const { return byte_count_; }

  private:
    void add_piece(std::string_view piece);
    void add_header(const std::array<char, kHeaderSize>& header);

    // A deque never moves what it holds: the pieces may point into its strings.
    std::deque<std::string> owned_;
    std::vector<std::string_view> pieces_;
    std::size_t byte_count_ = 0;
};

}  // namespace dossierxml::fastcgi
