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
#include <variant>
#include <vector>

#include "service/answer.hpp"
#include "service/command_line.hpp"
#include "config/diagnostics.hpp"
#include "config/setting_numbers.hpp"
#include "service/fastcgi_access.hpp"
#include "service/fastcgi_arguments.hpp"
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
    limits.max_params = static_cast<std::size_t>(setting_number(Setting::MaxParams));
    limits.idle_timeout = std::chrono::seconds(setting_number(Setting::IdleTimeout));
    limits.workers = workers;
    return limits;
}

// The clients a process serves. The start and a reload refuse a list that does not read; one
// that was edited between that check and a worker's start leaves loopback only, and says so.
AllowedClients allowed_clients_or_loopback() {
    try {
        return AllowedClients::parse(setting_text(Setting::AllowedClients));
    } catch (const AccessError& e) {
        log_always(std::string(e.what()) + "; only loopback clients are served");
        return AllowedClients();
    }
}

// A refused client is logged the first time and then once a minute per address.
void note_refused_client(RefusalLog& refusals, const sockaddr* peer, socklen_t length) {
    const std::string address = peer_text(peer, length);
    if (refusals.should_log(address, std::time(nullptr))) {
        log_always("refused a FastCGI connection from " + address +
                   ": not in " + setting_name(Setting::AllowedClients));
    }
}

// A start refused for a setting or an account: exit code 2, as a usage error.
struct ExitCode {
    int value;
};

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
    const AllowedClients allowed = allowed_clients_or_loopback();
    RefusalLog refusals;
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
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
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
        if (!allowed.allows(reinterpret_cast<const sockaddr*>(&peer), peer_length)) {
            note_refused_client(refusals, reinterpret_cast<const sockaddr*>(&peer), peer_length);
            continue;  // closed before a byte of it is read
        }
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

// Serves `fd` as one process or as a pool, as `workers` (else the settings) say.
int serve_with_workers(int fd, std::optional<unsigned> workers) {
    const unsigned count = workers ? *workers : read_pool_settings().workers;
    if (count <= 1)
        return serve_listener(fd, nullptr, 1);
    return run_pool(fd, workers);
}

// The words after the program's name; empty for a CGI request, whose query words a web server
// may pass as arguments: they never choose the mode.
std::vector<std::string> command_words(int argc, char** argv) {
    if (is_cgi_request() || argc < 2)
        return {};
    return std::vector<std::string>(argv + 1, argv + argc);
}

// Listens on `address` and, started as root, gives root up: the socket file gets its mode and
// group first, while the process may still change them. Returns the listening descriptor, or
// the exit code of a refused start.
std::variant<int, ExitCode> listen_as_told(const ListenAddress& address, bool allow_root) {
    int fd = -1;
    try {
        fd = open_listener(address);
    } catch (const ListenError& e) {
        return ExitCode{refuse(e.what())};
    }
    try {
        if (address.kind == ListenAddress::Kind::Unix)
            restrict_socket_file(address.path, setting_text(Setting::SocketGroup));
        give_up_root(setting_text(Setting::FastCgiUser), allow_root);
    } catch (const AccessError& e) {
        ::close(fd);
        std::fprintf(stderr, "dossierxml: %s\n", e.what());
        return ExitCode{2};
    }
    return fd;
}

// Every setting of the file must read before a persistent process starts: one line on standard
// error per setting that does not (its name, its value and why). True when the start may go on.
bool settings_read() {
    const std::vector<std::string> problems = settings_problems();
    for (const std::string& problem : problems)
        std::fprintf(stderr, "dossierxml: %s; the service does not start\n", problem.c_str());
    return problems.empty();
}

}  // namespace

std::optional<int> run_fastcgi_if_asked(int argc, char** argv) {
    const std::vector<std::string> words = command_words(argc, argv);
    if (!asks_for_persistent_mode(words)) {
        if (words.empty() && !is_cgi_request() && is_listening_socket(STDIN_FILENO))
            return settings_read() ? serve_with_workers(STDIN_FILENO, std::nullopt) : 2;
        return std::nullopt;
    }
    PersistentArguments arguments;
    try {
        arguments = parse_persistent_arguments(words, kMaxWorkers);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dossierxml: %s\n", e.what());
        return 2;
    }
    if (!settings_read())
        return 2;
    if (!arguments.address) {
        if (!is_listening_socket(STDIN_FILENO))
            return refuse("without --fastcgi ADDRESS, standard input must be a listening socket");
        return serve_with_workers(STDIN_FILENO, arguments.workers);
    }
    const auto listened = listen_as_told(*arguments.address, arguments.allow_root);
    if (const auto* code = std::get_if<ExitCode>(&listened))
        return code->value;
    const int fd = std::get<int>(listened);
    const int code = serve_with_workers(fd, arguments.workers);
    ::close(fd);
    return code;
}

}  // namespace dossierxml
