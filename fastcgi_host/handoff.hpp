// What the pool's supervisor and its workers tell each other about connections, over one Unix
// stream socket per worker. A worker accepts and answers most connections itself, with no message
// at all; it gives the supervisor's hub a connection that must not wait in it (half a request, a
// kept connection when it takes other work, retires or stops), with the bytes it read of it. The
// hub hands a request read whole on a connection it holds to a free worker, with the connection's
// descriptor when the worker does not have it yet; the worker answers it on that connection and
// says when it is done.
//
// Every message is a frame: 4 bytes of length (big-endian, counting what follows), 1 byte of
// kind, then the kind's fields. A descriptor travels with the first byte of its frame. Each side
// trusts the other, but the reader still checks every length against what arrived and against a
// limit before it allocates.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fastcgi/fastcgi_connection.hpp"
#include "util/unique_fd.hpp"

namespace dossierxml {

// A message that breaks the handoff's framing, or a handoff socket that failed.
class HandoffError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The supervisor's number for one web server connection its hub holds, unique for the
// supervisor's life. 0 is none: a connection a worker accepted and has alone.
using ConnectionId = std::uint32_t;

enum class HandoffKind : std::uint8_t {
    Serve = 1,     // supervisor -> worker: answer this request on this connection
    AskBack = 2,   // supervisor -> worker: give back the connection you keep (GiveBack)
    Stop = 3,      // supervisor -> worker: end after what came before this message
    Ready = 4,     // worker -> supervisor: free for a request
    Done = 5,      // worker -> supervisor: a request is answered (or failed)
    GiveBack = 6,  // worker -> supervisor: a connection is the hub's to read (or close)
    Drain = 7,     // supervisor -> worker: accept no more, give back what you keep (a stop)
    Crowded = 8,   // worker -> supervisor: the pool is past MaxConnections: make room
};
inline constexpr HandoffKind kLastHandoffKind = HandoffKind::Crowded;

struct ServeOrder {
    ConnectionId connection = 0;
    bool with_descriptor = false;  // the descriptor travels with this frame
    FastCgiRequest request{0, false, {}};
};

// A request handed over is answered. The connection stays with the worker (it keeps it while it
// has nothing else to do) when it is kept and the worker does not retire; it goes back to the
// pool when it is kept and the worker retires; it is closed when it is not kept.
struct DoneReport {
    ConnectionId connection = 0;
    bool keep = false;      // the connection may carry the next request
    bool retiring = false;  // the worker takes no more requests and ends
};

// A connection goes to the hub, to be read again or (`close`) closed: one the hub lent the
// worker (`connection` its id; the hub has its descriptor) or one the worker accepted itself
// (`connection` 0; its descriptor travels with the frame). `arrived`: what the worker read of it
// and did not answer (part of a request, a management record), to be read first.
// The most bytes a worker reads of a connection before it answers or gives it back.
inline constexpr std::size_t kMostGivenBack = 64 * 1024;
// The longest body of a frame a worker sends.
inline constexpr std::size_t kLongestWorkerFrame = kMostGivenBack + 16;

struct GiveBackNotice {
    ConnectionId connection = 0;
    bool close = false;
    std::string arrived;
};

struct Frame {
    HandoffKind kind{};
    std::string body;
};

// Cuts the bytes of a handoff socket into frames, however they are split into reads.
class FrameReader {
  public:
    // `max_body`: the longest body accepted.
    explicit FrameReader(std::size_t max_body) : max_body_(max_body) {}
    // Takes bytes as they arrived.
    void add(std::string_view bytes) { pending_.append(bytes); }
    // The next whole frame; nothing while it has not all arrived. Throws HandoffError for a
    // length past the limit or a kind there is none of.
    std::optional<Frame> next();
    bool empty() const { return pending_.empty(); }

  private:
    std::size_t max_body_;
    std::string pending_;
};

// The bytes of a frame of `kind` with `body`.
std::string encode_frame(HandoffKind kind, std::string_view body);
std::string encode_serve(ConnectionId connection, bool with_descriptor,
                         const FastCgiRequest& request);
std::string encode_connection(HandoffKind kind, ConnectionId connection);  // AskBack
std::string encode_done(const DoneReport& report);
std::string encode_give_back(const GiveBackNotice& notice);

// The fields of a frame's body. Each throws HandoffError when the body does not read as its
// kind (decode_serve also for parameters past `max_params`).
ServeOrder decode_serve(std::string_view body, std::size_t max_params);
ConnectionId decode_connection(std::string_view body);
DoneReport decode_done(std::string_view body);
GiveBackNotice decode_give_back(std::string_view body);

// Sends `frame` whole on stream socket `socket`, with descriptor `fd` when it is not -1, waiting
// for room at most `wait` in all. Throws HandoffError when it cannot.
void send_frame(int socket, std::string_view frame, int fd, std::chrono::milliseconds wait);

// The descriptors that came with frames not taken yet, in the order of their frames: a frame that
// says it carries one takes the first.
using ReceivedDescriptors = std::deque<UniqueFd>;

// Reads what has arrived on `socket` (one read, without waiting when it is non-blocking) into
// `reader`; the descriptors that came with the bytes go to the end of `fds`. Returns false when
// the other end closed (whether or not it read everything sent to it). Throws HandoffError when
// the read fails.
bool receive_some(int socket, FrameReader& reader, ReceivedDescriptors& fds);
// The first of `fds`, taken out. Throws HandoffError when there is none.
UniqueFd take_descriptor(ReceivedDescriptors& fds);

}  // namespace dossierxml
