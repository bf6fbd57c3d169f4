// One accepted FastCGI connection: responder requests read whole within a deadline, each answered
// by a handler, management records answered, and everything the protocol forbids or the limits
// refuse ending the connection, never the process. Served either to its end at once
// (serve_connection) or a piece at a time as its bytes arrive (FastCgiConnection), so that one
// process can hold several kept connections and wait on all of them together. Knows nothing of
// what the requests are about.
#pragma once

#include <signal.h>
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

// How a kept connection waits for its next request: with `signal_mask` (for ppoll; nullptr keeps
// the process's mask), ending the connection as soon as `stop_requested` says so. While a request
// is read, answered or written, and before the first request of a connection, the process's own
// mask applies and nothing is asked.
// `answer_written`, when set, is called after each answer has been written whole.
struct BetweenRequests {
    const sigset_t* signal_mask = nullptr;
    std::function<bool()> stop_requested;
    std::function<void()> answer_written = {};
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
    Stopped,         // stop_requested said so between requests
    IdleTimeout,     // no whole request within the idle timeout
    WriteTimeout,    // the web server took none of an answer for the idle timeout
    Malformed,       // bytes the protocol forbids
    ParamsTooLarge,  // a request's parameters passed max_params
    Broken,          // the connection failed or closed in the middle of a request or answer
    HandlerFailed,   // the handler threw: the request is not answered
};

// Where serve_connection writes why it closed a connection the web server did wrong (one line's
// text, without its line feed); nullptr: nowhere.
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

    // Takes what has arrived on the connection without waiting for more (one read at most), and
    // answers with `handler` the one request it completes, if any; `answer_written` (when set) is
    // called once that answer is written whole. Writing an answer waits for the web server
    // within the idle timeout. Returns nothing while the connection stays open, or why it is to
    // be closed (logged to `log_failure` as serve_connection does). Never throws.
    std::optional<ConnectionEnd> serve_arrived(
        const RequestHandler& handler, FailureLog log_failure,
        const std::function<void()>& answer_written = {}) noexcept;
    // Call when deadline() has passed with nothing more arrived: IdleTimeout, logged to
    // `log_failure` when part of a request had arrived. Never throws.
    ConnectionEnd expire(FailureLog log_failure) noexcept;

    // As serve_arrived, but a request that the records complete is not answered here: it is put
    // in `request` for another process to answer on the same connection, and nothing more is
    // read. Management records are answered as serve_arrived does. Call answered_elsewhere once
    // the request was answered. Never throws.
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
    // True when it answered a request and nothing of the next one has arrived.
    bool between_requests() const;
    // When bytes last arrived on it (or it opened).
    Clock::time_point last_arrival() const;
    // True when records may be waiting in what has arrived already: serve_arrived has work
    // without the socket being readable.
    bool has_arrived_records() const;

  private:
    class State;
    std::unique_ptr<State> state_;
};

// Writes `answer` to request `id` (as serve_arrived would) on connection `fd`, a connected stream
// socket in non-blocking mode, waiting for the web server within the idle timeout of `limits`.
// Returns nothing once it is written whole, or why the connection is to be closed (a stall
// past the idle timeout logged to `log_failure`). Never throws.
std::optional<ConnectionEnd> write_answer(int fd, const ConnectionLimits& limits, std::uint16_t id,
                                          const Answer& answer, FailureLog log_failure) noexcept;

// The ppoll timeout that ends at `until` (zero once it has passed).
timespec poll_timeout_until(FastCgiConnection::Clock::time_point until);

// Serves the requests of connection `fd` (a connected stream socket in non-blocking mode) one after
// another with `handler`, until the connection is to be closed, and says why. Does not close `fd`:
// the caller does, whatever the result. A record it does not accept, parameters past the limit, a
// failing handler and a write that stalls past the idle timeout are written to `log_failure`;
// a connection that is merely idle is not. Never throws.
ConnectionEnd serve_connection(int fd, const ConnectionLimits& limits,
                               const RequestHandler& handler, const BetweenRequests& between = {},
                               FailureLog log_failure = nullptr) noexcept;

}  // namespace dossierxml
