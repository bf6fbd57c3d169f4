// One accepted FastCGI connection read a piece at a time as its bytes arrive, without waiting
// (FastCgiConnection): responder requests read whole within a deadline and handed to the caller,
// management records answered, and everything the protocol forbids or the limits refuse ending
// the connection (a value, never an exception), never the process; and the writer of an answer
// (write_answer). One process can so hold many connections and wait on all of them together.
// Knows nothing of what the requests are about.
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fastcgi/fastcgi_records.hpp"
#include "util/byte_buffer.hpp"

namespace dossierxml {

struct ConnectionLimits {
    // Bytes of parameters one request may bring (name-value pairs with their lengths).
    std::size_t max_params = 1 << 20;
    // How long a connection may take to bring one whole request, counted from the end of the
    // previous answer (or from its opening), and how long it may take none of an answer.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
    // The requests the process answers at once (FCGI_MAX_REQS), and the connections it holds
    // open at most (FCGI_MAX_CONNS).
    unsigned workers = 1;
    unsigned max_connections = 1;
    // False where the process must never wait for a web server to read (a process that waits on
    // many connections at once): a record that cannot be written at once closes the connection.
    bool may_wait_to_write = true;
};

// A responder request as it arrived. The request body (FCGI_STDIN) is read and skipped: the
// service only answers what its parameters ask.
class FastCgiRequest {
  public:
    FastCgiRequest(std::uint16_t id, bool keep_connection, fastcgi::ParamList params)
        : id_(id), keep_connection_(keep_connection), params_(std::move(params)) {}

    std::uint16_t id() const { return id_; }
    bool keep_connection() const { return keep_connection_; }
    const fastcgi::ParamList& params() const { return params_; }
    // The value of parameter `name` (PATH_INFO, QUERY_STRING ...); empty text when absent.
    std::string_view param(std::string_view name) const { return params_.get(name); }

  private:
    std::uint16_t id_;
    bool keep_connection_;
    fastcgi::ParamList params_;
};

// What a request is answered with: `errors` on its FCGI_STDERR stream first, then `head` and
// `body` on its FCGI_STDOUT stream, then FCGI_END_REQUEST with `app_status`. The body is written
// from where it lies. `status` is the status that `head` carries (0: none, as for an empty head),
// for whoever counts the answers; nothing reads it back from the head.
struct Answer {
    std::string errors;
    std::string head;
    ByteBuffer body;
    std::uint32_t app_status = 0;
    int status = 0;
};

using RequestHandler = std::function<Answer(const FastCgiRequest&)>;

// Why a connection is to be closed.
enum class ConnectionEnd {
    Done,            // the web server's last request was answered, or it closed between requests
    IdleTimeout,     // no whole request within the idle timeout
    WriteTimeout,    // the web server took none of an answer for the idle timeout
    Malformed,       // bytes the protocol forbids
    ParamsTooLarge,  // a request's parameters passed max_params
    Broken,          // the connection failed or closed in the middle of a request or answer
};

// Where a connection's reader or writer writes why it closes a connection the web server did
// wrong (one line's text, without its line feed); nullptr: nowhere.
using FailureLog = void (*)(const std::string& what) noexcept;

// The state of one connection kept between its requests (what has arrived of the next one, whether
// it answered any), for a caller that waits on the connection itself, together with others.
class FastCgiConnection {
  public:
    using Clock = std::chrono::steady_clock;

    // Connection `fd` (a connected stream socket in non-blocking mode, not owned), opened now:
    // its first request is due within the idle timeout of `limits`.
    FastCgiConnection(int fd, const ConnectionLimits& limits);
    ~FastCgiConnection();
    // Bytes read from the connection elsewhere (by a worker that gave the connection to the pool),
    // to be taken before anything read from now on. False when they are more than the reader holds
    // at once (RecordReader::kBufferSize less what it holds already): nothing is taken then.
    bool add_arrived(std::string_view bytes);
    FastCgiConnection(const FastCgiConnection&) = delete;
    FastCgiConnection& operator=(const FastCgiConnection&) = delete;

    // Call when deadline() has passed with nothing more arrived: IdleTimeout, logged to
    // `log_failure` when part of a request had arrived. Never throws.
    ConnectionEnd expire(FailureLog log_failure) noexcept;

    // Takes what has arrived on the connection without waiting for more (one read at most, none
    // while whole records wait in what arrived already) and answers the management records; a
    // request that the records complete is put in `request` for the caller (or another process)
    // to answer on the same connection, and nothing more is read: call answered_elsewhere once it
    // was answered. Writing an answer to a management record never waits. Returns nothing while
    // the connection stays open, or why it is to be closed (a record it does not accept or
    // parameters past the limit written to `log_failure`; a connection that is merely idle is
    // not). Never throws.
    std::optional<ConnectionEnd> take_arrived(std::optional<FastCgiRequest>& request,
                                              FailureLog log_failure) noexcept;
    // The request taken last was answered (or the answer failed, `keep` false then): the next one
    // is due within the idle timeout from now. Returns Done when the connection is not kept.
    std::optional<ConnectionEnd> answered_elsewhere(bool keep) noexcept;

    int fd() const;
    // When the request being awaited is due.
    Clock::time_point deadline() const;
    // True when nothing of a request is held or in progress (before the first or between two).
    bool idle() const;
    // True when records may be waiting in what has arrived already: take_arrived has work
    // without the socket being readable.
    bool has_arrived_records() const;
    // The memory held for the request being read: the bytes arrived and not yet taken, and its
    // parameters so far; 0 when idle().
    std::size_t partial_bytes() const;
    // Drops what has arrived of the request being read, and the memory it held: for a connection
    // that is being closed and is read no further. Never throws.
    void forget_request() noexcept;

    // The bytes that bring a FastCgiConnection made afresh on the same socket in another process
    // (resume) to where this one is, for a process that takes the connection over: the records of
    // the request being read, rebuilt from what is held of it (its beginning, its parameters so
    // far, their end once it came; a body is skipped here, so none of it is in them), then the
    // bytes arrived after them and not yet taken. Empty when idle(). The management records
    // answered already are not in them. Throws std::bad_alloc only.
    std::string carried() const;
    // Takes `carried` (what carried() gave in the process that read this socket before) as bytes
    // arrived before anything read from now on, however long (take_arrived reads them a reader's
    // buffer at a time), and `deadline` as when the request awaited is due. Call on a connection
    // that is idle().
    void resume(std::string carried, Clock::time_point deadline);

  private:
    class State;
    std::unique_ptr<State> state_;
};

// Writes `answer` to request `id` on connection `fd`, a connected stream socket in non-blocking
// mode, waiting for the web server within the idle timeout of `limits` (not at all when they say
// the process may not wait).
// Returns nothing once it is written whole, or why the connection is to be closed (a stall
// past the idle timeout logged to `log_failure`). Never throws.
std::optional<ConnectionEnd> write_answer(int fd, const ConnectionLimits& limits, std::uint16_t id,
                                          const Answer& answer, FailureLog log_failure) noexcept;

// The records of `request`, read whole, as a web server would have sent it (its body left out):
// a connection resumed with them takes the same request again. Throws std::bad_alloc only.
std::string request_records(const FastCgiRequest& request);

// The ppoll timeout that ends at `until` (zero once it has passed).
timespec poll_timeout_until(FastCgiConnection::Clock::time_point until);

}  // namespace dossierxml
