// The pool's supervisor, as its two source files share it: pool_supervisor.cpp runs the pool
// (workers started, reaped, retired, reloaded, stopped), pool_upgrade.cpp re-executes it from a
// replaced program file at a reload, pool_readiness.cpp keeps its readiness checker. Nothing
// outside pool/ includes this file.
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
#include "pool/readiness.hpp"
#include "pool/scoreboard.hpp"

namespace dossierxml::supervision {

using Clock = std::chrono::steady_clock;

// Workers in a row that end before they say they are ready (a crash loop): the pool stops.
inline constexpr int kEarlyDeathsToStop = 5;
// How often the supervisor looks at the scoreboard when nothing wakes it.
inline constexpr auto kTick = std::chrono::milliseconds(100);
// How long a worker may take to make room for a message: a free worker reads at once.
inline constexpr auto kHandoffWait = std::chrono::seconds(1);
// The least length of the listening socket's queue (see apply_settings).
inline constexpr unsigned kLeastListenQueue = 128;
// How long a new program file may take to say its version before it is refused.
inline constexpr auto kProgramCheckLimit = std::chrono::seconds(5);
// How long a new program may take to prove itself (started, what it is handed and the settings
// read and judged, a worker of its own ready) before it is killed and refused.
inline constexpr auto kProvingLimit = std::chrono::seconds(10);
// How long a proven upgrade waits for the workers' messages read in part to come whole (a worker
// writes one whole within kHandoffWait) before it is postponed.
inline constexpr auto kHandOverWait = 2 * kHandoffWait;
// How long a proving run waits for its worker to end once it said it is ready.
inline constexpr auto kProvedWorkerEnd = std::chrono::seconds(2);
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
    bool ready = false;                          // it said it is ready: its start went well
    bool leaving = false;                        // told to stop, or retiring: no more requests
    std::optional<ConnectionId> serving{};       // the connection whose request it answers
    std::optional<ConnectionId> keeps{};         // the hub's connection it keeps (and answers)
    std::optional<Clock::time_point> kill_at{};  // set once it was told to stop
    std::optional<SlotView> killed_request{};    // the request it was killed for
};

// A new program proving itself as a child of the supervisor (pool_upgrade.cpp), in a process group
// of its own: what it said on its pipe, the last line of its standard error, and how it ended.
struct Proof {
    pid_t pid = 0;
    std::string program;  // program_text of the new file
    UniqueFd ready;       // our end of the pipe it says kProvedLine on
    UniqueFd errors;      // our end of its standard error
    Clock::time_point started{}, deadline{};
    std::string said;             // what came on `ready` (its first bytes)
    std::string line, last_line;  // the standard error line being read, the last whole one
    std::optional<int> status{};  // once it ended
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
               RequestKindOf kind_of, ReadinessCheck ready_check)
        : listen_fd_(listen_fd),
          workers_override_(workers),
          answer_(answer),
          kind_of_(kind_of),
          ready_check_(std::move(ready_check)) {}
    int run();

  private:
    bool dispatch(ConnectionId id, int fd, const FastCgiRequest& request) override;
    void closed(ConnectionId id) override;
    void released(ConnectionId id) override;
    std::optional<Answer> answer_here(const FastCgiRequest& request) override;

    void load_settings();
    void check_library() const;
    void apply_settings();
    void start_worker();
    [[noreturn]] void become_worker(std::size_t slot, UniqueFd handoff);
    void wait_and_serve();
    void hear(Worker& worker);
    void on_frame(Worker& worker, const Frame& frame);
    void on_given_back(Worker& worker, GiveBackNotice notice);
    // Past MaxConnections, the hub closes the connections idle the longest.
    void make_room();
    // At a tick: connections that waited on the listening socket for a whole tick while no worker
    // accepted any (every worker busy) are taken into the hub, so that what the pool answers
    // without a worker (the ready path) is answered, and the rest wait there for a free worker.
    void accept_for_busy_workers();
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
    Handover handover_now(UniqueFd& carried) const;
    void hand_over();
    bool begin_proof(const ProgramCheck& check);
    void hear_proof();
    void go_on_proving();
    void proof_passed();
    void proof_failed(const std::string& why);
    void end_proof();
    int prove(int ready_fd);
    bool wait_until_ready(Worker& worker);
    void adopt(const Handover& handover);
    void begin_stop();
    void retire_all();
    void retire_old();
    // The readiness checker (pool_readiness.cpp): started while ReadyPath is set, restarted when
    // it ends, replaced at a reload (its settings are those of its generation).
    void start_checker();
    [[noreturn]] void become_checker();
    void end_checker(int signal);
    bool reaped_checker(pid_t pid, int status);

    int listen_fd_;
    std::optional<unsigned> workers_override_;
    const RequestHandler& answer_;
    RequestKindOf kind_of_;
    ReadinessCheck ready_check_;
    Scoreboard board_;
    ReadinessRecord readiness_;
    pid_t checker_ = 0;  // the readiness checker's pid; 0 when none runs
    Clock::time_point checker_started_{};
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
    bool upgrading_ = false;               // proving the new program, or waiting to re-execute
    std::optional<Proof> proof_;           // the new program proving itself
    bool proving_run_ = false;             // this process is a proving run of a new program
    Clock::time_point upgrade_deadline_{};
    Clock::time_point next_tick_{};
    // What the last tick saw of the listening socket: connections waiting, and the workers'
    // count of connections accepted.
    bool listen_waited_ = false;
    std::uint64_t accepted_at_tick_ = 0;
    std::vector<pollfd> watched_;  // kept from one wait to the next: no allocation per wait
    sigset_t original_mask_{}, waiting_mask_{};
};

}  // namespace dossierxml::supervision
