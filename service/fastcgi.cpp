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
#include "service/pool_settings.hpp"
#include "service/pool_supervisor.hpp"
#include "service/pool_worker.hpp"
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

// The limits of every connection, read once when the process starts. `workers` is what the
// web server is told the program answers at once.
ConnectionLimits connection_limits(unsigned workers) {
    ConnectionLimits limits;
    limits.max_params = static_cast<std::size_t>(
        own_setting_number("FastCGI", "MaxParams", static_cast<long>(limits.max_params)));
    limits.idle_timeout = std::chrono::seconds(own_setting_number(
        "FastCGI", "IdleTimeout",
        std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count()));
    limits.workers = workers;
    return limits;
}

bool failed_answer(const Answer& answer) {
    return answer.head.empty() || answer.head.rfind("Status: 5", 0) == 0;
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

// The handler of every request of the process: the status path when the pool has one, else the
// dossier dispatch, timed by the pool's worker when there is one.
RequestHandler request_handler(std::optional<ModuleConnections>& connections, PoolWorker* worker) {
    return [&connections, worker](const FastCgiRequest& request) {
        if (worker == nullptr)
            return answer_one(request, connections);
        if (auto status = worker->status_answer(request))
            return std::move(*status);
        worker->request_started(request);
        Answer answer = answer_one(request, connections);
        worker->request_answered(failed_answer(answer));
        return answer;
    };
}

}  // namespace

int serve_listener(int listen_fd, PoolWorker* worker, unsigned workers) {
    const ConnectionLimits limits = connection_limits(workers);
    const sigset_t waiting_mask = install_stop_signals();
    // Several processes may share one socket: the one that loses the race for a connection must
    // go back to waiting instead of blocking in accept with its stop signals held.
    ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);

    std::optional<ModuleConnections> connections;
    const RequestHandler handler = request_handler(connections, worker);
    const auto retiring = [worker] { return worker != nullptr && worker->retiring(); };
    // A kept-open connection from the web server brings its next request on itself; a stop
    // signal, or a worker due to retire, ends the wait for it.
    BetweenRequests between{&waiting_mask, [&] { return stop_requested != 0 || retiring(); }};
    if (worker != nullptr)
        between.answer_written = [worker] { worker->request_ended(); };
    int failures_in_a_row = 0;
    while (!retiring()) {
        if (worker != nullptr)
            worker->set_state(WorkerState::Idle);
        if (!wait_for_input(listen_fd, waiting_mask))
            break;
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
        // A request whose answer could not be written ends with its connection.
        if (worker != nullptr)
            worker->request_ended();
    }
    if (worker != nullptr)
        worker->set_state(WorkerState::Stopping);
    return 0;
}

namespace {

// "N" of "--workers N": a whole number from 1 to kMaxWorkers.
std::optional<unsigned> workers_argument(const char* text) {
    const std::optional<long> number = positive_whole_number(text);
    if (!number || *number > static_cast<long>(kMaxWorkers))
        return std::nullopt;
    return static_cast<unsigned>(*number);
}

// Serves `fd` as one process or as a pool, as `workers` (else the settings) say.
int serve_with_workers(int fd, std::optional<unsigned> workers) {
    const unsigned count = workers ? *workers : read_pool_settings().workers;
    if (count <= 1)
        return serve_listener(fd, nullptr, 1);
    return run_pool(fd, workers);
}

}  // namespace

std::optional<int> run_fastcgi_if_asked(int argc, char** argv) {
    // A web server passes a CGI request's query words as arguments; they never choose the mode.
    const bool cgi = is_cgi_request();
    const bool fastcgi = !cgi && argc >= 2 && std::strcmp(argv[1], "--fastcgi") == 0;
    const int workers_at = fastcgi ? 3 : 1;
    const bool workers_given = !cgi && argc > workers_at &&
                               std::strcmp(argv[workers_at], "--workers") == 0;
    std::optional<unsigned> workers;
    if (workers_given) {
        workers = argc == workers_at + 2 ? workers_argument(argv[workers_at + 1]) : std::nullopt;
        if (!workers)
            return refuse("--workers takes one whole number from 1 to " +
                          std::to_string(kMaxWorkers));
    }
    if (fastcgi) {
        if (argc != 3 && !workers_given)
            return refuse("usage: dossierxml.cgi --fastcgi ADDRESS [--workers N] (ADDRESS: "
                          "host:port, [address]:port or a socket path)");
        int fd = -1;
        try {
            fd = open_listener(parse_listen_address(argv[2]));
        } catch (const ListenError& e) {
            return refuse(e.what());
        }
        const int code = serve_with_workers(fd, workers);
        ::close(fd);
        return code;
    }
    if (is_listening_socket(STDIN_FILENO))
        return serve_with_workers(STDIN_FILENO, workers);
    if (workers_given)
        return refuse("--workers without --fastcgi needs a listening socket as standard input");
    return std::nullopt;
}

}  // namespace dossierxml
