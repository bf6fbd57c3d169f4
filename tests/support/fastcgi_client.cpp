/*
 * Plays the web server's side of FastCGI over Unix sockets, building records byte by byte and
 * decoding the listener's records into a ProcessResult. A request is put together from pairs and
 * records, sent by send_all and answered through read_answer, on a descriptor that fastcgi_request
 * opens for one exchange and KeptFastcgiConnection holds for several. fastcgi_raw_exchange skips
 * the decoding and watches how the connection ends. FastcgiProcess starts the program on a socket
 * of its own and is usable once a trial connection succeeds. Waiting works with steady_clock
 * deadlines, so repeated polls share one time budget.
 */
#include "tests/support/fastcgi_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace dossierxml::testing {
namespace {

// These values travel in the second header byte and are set by the protocol, so they cannot be
// renumbered.
enum RecordType : unsigned char {
    kBeginRequest = 1,
    kEndRequest = 3,
    kParams = 4,
    kStdin = 5,
    kStdout = 6,
    kStderr = 7,
};
constexpr unsigned char kResponderRole = 1;

}  // namespace

std::string fastcgi_request_bytes(const std::map<std::string, std::string>& params,
                                  bool keep_connection) {
    // The body is 8 bytes: the role in two, the flags in one, five reserved. The character list
    // keeps the zero bytes, where a plain string literal would end at the first.
    std::string out = fastcgi_record(kBeginRequest, 1,
                                     std::string{'\x00', static_cast<char>(kResponderRole),
                                                 static_cast<char>(keep_connection ? 1 : 0), '\x00',
                                                 '\x00', '\x00', '\x00', '\x00'});
    std::string pairs;
    for (const auto& [name, value] : params)
        pairs += fastcgi_pair(name, value);
    // A record's length field has 16 bits, so longer parameters are split: 70000 bytes go as 65535
    // and 4465. A cut may fall inside a pair, because the receiver joins the contents into one
    // stream.
    for (std::size_t at = 0; at < pairs.size(); at += 65535)
        out += fastcgi_record(kParams, 1, pairs.substr(at, 65535));
    // An empty record ends each stream. For standard input it is also the whole body.
    return out + fastcgi_record(kParams, 1, "") + fastcgi_record(kStdin, 1, "");
}

namespace {

// The caller owns the returned descriptor and must close it.
int connect_unix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and the last byte left alone, so the copied path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket() failed");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(errno));
    }
    return fd;
}

// Sends `bytes` as they are, as much as the listener takes before it closes.
void send_all(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // send may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, a listener
        // that has closed would kill the test process with SIGPIPE; here sending just stops, and
        // the caller can still read what was answered.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

// Reads everything the listener sends until it closes, the request ends, or the deadline.
void read_answer(int fd, std::chrono::steady_clock::time_point deadline, ProcessResult& result) {
    // The buffer lives for one call, so bytes that arrive behind the end record are dropped with
    // it. On a kept connection, read one answer before sending the next request.
    std::string buffer;
    char chunk[65536];
    for (;;) {
        // Whole records in the buffer first.
        while (buffer.size() >= 8) {
            const auto* h = reinterpret_cast<const unsigned char*>(buffer.data());
            // Bytes 4 and 5 hold the content length, high byte first, and byte 6 the padding. With
            // 1, 2 and 6 the content is 258 bytes and the whole record 8 + 258 + 6 = 272.
            const std::size_t length = (std::size_t{h[4]} << 8) | h[5];
            const std::size_t total = 8 + length + h[6];
            // The rest of this record is still to come; keep what is here and read more.
            if (buffer.size() < total)
                break;
            const std::string content = buffer.substr(8, length);
            if (h[1] == kStdout) {
                result.out += content;
            } else if (h[1] == kStderr) {
                result.err += content;
            } else if (h[1] == kEndRequest && content.size() >= 4) {
                const auto* c = reinterpret_cast<const unsigned char*>(content.data());
                // The application status is the first four bytes of the end record, high byte
                // first. The cast to int lets a negative status come back as such.
                result.exit_code =
                    static_cast<int>((std::uint32_t{c[0]} << 24) | (std::uint32_t{c[1]} << 16) |
                                     (std::uint32_t{c[2]} << 8) | c[3]);
                return;
            }
            buffer.erase(0, total);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a whole millisecond left counts as expired. A poll that times out or is
        // interrupted comes back through this test, so the timeout is recorded in one place.
        if (left.count() <= 0) {
            result.timed_out = true;
            return;
        }
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return;  // closed before the end of the request
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

ProcessResult fastcgi_request(const std::string& socket_path,
                              const std::map<std::string, std::string>& params,
                              std::chrono::milliseconds limit) {
    // Taken before connecting, so the time spent connecting and sending comes off what is left for
    // the answer.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int fd = connect_unix(socket_path);
    ProcessResult result;
    send_all(fd, fastcgi_request_bytes(params));
    read_answer(fd, deadline, result);
    ::close(fd);
    return result;
}

KeptFastcgiConnection::KeptFastcgiConnection(const std::string& socket_path)
    : fd_(connect_unix(socket_path)) {}

KeptFastcgiConnection::~KeptFastcgiConnection() {
    ::close(fd_);
}

void KeptFastcgiConnection::send(const std::string& bytes) {
    send_all(fd_, bytes);
}

// The limit counts from this call, not from the send that came before it.
ProcessResult KeptFastcgiConnection::answer(std::chrono::milliseconds limit) {
    ProcessResult result;
    read_answer(fd_, std::chrono::steady_clock::now() + limit, result);
    return result;
}

ProcessResult KeptFastcgiConnection::request(const std::map<std::string, std::string>& params,
                                             std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ProcessResult result;
    // The true sets the keep flag, which asks the listener to leave the connection open after its
    // end record.
    send_all(fd_, fastcgi_request_bytes(params, true));
    read_answer(fd_, deadline, result);
    return result;
}

bool KeptFastcgiConnection::closed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watched{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) == 0)
            return false;
        // Pending data has to be read away, since the end of the stream shows only behind it. A
        // read error, such as a reset, counts as closed too.
        if (::read(fd_, chunk, sizeof chunk) <= 0)
            return true;
    }
}

std::string fastcgi_record(int type, int request_id, const std::string& content,
                           std::size_t padding, std::uint8_t version) {
    const std::size_t size = content.size();
    // The 8-byte header has its two-byte numbers high byte first: 258 bytes of content give 1 and
    // 2. Type and version are not checked, so a test can build records that a listener should not
    // expect.
    std::string out{static_cast<char>(version),         static_cast<char>(type),
                    static_cast<char>(request_id >> 8), static_cast<char>(request_id & 0xff),
                    static_cast<char>(size >> 8),       static_cast<char>(size & 0xff),
                    static_cast<char>(padding),         '\0'};
    return out + content + std::string(padding, 'P');
}

std::string fastcgi_long_length(std::uint32_t length) {
    // The top bit marks the long form, leaving 31 bits for the length: 300 becomes 80 00 01 2c in
    // hexadecimal.
    return {static_cast<char>(0x80 | ((length >> 24) & 0x7f)),
            static_cast<char>((length >> 16) & 0xff), static_cast<char>((length >> 8) & 0xff),
            static_cast<char>(length & 0xff)};
}

std::string fastcgi_pair(const std::string& name, const std::string& value) {
    const auto length = [](std::size_t size) {
        return size < 128 ? std::string(1, static_cast<char>(size))
                          : fastcgi_long_length(static_cast<std::uint32_t>(size));
    };
    // Both lengths come before both strings. A 9-byte name with a 200-byte value starts with 09,
    // then 80 00 00 c8.
    return length(name.size()) + length(value.size()) + name + value;
}

RawExchange fastcgi_raw_exchange(const std::string& socket_path, const std::string& bytes,
                                 bool hang_up, bool read, std::chrono::milliseconds limit) {
    const int fd = connect_unix(socket_path);
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;  // the listener closed first
        sent += static_cast<std::size_t>(n);
    }
    // Closes the sending direction only: the listener sees the end of its input, while its answer
    // can still be received.
    if (hang_up)
        ::shutdown(fd, SHUT_WR);
    RawExchange result;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + limit;
    char chunk[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // Without reading, the close shows as the end of the listener's side (POLLRDHUP).
        pollfd watched{fd, static_cast<short>(read ? POLLIN : POLLRDHUP), 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
            continue;
        if (!read) {
            // POLLHUP and POLLERR are reported even though they were not asked for, and either one
            // means the connection is over.
            result.closed = (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
            if (result.closed)
                break;
            continue;
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            result.closed = true;
            break;
        }
        result.received.append(chunk, static_cast<std::size_t>(n));
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::close(fd);
    return result;
}

// The script name is empty and the whole path goes in PATH_INFO. The map is returned by value, so
// a test can change or add variables before sending.
std::map<std::string, std::string> request_params(const std::string& path,
                                                  const std::string& query) {
    return {{"GATEWAY_INTERFACE", "CGI/1.1"},
            {"REQUEST_METHOD", "GET"},
            {"SCRIPT_NAME", ""},
            {"PATH_INFO", path},
            {"QUERY_STRING", query},
            {"SERVER_PROTOCOL", "HTTP/1.1"}};
}

FastcgiProcess::FastcgiProcess(const std::string& program,
                               const std::map<std::string, std::string>& environment,
                               const std::vector<std::string>& extra_args)
    : socket_path_(dir_.path() + "/fcgi.sock"), log_path_(dir_.path() + "/process.log") {
    std::vector<std::string> argv{program, "--fastcgi", socket_path_};
    // The tests run as root where they may: the program then serves only when told it may.
    if (::geteuid() == 0)
        argv.push_back("--allow-root");
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    process_ = std::make_unique<BackgroundProcess>(argv, environment, log_path_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Tries every 10 ms for up to 10 s, as connecting fails until the program listens, and gives
    // up early if it has exited. The successful trial is closed at once, so the program sees one
    // connection without any bytes before the first request.
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            ::close(connect_unix(socket_path_));
            return;
        } catch (const std::runtime_error&) {
            if (!process_->running())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    throw std::runtime_error("the FastCGI process does not listen: " + log());
}

// Members go in reverse order: the process first, while the folder with its socket and log still
// exists.
FastcgiProcess::~FastcgiProcess() = default;

ProcessResult FastcgiProcess::request(const std::map<std::string, std::string>& params,
                                      std::chrono::milliseconds limit) {
    try {
        return fastcgi_request(socket_path_, params, limit);
    } catch (const std::runtime_error& e) {
        // Adds the log and whether the process has exited, since a failed connection alone does
        // not tell why.
        throw std::runtime_error(std::string(e.what()) + (process_->running() ? "" : " (exited)") +
                                 "; the process wrote: " + log());
    }
}

std::string FastcgiProcess::log() const {
    // Error messages are built from this, so an unreadable log gives an empty string instead of an
    // exception that would hide the first failure.
    try {
        return read_file(log_path_);
    } catch (...) {
        return {};
    }
}

}  // namespace dossierxml::testing
