#include "service/fastcgi.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "service/answer.hpp"
#include "service/command_line.hpp"
#include "config/diagnostics.hpp"
#include "config/setting_numbers.hpp"
#include "service/fastcgi_connection.hpp"
#include "service/listen_address.hpp"
#include "config/settings.hpp"

namespace dossierxml {
namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int) {
    stop_requested = 1;
}

// A refused start: one line on standard error (standard output belongs to the answers).
int refuse(const std::string& why) {
    std::fprintf(stderr, "dossierxml: %s\n", why.c_str());
    return 1;
}

bool is_listening_socket(int fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

// SIGTERM and SIGINT only set the stop flag, and they are blocked except while the process waits
// for the next request: a request in progress is never interrupted, and a signal that came
// during it ends the wait at once. Returns the mask to wait with.
sigset_t install_stop_signals() {
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait must end
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // A web server that drops a connection must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stops, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    return waiting;
}

// Waits until `fd` has something to read or a stop signal came. False when the process is to
// stop.
bool wait_for_input(int fd, const sigset_t& waiting_mask) {
    pollfd watched{fd, POLLIN, 0};
    while (stop_requested == 0) {
        const int rc = ::ppoll(&watched, 1, nullptr, &waiting_mask);
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// Diagnostics of a request go to its error stream, which the web server keeps in its error log.
void to_request_errors(void* errors, const std::string& line) {
    static_cast<std::string*>(errors)->append(line);
}

Answer answer_one(const FastCgiRequest& request, std::optional<ModuleConnections>& connections) {
    Answer answer;
    const ScopedFailureSink sink(&to_request_errors, &answer.errors);
    // Only the request's own variables come from its parameters: the settings and data sources
    // stay those of the process environment.
    CgiResponse response;
    answer.head = answer_or_last_resort(response, [&] {
        const CgiRequest cgi(std::string(request.param("PATH_INFO")),
                             std::string(request.param("QUERY_STRING")));
        const DiagnosticRequestScope diagnostics(cgi.path(), cgi.query_string());
        report_unreadable_settings();
        if (!connections)
            connections.emplace();
        return answer_request(cgi, *connections, response);
    });
    answer.body = std::move(response.body);
    return answer;
}

// The limits of every connection, read once when the process starts.
ConnectionLimits connection_limits() {
    ConnectionLimits limits;
    limits.max_params = static_cast<std::size_t>(
        own_setting_number("FastCGI", "MaxParams", static_cast<long>(limits.max_params)));
    limits.idle_timeout = std::chrono::seconds(own_setting_number(
        "FastCGI", "IdleTimeout",
        std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count()));
    limits.workers = 1;
    return limits;
}

// Owns an accepted connection.
class AcceptedSocket {
  public:
    explicit AcceptedSocket(int fd) : fd_(fd) {}
    ~AcceptedSocket() { ::close(fd_); }
    AcceptedSocket(const AcceptedSocket&) = delete;
    AcceptedSocket& operator=(const AcceptedSocket&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

int serve(int listen_fd) {
    const ConnectionLimits limits = connection_limits();
    const sigset_t waiting_mask = install_stop_signals();
    // Several processes may share one socket: the one that loses the race for a connection must
    // go back to waiting instead of blocking in accept with its stop signals held.
    ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);

    std::optional<ModuleConnections> connections;
    const RequestHandler handler = [&](const FastCgiRequest& request) {
        return answer_one(request, connections);
    };
    // A kept-open connection from the web server brings its next request on itself; a stop
    // signal ends the wait for it.
    const BetweenRequests between{&waiting_mask, [] { return stop_requested != 0; }};
    int failures_in_a_row = 0;
    while (wait_for_input(listen_fd, waiting_mask)) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED ||
                errno == EINTR)
                continue;
            if (++failures_in_a_row >= 100)
                return refuse(std::string("accepting requests keeps failing: ") +
                              std::strerror(errno));
            continue;
        }
        failures_in_a_row = 0;
        const AcceptedSocket connection(fd);
        serve_connection(connection.get(), limits, handler, between);
    }
    return 0;
}

}  // namespace

std::optional<int> run_fastcgi_if_asked(int argc, char** argv) {
    // A web server passes a CGI request's query words as arguments; they never choose the mode.
    if (!is_cgi_request() && argc >= 2 && std::strcmp(argv[1], "--fastcgi") == 0) {
        if (argc != 3)
            return refuse("usage: dossierxml.cgi --fastcgi ADDRESS (host:port, [address]:port "
                          "or a socket path)");
        int fd = -1;
        try {
            fd = open_listener(parse_listen_address(argv[2]));
        } catch (const ListenError& e) {
            return refuse(e.what());
        }
        const int code = serve(fd);
        ::close(fd);
        return code;
    }
    if (is_listening_socket(STDIN_FILENO))
        return serve(STDIN_FILENO);
    return std::nullopt;
}

}  // namespace dossierxml
