/*
 * Runs two kinds of HTTP listener inside the test process and keeps what they receive.
 * StandinServer lets cpp-httplib parse requests on pool threads; its handler records each one,
 * looks up the answer by path and may wait out a delay. RawRecorder reads sockets itself on one
 * thread and splits only the head into lines. In both, one mutex guards the data shared with the
 * test's threads, and a second lets one caller at a time shut down. Ports are fixed during
 * construction, so they are read without a lock.
 */
#include "tests/support/standin_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace dossierxml::test_support {
namespace {

// The casts matter because tolower is undefined for negative values, which a plain char above 127
// can have.
bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// cpp-httplib adds the connection's addresses to the request headers; they were not sent.
bool added_by_httplib(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

// Threads that serve connections. cpp-httplib keeps a thread on a kept connection for as long as
// its client reuses it, and its default (one less than the cores, at least 8) would make a pool's
// two generations at a reload (16 workers, a connection each) queue for one on a small machine.
constexpr std::size_t kServingThreads = 64;

// cpp-httplib listens with a backlog of 5: a burst of new connections (a reload's new workers all
// calling out at once) on a loaded machine overflows it, and a connection whose last handshake
// packet is dropped waits for retransmissions. Listening again on the bound socket raises it.
void raise_listen_backlog(int port) {
    // Finds the library's listening socket by its port among the process's first 1024 descriptors.
    // If none matches, the backlog stays as it was.
    for (int fd = 0; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t length = sizeof listening;
        // The call fails for unused numbers and for descriptors that are not sockets; connected
        // sockets report 0.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening)
            continue;
        sockaddr_in address{};
        // Both calls use length as input and output, so it must be set again to the size of the
        // address.
        length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
            ::listen(fd, SOMAXCONN);
            return;
        }
    }
}

}  // namespace

// An empty result does not tell a missing header from one with an empty value; has_header does.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name))
            return value;
    }
    return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
    for (const auto& entry : headers) {
        if (same_name(entry.first, name))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

struct StandinServer::Impl {
    std::unique_ptr<httplib::Server> server;
    bool tls = false;
    int port = -1;
    std::thread thread;
    // Set when the accept loop returns, so that the constructor does not wait forever for a loop
    // that ended before it was seen running.
    std::atomic<bool> listen_ended{false};
    std::mutex stop_mutex;  // serialises stop()

    mutable std::mutex mutex;  // guards everything below
    std::condition_variable wake;
    // Set once and never reset. It is the condition that delayed handlers wait on, so it changes
    // only under the mutex.
    bool stopping = false;
    std::map<std::string, StandinAnswer> answers;
    std::vector<RecordedRequest> recorded;

    explicit Impl(std::unique_ptr<httplib::Server> s, bool with_tls)
        : server(std::move(s)), tls(with_tls) {
        if (!server->is_valid()) {
            throw std::runtime_error("stand-in server: certificate or key cannot be loaded");
        }
        // Bounds how long a kept-alive idle connection can delay stop().
        server->set_keep_alive_timeout(1);
        // A client that keeps its connection may send every request on it.
        server->set_keep_alive_max_count(100000);
        // The status line and headers go out before the body, in two writes: without this the
        // body would wait for the client's delayed acknowledgement (up to 40 ms on loopback).
        server->set_tcp_nodelay(true);
        // The handler keeps a pointer to this Impl, which stays valid because the Impl lives on
        // the heap and the server is one of its members.
        const httplib::Server::Handler handler = [this](const httplib::Request& request,
                                                        httplib::Response& response) {
            handle(request, response);
        };
        // The pattern matches every path, so a request without an answer also reaches handle() and
        // is recorded before it gets its 404.
        server->Get(".*", handler);
        server->Post(".*", handler);
        server->Put(".*", handler);
        server->Patch(".*", handler);
        server->Delete(".*", handler);
        server->Options(".*", handler);

        // The library calls this when it starts to listen and owns the pool it returns, so it must
        // be set before the thread below starts.
        server->new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
        // Binding here instead of on the new thread makes the port known, and a failure throwable,
        // before any thread exists.
        port = server->bind_to_any_port("127.0.0.1");
        if (port <= 0)
            throw std::runtime_error("stand-in server: cannot listen on 127.0.0.1");
        raise_listen_backlog(port);
        thread = std::thread([this] {
            server->listen_after_bind();
            listen_ended = true;
        });
        // stop() only reaches a server that has started its accept loop.
        while (!server->is_running() && !listen_ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Runs on the library's pool threads, several at a time. The record is built from the request
    // alone, so the lock is needed only for storing it and for copying the answer.
    void handle(const httplib::Request& request, httplib::Response& response) {
        RecordedRequest record;
        record.received = std::chrono::steady_clock::now();
        record.method = request.method;
        record.path = request.path;
        // The query comes from the raw target because the library's parsed parameters are decoded:
        // "/a?x=1%20" gives "x=1%20".
        const auto question = request.target.find('?');
        if (question != std::string::npos)
            record.query = request.target.substr(question + 1);
        for (const auto& [name, value] : request.headers) {
            if (!added_by_httplib(name))
                record.headers.emplace_back(name, value);
        }
        record.body = request.body;
        record.remote_port = request.remote_port;
        for (const auto& [name, part] : request.files) {
            record.parts.push_back({part.name, part.filename, part.content_type, part.content});
        }

        StandinAnswer answer;
        bool known = false;
        {
            std::unique_lock lock(mutex);
            // Stored before any delay or reply, so a client that has its answer can rely on the
            // request being in requests(). The record is empty after the move, which is why the
            // lookup uses request.path.
            recorded.push_back(std::move(record));
            const auto found = answers.find(request.path);
            if (found != answers.end()) {
                known = true;
                answer = found->second;
            }
            if (known && answer.delay.count() > 0) {
                // The wait releases the mutex, so other requests and set_answer go on meanwhile.
                // If stopping is already true it returns at once, and the answer is still sent.
                wake.wait_for(lock, answer.delay, [this] { return stopping; });
            }
        }
        if (!known) {
            response.status = 404;
            response.set_content("no answer set for " + request.path, "text/plain");
            return;
        }

        response.status = answer.status;
        for (const auto& [name, value] : answer.headers)
            response.set_header(name, value);
        if (answer.chunked) {
            // The library calls this provider after handle() has returned, when the local answer
            // is gone, so the lambda owns a copy of the body. It sends everything in one call and
            // then marks the end.
            response.set_chunked_content_provider(
                answer.content_type,
                [body = answer.body](std::size_t /*offset*/, httplib::DataSink& sink) {
                    sink.write(body.data(), body.size());
                    sink.done();
                    return true;
                });
        } else if (answer.content_type.empty()) {
            // Filling the body directly leaves out the Content-Type header, which set_content
            // would add.
            response.body = answer.body;
        } else {
            response.set_content(answer.body, answer.content_type);
        }
    }

    // The order matters: handlers waiting out a delay are released first, then the accept loop is
    // told to end, and join waits for the serving threads. Holding the data mutex during the join
    // would deadlock with handlers that need it to finish.
    void stop() {
        std::lock_guard stop_lock(stop_mutex);
        // The thread is no longer joinable after the first call, so later calls do nothing. A
        // simultaneous second caller waits on stop_mutex until the first has finished.
        if (!thread.joinable())
            return;
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        server->stop();
        thread.join();
    }
};

StandinServer::StandinServer()
    : impl_(std::make_unique<Impl>(std::make_unique<httplib::Server>(), false)) {}

StandinServer::StandinServer(const std::string& cert_file, const std::string& key_file)
    : impl_(std::make_unique<Impl>(
          std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str()), true)) {}

// Destroying a std::thread that is still joinable terminates the program, so the thread must be
// joined before impl_ goes.
StandinServer::~StandinServer() {
    impl_->stop();
}

int StandinServer::port() const {
    return impl_->port;
}

std::string StandinServer::base_url() const {
    return std::string(impl_->tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(impl_->port);
}

// The path is compared exactly with the request path without its query. A request that has already
// copied its answer keeps the old one.
void StandinServer::set_answer(const std::string& path, StandinAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->answers[path] = std::move(answer);
}

std::vector<RecordedRequest> StandinServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

// Counts distinct client ports: requests from ports 40001, 40001 and 40002 give 2. It looks only
// at recorded requests, so clear_requests() also resets it.
std::size_t StandinServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    std::set<int> ports;
    for (const RecordedRequest& request : impl_->recorded)
        ports.insert(request.remote_port);
    return ports.size();
}

void StandinServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

void StandinServer::stop() {
    impl_->stop();
}

// ---------------------------------------------------------------------------------------------

struct RawRecorder::Impl {
    // In the descriptors -1 means not open, which lets close_all() run at any stage of
    // construction and more than once.
    int listen_fd = -1;
    int wake_pipe[2] = {-1, -1};  // written by stop() to end every wait of the serving thread
    int port = -1;
    std::thread thread;
    std::mutex stop_mutex;

    mutable std::mutex mutex;
    std::vector<RawRequest> recorded;

    Impl() {
        if (::pipe(wake_pipe) != 0)
            throw std::runtime_error("raw recorder: pipe failed");
        listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (listen_fd < 0 ||
            ::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd, 16) != 0 ||
            ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            // The destructor does not run when the constructor throws, so the descriptors opened
            // so far are closed here.
            close_all();
            throw std::runtime_error("raw recorder: cannot listen on 127.0.0.1");
        }
        port = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }

    // The serving thread uses these descriptors, so it must be joined before they are closed.
    ~Impl() {
        stop();
        close_all();
    }

    void close_all() noexcept {
        for (int* fd : {&listen_fd, &wake_pipe[0], &wake_pipe[1]}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    // True when `fd` can be read (or has failed); false once stop() was called.
    bool wait_readable(int fd) const {
        // Every blocking wait also watches the wake pipe. Its byte is never read, so the pipe
        // stays readable and each later wait ends as well, which unwinds the thread from any
        // depth.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        while (true) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR)
                continue;
            // The wake pipe is checked first, so stop() wins even when data is ready.
            if (ready < 0 || fds[1].revents != 0)
                return false;
            if (fds[0].revents != 0)
                return true;
        }
    }

    // Connections are handled strictly one after another; others queue in the listen backlog
    // meanwhile.
    void serve() {
        while (wait_readable(listen_fd)) {
            const int connection = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // A client may give up between poll and accept; that must not end the loop.
            if (connection < 0)
                continue;
            handle(connection);
            ::close(connection);
        }
    }

    // Reads more bytes of `connection` into `data`; false at the end of the stream or on stop.
    bool read_more(int connection, std::string& data) const {
        if (!wait_readable(connection))
            return false;
        char buffer[4096];
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        data.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    void handle(int connection) {
        std::string data;
        std::size_t head_end;
        // One read can bring part of the head or some of the body too. A connection that ends
        // before the blank line is neither recorded nor answered.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            if (!read_more(connection, data))
                return;
        }
        RawRequest request;
        std::size_t content_length = 0;
        // For "GET / HTTP/1.1", "Host: a" and a blank line, head_end is 23: the first line spans 0
        // to 14, the second 16 to 23, and start then becomes 25, which ends the loop.
        for (std::size_t start = 0; start < head_end;) {
            std::size_t end = data.find("\r\n", start);
            if (end == std::string::npos || end > head_end)
                end = head_end;
            std::string line = data.substr(start, end - start);
            const auto colon = line.find(':');
            if (colon != std::string::npos && same_name(line.substr(0, colon), "Content-Length")) {
                try {
                    // stoul skips the blank after the colon. A value that is no number throws and
                    // counts as 0, so no more body is waited for.
                    content_length = std::stoul(line.substr(colon + 1));
                } catch (const std::exception&) {
                    content_length = 0;
                }
            }
            request.head_lines.push_back(std::move(line));
            start = end + 2;
        }
        // The 4 skips the blank line. Body bytes that arrived with the head count: with a length
        // of 5 and 2 already here, reading goes on for the other 3.
        request.body = data.substr(head_end + 4);
        while (request.body.size() < content_length) {
            if (!read_more(connection, request.body))
                return;
        }
        {
            // Recorded before the reply is sent, so a client that has its "ok" finds the request
            // in requests().
            std::lock_guard lock(mutex);
            recorded.push_back(std::move(request));
        }
        static const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\nok";
        ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    void stop() {
        std::lock_guard stop_lock(stop_mutex);
        if (!thread.joinable())
            return;
        const char byte = 0;
        // Only the arrival of a byte matters, not its value. The write is repeated after a signal
        // because without it the join below would never return.
        while (::write(wake_pipe[1], &byte, 1) < 0 && errno == EINTR) {
        }
        thread.join();
    }
};

RawRecorder::RawRecorder() : impl_(std::make_unique<Impl>()) {}

// Defined here because unique_ptr needs the complete Impl to destroy it; Impl's own destructor
// stops the thread.
RawRecorder::~RawRecorder() = default;

int RawRecorder::port() const {
    return impl_->port;
}

std::string RawRecorder::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// Returns a copy made under the lock, which the caller can keep while more requests arrive.
std::vector<RawRequest> RawRecorder::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

void RawRecorder::stop() {
    impl_->stop();
}

}  // namespace dossierxml::test_support
