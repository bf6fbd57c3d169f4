#include "fastcgi_host/accept_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include "config/diagnostics.hpp"
#include "config/setting_numbers.hpp"
#include "config/settings.hpp"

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

// Waits until `fd` has something to read, a stop signal or a reload signal came. False when the
// process is to stop.
bool wait_for_input(int fd, const sigset_t& waiting_mask) {
    pollfd watched{fd, POLLIN, 0};
    while (stop_requested == 0 && reload_requested == 0) {
        const int rc = ::ppoll(&watched, 1, nullptr, &waiting_mask);
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return false;
    }
    return stop_requested == 0;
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
    // A pending SIGHUP is applied here, at a request boundary.
    void apply_pending_reload() {
        take_pending_signals();
        if (reload_requested == 0)
            return;
        reload_requested = 0;
        hooks_.reload();
        ++reloads_;
    }
    Answer handle(const FastCgiRequest& request);
    void serve(UniqueFd connection, const sockaddr_storage& peer, socklen_t peer_length);

    int listen_fd_;
    const RequestHandler& answer_;
    ServeHooks& hooks_;
    unsigned workers_;
    HostSettings settings_;
    unsigned reloads_ = 0, settings_reloads_ = 0;
    RefusalLog refusals_;
    sigset_t waiting_mask_{};
};

Answer AcceptLoop::handle(const FastCgiRequest& request) {
    apply_pending_reload();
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

void AcceptLoop::serve(UniqueFd connection, const sockaddr_storage& peer, socklen_t length) {
    const auto* address = reinterpret_cast<const sockaddr*>(&peer);
    if (!settings_.allowed.allows(address, length)) {
        note_refused_client(refusals_, address, length);
        return;  // closed before a byte of it is read
    }
    // A kept-open connection from the web server brings its next request on itself; a stop
    // signal, or a process due to retire, ends the wait for it.
    const BetweenRequests between{
        &waiting_mask_,
        [this] {
            take_pending_signals();
            return stop_requested != 0 || hooks_.retiring();
        },
        [this] { hooks_.request_ended(); }};
    const RequestHandler handler = [this](const FastCgiRequest& request) {
        return handle(request);
    };
    serve_connection(connection.get(), settings_.limits, handler, between,
                     &log_connection_failure);
    // A request whose answer could not be written ends with its connection.
    hooks_.request_ended();
}

int AcceptLoop::run() {
    waiting_mask_ = install_signals();
    // Several processes may share one socket: the one that loses the race for a connection must
    // go back to waiting instead of blocking in accept with its stop signals held.
    ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    int failures_in_a_row = 0;
    while (!hooks_.retiring()) {
        apply_pending_reload();
        if (stop_requested != 0)
            break;
        if (settings_reloads_ != reloads_) {
            settings_ = read_host_settings(workers_);
            settings_reloads_ = reloads_;
        }
        hooks_.waiting_for_request();
        if (!wait_for_input(listen_fd_, waiting_mask_)) {
            if (stop_requested != 0)
                break;
            continue;
        }
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        UniqueFd connection(::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer),
                                      &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!connection.valid()) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED ||
                errno == EINTR)
                continue;
            if (++failures_in_a_row >= 100) {
                write_to_standard_error(std::string("dossierxml: accepting requests keeps failing: ") +
                                        std::strerror(errno) + "\n");
                return 1;
            }
            continue;
        }
        failures_in_a_row = 0;
        serve(std::move(connection), peer, peer_length);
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
