// Stand-in web services for tests: in-process servers on 127.0.0.1 that play the outside services
// (plain HTTP or HTTPS), answer what a test sets up, and record what they receive.
//
// StandinServer (cpp-httplib) answers per path and records each request parsed; RawRecorder is a
// bare listener that keeps each request exactly as it arrived, for tests about the order and
// spelling of header lines, which cpp-httplib does not keep.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dossierxml::test_support {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// What a stand-in answers on one path.
struct StandinAnswer {
    StandinAnswer() = default;
    StandinAnswer(int status_code, std::string type, std::string bytes, HeaderPairs extra = {})
        : status(status_code),
          content_type(std::move(type)),
          body(std::move(bytes)),
          headers(std::move(extra)) {}

    int status = 200;
    std::string content_type = "text/plain";  // empty: no Content-Type header
    std::string body;                         // bytes, sent unchanged
    HeaderPairs headers;                      // extra headers, e.g. Location, Set-Cookie
    std::chrono::milliseconds delay{0};       // wait before answering; cut short by stop()
    bool chunked = false;                     // chunked transfer coding, no Content-Length
};

// One part of a multipart/form-data request body.
struct RecordedPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

// One request as a StandinServer received it.
struct RecordedRequest {
    std::string method;
    std::string path;     // without the query
    std::string query;    // the text after "?" in the request target, as received (not decoded)
    HeaderPairs headers;  // every header; ordered by name, not as sent
    std::string body;     // empty for a multipart form, whose parts are in `parts`
    std::vector<RecordedPart> parts;
    int remote_port = 0;  // the client's port: one per TCP connection at a time
    std::chrono::steady_clock::time_point received;  // when its head and body had arrived

    // Value of the first header named `name` (any letter case); empty when there is none.
    std::string header(const std::string& name) const;
    // Whether a header named `name` (any letter case) was sent.
    bool has_header(const std::string& name) const;
};

// An HTTP or HTTPS server on 127.0.0.1 with an ephemeral port, serving on its own threads from
// construction until stop() or destruction. Every method may be called from any thread at any
// time. A path without an answer gets status 404 with a short text.
class StandinServer {
  public:
    // A plain HTTP server. Throws std::runtime_error when it cannot listen.
    StandinServer();
    // An HTTPS server with the certificate (chain) and key in the given PEM files. Throws
    // std::runtime_error when they cannot be loaded or it cannot listen.
    StandinServer(const std::string& cert_file, const std::string& key_file);
    ~StandinServer();
    StandinServer(const StandinServer&) = delete;
    StandinServer& operator=(const StandinServer&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", without a trailing slash.
    std::string base_url() const;

    // Sets the answer for requests on `path` (any method), replacing an earlier one.
    void set_answer(const std::string& path, StandinAnswer answer);
    // Every request received so far, in the order they arrived (recorded before any delay).
    std::vector<RecordedRequest> requests() const;
    void clear_requests();
    // The number of TCP connections that the requests received so far came on (each kept
    // connection serves many; an idle one is closed after one second).
    std::size_t connections() const;

    // Stops serving: interrupts answers that are waiting out a delay, closes the listener and
    // waits for the serving threads. Idempotent; also done by the destructor.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One request exactly as a RawRecorder received it.
struct RawRequest {
    std::vector<std::string> head_lines;  // request line first, then each header line, no CR LF
    std::string body;                     // per Content-Length
};

// A bare HTTP listener on 127.0.0.1 with an ephemeral port. It answers every request with status
// 200, Content-Type "text/plain" and the body "ok", then closes the connection. One request at a
// time; thread-safe like StandinServer.
class RawRecorder {
  public:
    // Throws std::runtime_error when it cannot listen.
    RawRecorder();
    ~RawRecorder();
    RawRecorder(const RawRecorder&) = delete;
    RawRecorder& operator=(const RawRecorder&) = delete;

    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:<port>"
    std::vector<RawRequest> requests() const;
    // Stops listening and waits for the serving thread. Idempotent; also done by the destructor.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dossierxml::test_support
