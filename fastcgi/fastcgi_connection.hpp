// One accepted FastCGI connection served to its end: responder requests read whole within a
// deadline, each answered by a handler, management records answered, and everything the protocol
// forbids or the limits refuse ending the connection, never the process. Knows nothing of what
// the requests are about, so that a pool of worker processes can serve its connections the same
// way.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
    // The requests the process answers at once: FCGI_MAX_CONNS and FCGI_MAX_REQS.
    unsigned workers = 1;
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
// from where it lies.
struct Answer {
    std::string errors;
    std::string head;
    ByteBuffer body;
    std::uint32_t app_status = 0;
};

using RequestHandler = std::function<Answer(const FastCgiRequest&)>;

// Why serve_connection returned.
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

// Serves the requests of connection `fd` (a connected stream socket in non-blocking mode) one after
// another with `handler`, until the connection is to be closed, and says why. Does not close `fd`:
// the caller does, whatever the result. A record it does not accept, parameters past the limit, a
// failing handler and a write that stalls past the idle timeout are written to `log_failure`;
// a connection that is merely idle is not. Never throws.
ConnectionEnd serve_connection(int fd, const ConnectionLimits& limits,
                               const RequestHandler& handler,
                               const BetweenRequests& between = {},
                               FailureLog log_failure = nullptr) noexcept;

}  // namespace dossierxml
