// Test side of the persistent mode: a minimal FastCGI client (one responder request per
// connection, as a web server sends it) and the program run as a FastCGI listener on a Unix
// socket of its own for the length of a test.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/background_process.hpp"
#include "tests/support/process.hpp"

namespace dossierxml::testing {

// Sends one request with `params` and an empty body to the FastCGI listener on the Unix socket
// `socket_path` and collects its answer: out is the standard output stream, err the error
// stream, exit_code the application status of a completed request (-1 when the connection
// closed before the end), timed_out when `limit` passed first. Throws std::runtime_error when
// the socket does not accept the connection.
ProcessResult fastcgi_request(const std::string& socket_path,
                              const std::map<std::string, std::string>& params,
                              std::chrono::milliseconds limit = std::chrono::seconds(60));

// One record as a web server writes it, built apart from the program's own builders: the
// content as given (its length in the header, at most 65535 bytes), then `padding` bytes 'P'
// (at most 255), and `version` 1 unless another is asked for.
std::string fastcgi_record(int type, int request_id, const std::string& content,
                           std::size_t padding = 0, std::uint8_t version = 1);

// A length of a name-value pair in the 4-byte form (the high bit set), whatever its size.
std::string fastcgi_long_length(std::uint32_t length);

// One name-value pair: each length in 1 byte below 128, else in 4.
std::string fastcgi_pair(const std::string& name, const std::string& value);

// The bytes of one whole responder request (id 1) with `params`, FCGI_KEEP_CONN set when
// `keep_connection`.
std::string fastcgi_request_bytes(const std::map<std::string, std::string>& params,
                                  bool keep_connection = false);

// What became of a connection that sent raw bytes.
struct RawExchange {
    std::string received;  // every byte the listener sent (empty when not read)
    bool closed = false;   // the listener closed the connection within the limit
    double seconds = 0;    // from the end of sending to the close (or to the limit)
};

// Connects to the FastCGI listener on `socket_path`, sends `bytes` (as much as it takes before
// it closes), then, with `hang_up`, closes its own writing side, and waits up to `limit` for the
// listener to close the connection, reading what it sends when `read` is true and reading
// nothing otherwise (a web server that stopped reading). Throws std::runtime_error when the
// socket does not accept the connection.
RawExchange fastcgi_raw_exchange(const std::string& socket_path, const std::string& bytes,
                                 bool hang_up, bool read, std::chrono::milliseconds limit);

// A connection to the FastCGI listener on `socket_path` kept open across requests, as a web server
// that keeps its connections holds it. Closed when it goes.
class KeptFastcgiConnection {
  public:
    // Throws std::runtime_error when the socket does not accept the connection.
    explicit KeptFastcgiConnection(const std::string& socket_path);
    ~KeptFastcgiConnection();
    KeptFastcgiConnection(const KeptFastcgiConnection&) = delete;
    KeptFastcgiConnection& operator=(const KeptFastcgiConnection&) = delete;

    // Sends `bytes` as they are (as much as the listener takes before it closes).
    void send(const std::string& bytes);
    // Reads the answer to what was sent, as fastcgi_request does, within `limit`.
    ProcessResult answer(std::chrono::milliseconds limit);
    // Sends one request with FCGI_KEEP_CONN set and reads its answer, as fastcgi_request does.
    ProcessResult request(const std::map<std::string, std::string>& params,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));
    // True when the listener closes the connection within `limit` (what it sends is dropped).
    bool closed_within(std::chrono::milliseconds limit);

  private:
    int fd_;
};

// `program --fastcgi <socket>` started with exactly `environment`, its standard output and error
// kept in a log file, ready for requests once constructed (throws std::runtime_error when it
// does not listen within a few seconds). Stopped with SIGKILL when it goes, unless stopped before.
class FastcgiProcess {
  public:
    // `extra_args` follow "--fastcgi <socket>" (e.g. "--workers", "4").
    FastcgiProcess(const std::string& program,
                   const std::map<std::string, std::string>& environment,
                   const std::vector<std::string>& extra_args = {});
    ~FastcgiProcess();
    FastcgiProcess(const FastcgiProcess&) = delete;
    FastcgiProcess& operator=(const FastcgiProcess&) = delete;

    ProcessResult request(const std::map<std::string, std::string>& params,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));
    BackgroundProcess& process() { return *process_; }
    const std::string& socket_path() const { return socket_path_; }
    // What the process itself wrote on standard output and error so far.
    std::string log() const;

  private:
    TempDir dir_;
    std::string socket_path_;
    std::string log_path_;
    std::unique_ptr<BackgroundProcess> process_;
};

// The CGI variables of a GET request for `path` and `query`, as a web server hands them over.
std::map<std::string, std::string> request_params(const std::string& path,
                                                  const std::string& query);

}  // namespace dossierxml::testing
