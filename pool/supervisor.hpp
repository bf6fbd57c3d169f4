// The pool's supervisor, as its two source files share it: pool_supervisor.cpp runs the pool
// (workers started, reaped, retired, reloaded, stopped), pool_upgrade.cpp re-executes it from a
// replaced program file at a reload. Nothing outside pool/ includes this file.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fastcgi_host/connection_hub.hpp"
#include "fastcgi_host/handoff.hpp"
#include "pool/handover.hpp"
#include "pool/pool_settings.hpp"
#include "pool/pool_supervisor.hpp"
#include "pool/program_image.hpp"
#include "pool/scoreboard.hpp"

namespace dossierxml::supervision {

using Clock = std::chrono::steady_clock;

// A worker that dies this soon after its start counts towards a crash loop.
inline constexpr auto kEarlyDeath = std::chrono::seconds(1);
inline constexpr int kEarlyDeathsToStop = 5;
// How often the supervisor looks at the scoreboard when nothing wakes it.
inline constexpr auto kTick = std::chrono::milliseconds(100);
// How long a worker may take to make room for a message: a free worker reads at once.
inline constexpr auto kHandoffWait = std::chrono::seconds(1);
// The least length of the listening socket's queue (see apply_settings).
inline constexpr unsigned kLeastListenQueue = 128;
// How long a new program file may take to say its version before it is refused.
inline constexpr auto kProgramCheckLimit = std::chrono::seconds(5);
// The slot of a worker adopted from the previous image of the supervisor: it has none in this
// image's scoreboard (it keeps writing the old one, which only it still maps).
inline constexpr std::size_t kNoSlot = Scoreboard::kSlots;

// An event line of the supervisor on standard error.
void event(const std::string& what, std::string_view path = {}, std::string_view query = {});

std::string exit_text(int status);

struct Worker {
    pid_t pid;
    std::size_t slot;
    unsigned generation;
    Clock::time_point started;
    std::chrono::seconds request_timeout;
    UniqueFd handoff{};                          // the supervisor's end of its handoff socket
    FrameReader frames{kLongestWorkerFrame};     // what it said, cut into frames
    ReceivedDescriptors received{};              // the descriptors that came with them
    bool ready = false;                          // it said it is free for requests
    bool leaving = false;                        // told to stop, or retiring: no more requests
    std::optional<ConnectionId> serving{};       // the connection whose request it answers
    std::optional<ConnectionId> keeps{};         // the hub's connection it keeps (and answers)
    std::optional<Clock::time_point> kill_at{};  // set once it was told to stop
    std::optional<SlotView> killed_request{};    // the request it was killed for
};

// What the reaper does with the hub's connections of a worker that ended, as its record says: the
// one whose request it answered, and the one it kept when its turn was its own (it was answering
// a request of it), are lost (their request fails, the connection closes); one it only kept goes
// back to the hub. `turn`: its slot's turn, nothing for a worker of the previous image (no slot
// here: its kept connection counts as answered unless it ended abnormally, `status` as waitpid
// gives it). The connections it had alone leave the pool's count with its slot.
struct EndedConnections {
    std::vector<ConnectionId> lost;
    std::optional<ConnectionId> given_back;
};
EndedConnections ended_connections(const Worker& worker, std::optional<Turn> turn, int status);

// What the signal handlers found, taken by the supervisor's loop.
extern volatile std::sig_atomic_t stop_signal;
extern volatile std::sig_atomic_t reload_signal;
extern volatile std::sig_atomic_t child_signal;

class Supervisor final : private RequestDispatch {
  public:
    Supervisor(int listen_fd, std::optional<unsigned> workers, const RequestHandler& answer,
               RequestKindOf kind_of)
        : listen_fd_(listen_fd), workers_override_(workers), answer_(answer), kind_of_(kind_of) {}
    int run();

  private:
    bool dispatch(ConnectionId id, int fd, const FastCgiRequest& request) override;
    void closed(ConnectionId id) override;

    void load_settings();
    void apply_settings();
    void start_worker();
    [[noreturn]] void become_worker(std::size_t slot, UniqueFd handoff);
    void wait_and_serve();
    void hear(Worker& worker);
    void on_frame(Worker& worker, const Frame& frame);
    void on_given_back(Worker& worker, GiveBackNotice notice);
    // Past MaxConnections, the hub closes the connections idle the longest.
    void make_room();
    void reap();
    void on_ended(const Worker& worker, int status);
    void log_end(const Worker& worker, int status, bool replaced);
    void top_up();
    void check_time_limits();
    void retire(Worker& worker, Clock::time_point kill_at);
    void install_signals();
    void reload();
    void start_generation();
    std::string running_text() const;
    bool program_replaced() const;
    bool begin_upgrade();
    void go_on_upgrading();
    void end_upgrade();
    void hand_over();
    void adopt(const Handover& handover);
    void begin_stop();
    void retire_all();
    void retire_old();

    int listen_fd_;
    std::optional<unsigned> workers_override_;
    const RequestHandler& answer_;
    RequestKindOf kind_of_;
    Scoreboard board_;
    PoolSettings settings_;
    std::optional<ConnectionHub> hub_;
    unsigned generation_ = 1;
    std::vector<Worker> workers_;
    int early_deaths_ = 0;
    int replacements_due_ = 0;
    bool stopping_ = false;
    Clock::time_point stop_deadline_{};
    bool crash_loop_ = false;
    std::optional<ProgramImage> program_;  // nothing when /proc could not tell it
    bool upgrading_ = false;               // waiting for a moment to re-execute
    Clock::time_point upgrade_deadline_{};
    Clock::time_point next_tick_{};
    std::vector<pollfd> watched_;  // kept from one wait to the next: no allocation per wait
    sigset_t original_mask_{}, waiting_mask_{};
};

}  // namespace dossierxml::supervision
