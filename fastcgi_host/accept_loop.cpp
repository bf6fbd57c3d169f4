#include "fastcgi_host/accept_loop.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <system_error>

#include "config/diagnostics.hpp"
#include "config/setting_numbers.hpp"
#include "config/settings.hpp"
#include "fastcgi_host/held_connections.hpp"

namespace dossierxml {
namespace {

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t reload_requested = 0;

extern "C" void on_stop_signal(int) {
    stop_requested = 1;
}

extern "C" void on_reload_signal(int) {
    reload_requested = 1;
}

// SIGTERM and SIGINT set the stop flag and SIGHUP the reload flag; they are blocked except while
// the process waits for the next request, so a request in progress is never interrupted, and one
// that came during it is taken at the next wait. SIGUSR1 and SIGUSR2 mean nothing to the service:
// they must not end it. Returns the mask to wait with.
sigset_t install_signals() {
    struct sigaction action{};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait must end
    action.sa_handler = on_stop_signal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    action.sa_handler = on_reload_signal;
    ::sigaction(SIGHUP, &action, nullptr);
    // A web server that drops a connection must not end the process.
    for (const int ignored : {SIGPIPE, SIGUSR1, SIGUSR2})
        std::signal(ignored, SIG_IGN);

    sigset_t handled, waiting;
    sigemptyset(&handled);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&handled, signal);
    ::sigprocmask(SIG_BLOCK, &handled, &waiting);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigdelset(&waiting, signal);
    return waiting;
}

// Takes the stop and reload signals that came while they were blocked. The wait lets them in
// only when it has to sleep: a socket that always has a connection waiting (a busy web server)
// would otherwise keep them pending for good.
void take_pending_signals() {
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&handled, signal);
    const timespec no_wait{0, 0};
    for (;;) {
        const int signal = ::sigtimedwait(&handled, nullptr, &no_wait);
        if (signal == SIGHUP)
            reload_requested = 1;
        else if (signal > 0)
            stop_requested = 1;
        else
            return;
    }
}

// A refused client is logged the first time and then once a minute per address.
void note_refused_client(RefusalLog& refusals, const sockaddr* peer, socklen_t length) {
    const std::string address = peer_text(peer, length);
    if (refusals.should_log(address, std::time(nullptr))) {
        log_always("refused a FastCGI connection from " + address + ": not in " +
                   setting_name(Setting::AllowedClients));
    }
}

// The settings of the accept loop, read when it starts and again after each reload.
struct HostSettings {
    ConnectionLimits limits;
    AllowedClients allowed;
};

// `workers` is what the web server is told the program answers at once. A client list that no
// longer reads (a reload) leaves loopback only, and says so.
HostSettings read_host_settings(unsigned workers) {
    HostSettings settings;
    ConnectionLimits& limits = settings.limits;
    limits.max_params = static_cast<std::size_t>(setting_number(Setting::MaxParams));
    limits.idle_timeout = std::chrono::seconds(setting_number(Setting::IdleTimeout));
    limits.workers = workers;
    limits.connections_per_worker =
        static_cast<unsigned>(setting_number(Setting::MaxConnections));
    try {
        settings.allowed = allowed_clients_setting();
    } catch (const AccessError& e) {
        log_always(std::string(e.what()) + "; only loopback clients are served");
    }
    return settings;
}

bool failed_answer(const Answer& answer) {
    return answer.head.empty() || answer.head.rfind("Status: 5", 0) == 0;
}

// Diagnostics of a request go to its error stream, which the web server keeps in its error log.
void to_request_errors(void* errors, const std::string& line) {
    static_cast<std::string*>(errors)->append(line);
}

void log_connection_failure(const std::string& what) noexcept {
    log_failure(what);
}

// Serves the connections of one listening socket; see serve_listener.
class AcceptLoop {
  public:
    AcceptLoop(int listen_fd, const RequestHandler& answer, ServeHooks& hooks, unsigned workers)
        : listen_fd_(listen_fd), answer_(answer), hooks_(hooks), workers_(workers),
          settings_(read_host_settings(workers)) {}

    int run();

  private:
    // A SIGHUP is applied here, at a request boundary. The loop takes the signals that came
    // while they were blocked before each wait; a request only looks at the flag, so that it
    // pays no system call for it.
    void apply_pending_reload() {
        take_pending_signals();
        apply_requested_reload();
    }
    void apply_requested_reload() {
        if (reload_requested == 0)
            return;
        reload_requested = 0;
        hooks_.reload();
        ++reloads_;
    }
    Answer handle(const FastCgiRequest& request);
    // Takes the connection waiting on the listening socket, if it is still there; false when
    // accepting keeps failing.
    bool accept_one();
    // Held connections, the listening socket (unless the process is ending) and the signals are
    // waited on together; whatever is ready is served. True when a connection waits to be
    // accepted.
    bool wait_and_serve(bool ending);

    int listen_fd_;
    const RequestHandler& answer_;
    ServeHooks& hooks_;
    unsigned workers_;
    HostSettings settings_;
    unsigned reloads_ = 0, settings_reloads_ = 0;
    RefusalLog refusals_;
    sigset_t waiting_mask_{};
    HeldConnections held_;
    int failures_in_a_row_ = 0;
};

Answer AcceptLoop::handle(const FastCgiRequest& request) {
    apply_requested_reload();
    if (auto own = hooks_.own_answer(request))
        return std::move(*own);
    hooks_.request_started(request);
    std::string errors;
    Answer answer;
    {
        const ScopedFailureSink sink(&to_request_errors, &errors);
        answer = answer_(request);
    }
    answer.errors = errors + answer.errors;
    hooks_.request_answered(failed_answer(answer));
    return answer;
}

bool AcceptLoop::wait_and_serve(bool ending) {
    // A process that holds its most connections and none idle leaves new ones to the others
    // (or to the deadlines of its own).
    const bool room = held_.size() < settings_.limits.connections_per_worker || held_.any_idle();
    const RequestHandler handler = [this](const FastCgiRequest& request) {
        return handle(request);
    };
    // A request whose answer could not be written ends with its connection.
    const ConnectionTurn turn{handler, [this] { hooks_.request_ended(); }, &log_connection_failure};
    try {
        return held_.wait_and_serve(!ending && room ? listen_fd_ : -1, waiting_mask_, turn);
    } catch (const std::system_error&) {
        // A wait that keeps failing ends the loop as accepting does.
        if (++failures_in_a_row_ >= 100)
            throw;
        return false;
    }
}

bool AcceptLoop::accept_one() {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    UniqueFd connection(::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                                  SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection.valid()) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)
            return true;
        if (++failures_in_a_row_ < 100)
            return true;
        write_to_standard_error(std::string("dossierxml: accepting requests keeps failing: ") +
                                std::strerror(errno) + "\n");
        return false;
    }
    failures_in_a_row_ = 0;
    const auto* address = reinterpret_cast<const sockaddr*>(&peer);
    if (!settings_.allowed.allows(address, length)) {
        note_refused_client(refusals_, address, length);
        return true;  // closed before a byte of it is read
    }
    held_.add(std::move(connection), settings_.limits, settings_.limits.connections_per_worker);
    return true;
}

int AcceptLoop::run() {
    waiting_mask_ = install_signals();
    // Several processes may share one socket: the one that loses the race for a connection must
    // go back to waiting instead of blocking in accept with its stop signals held.
    ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    for (;;) {
        apply_pending_reload();
        if (settings_reloads_ != reloads_) {
            settings_ = read_host_settings(workers_);
            settings_reloads_ = reloads_;
        }
        // A stop or a retirement takes no new connection and closes the kept ones between two
        // requests; a request begun on one is still answered.
        const bool ending = stop_requested != 0 || hooks_.retiring();
        if (ending) {
            held_.close_between_requests();
            if (held_.size() == 0)
                break;
        }
        hooks_.connections_open(held_.size());
        hooks_.waiting_for_request();
        try {
            if (wait_and_serve(ending) && !accept_one())
                return 1;
        } catch (const std::system_error& e) {
            write_to_standard_error(std::string("dossierxml: ") + e.what() + "\n");
            return 1;
        }
    }
    hooks_.stopping();
    return 0;
}

}  // namespace

int serve_listener(int listen_fd, const RequestHandler& answer, ServeHooks& hooks,
                   unsigned workers) {
    AcceptLoop loop(listen_fd, answer, hooks, workers);
    return loop.run();
}

AllowedClients allowed_clients_setting() {
    return AllowedClients::parse(setting_text(Setting::AllowedClients));
}

UniqueFd listen_as_told(const ListenAddress& address, bool allow_root) {
    UniqueFd fd(open_listener(address));
    if (address.kind == ListenAddress::Kind::Unix)
        restrict_socket_file(address.path, setting_text(Setting::SocketGroup));
    give_up_root(setting_text(Setting::FastCgiUser), allow_root);
    return fd;
}

}  // namespace dossierxml
