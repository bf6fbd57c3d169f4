// The worker loop's state, as its two source files share it: worker_loop.cpp waits (one
// epoll_pwait on the handoff socket, the kept connection and the listening socket), takes the
// supervisor's messages and accepts; worker_connections.cpp reads a connection once, answers a
// whole request on it, keeps it, gives it to the hub or closes it. Nothing outside fastcgi_host/
// includes this file.
#pragma once

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fastcgi/fastcgi_records.hpp"
#include "fastcgi_host/handoff.hpp"
#include "fastcgi_host/host_settings.hpp"
#include "fastcgi_host/serve_hooks.hpp"
#include "util/unique_fd.hpp"

namespace dossierxml::serving {

using Clock = std::chrono::steady_clock;

// How long the worker waits for room to tell the supervisor something: it reads its socket in
// its one loop, so only a supervisor that stopped can make this wait.
inline constexpr auto kReportWait = std::chrono::seconds(5);
// What the worker reads of a connection before it answers: a web server's request is a few
// kilobytes; more is left to the hub, which reads any size.
inline constexpr std::size_t kMostArrived = kMostGivenBack;
static_assert(kMostArrived <= fastcgi::RecordReader::kBufferSize / 2);
// How long a connection just accepted may take to bring its first bytes before it goes to the
// hub: a web server writes its request right after it connects, but the worker may be woken
// before the bytes arrive (a TCP listener tells of a connection only once bytes came).
inline constexpr auto kFirstBytesWait = std::chrono::milliseconds(2);
// How often a worker that may not accept (the pool at MaxConnections) looks again, and how long
// accepting rests after it failed for want of descriptors or memory.
inline constexpr int kAcceptRecheckMs = 50;
inline constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// What a closing connection may still bring, read and dropped before the close so that the close
// is a FIN, never a reset over unread bytes; past it the hub lingers on it.
inline constexpr int kDrainReads = 4;

// The epoll entries' tags.
enum Watched : std::uint32_t { kHandoff = 0, kKept = 1, kListening = 2 };

// A connection the worker has: one it accepted (no id: its descriptor is the only one), or one
// the hub lent it (the hub's id; the hub has a descriptor too).
struct Held {
    std::optional<ConnectionId> id;
    UniqueFd fd;
    std::string arrived;  // read of it and not answered yet
    Clock::time_point until{};
};

// What one read of a connection gave.
enum class Arrival { Nothing, Request, Part, Closed };

// The worker's signal handler for SIGTERM and SIGINT: the loop ends once what arrived is taken.
extern "C" void on_stop_signal(int);

// The worker's loop; see serve_connections.
class WorkerLoop {
  public:
    // Throws HandoffError when the worker cannot wait on its sockets.
    WorkerLoop(int listen_fd, int handoff, const RequestHandler& answer, ServeHooks& hooks,
               const HubSettings& settings);

    int run(const sigset_t& waiting_mask);

  private:
    // Reads what the supervisor sent and acts on every whole frame; false once the worker ends.
    bool take_frames();
    bool act(const Frame& frame);
    void serve(const ServeOrder& order);
    // Accepts one connection when another worker has not, and answers it or gives it to the hub.
    void accept_one();
    // A connection accepted or kept brought bytes: its request is answered when whole.
    void take_request(Held held, bool just_accepted);
    Arrival read_once(Held& held, std::optional<fastcgi::PlainRequest>& plain, bool may_wait);
    // Answers `request` on `fd`; true when it was written whole and the connection stays open.
    bool answer_on(int fd, const FastCgiRequest& request);
    Answer handle(const FastCgiRequest& request);
    // After an answer on `held`: kept when `keep` and the worker goes on, else given back or
    // closed.
    void after_answer(Held held, bool keep);
    // `held` goes to the hub, with what was read of it (closed there when `close`).
    void give(Held& held, bool close);
    void give_back_kept(bool close);
    // Closes `held`: the worker's own with a FIN, after what has arrived is dropped; the hub's is
    // given back to be closed there.
    void finish(Held& held);
    void end_own_request();
    std::optional<Held> take_kept();
    // Closes the worker's descriptor of `held` (the hub may still have one).
    void release(Held& held);
    void watch_listening(bool on);
    void watch_kept();
    int wait_ms() const;
    void control(int op, int fd, std::uint32_t events, std::uint32_t tag);
    void send(const std::string& frame) { send_frame(handoff_, frame, -1, kReportWait); }

    int listen_;
    int handoff_;
    const RequestHandler& answer_;
    ServeHooks& hooks_;
    HubSettings settings_;
    FrameReader frames_;
    ReceivedDescriptors received_;  // the descriptors that came with the frames not yet taken
    UniqueFd epoll_;
    // The connection this worker answered last, which it keeps while it has nothing else to do:
    // its next request is answered here, without the supervisor.
    std::optional<Held> kept_;
    bool kept_turn_refused_ = false;  // the supervisor took the turn: a request is on its way
    int kept_watched_ = -1;           // the descriptor of kept_ in the epoll set
    bool listening_ = false;          // the listening socket is in the epoll set
    bool draining_ = false;           // a stop: no more connections accepted
    bool ending_ = false;
    Clock::time_point accept_resume_{};
    int accept_failures_ = 0;
    RefusalLog refusals_;
    std::vector<char> buffer_;
};

}  // namespace dossierxml::serving
