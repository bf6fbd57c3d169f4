// The scoreboard of the FastCGI pool: a small area of shared memory, mapped by the supervisor
// before it starts any worker, that every worker writes its state into (idle, busy with which
// request since when and in which stage) and that the supervisor (to kill a request past its time
// limit) and any worker (to answer the status path) read. Also the pool's counters, and per
// outside service its places for waiting workers ([Services] MaxWaiting), its slow mark and its
// pause, which every worker's calls share.
//
// Everything in the area is a lock-free atomic, which works the same across processes; the texts
// and stage records of a slot are written by its worker only and read under a sequence count, so
// that a reader never sees half of one. A worker stores facts (which stage, how many times, how
// long); the texts of the stages are made only by whoever reads them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "config/request_stage.hpp"
#include "outbound/outbound_api.hpp"
#include "pool/pool_metrics.hpp"
#include "pool/pool_settings.hpp"

namespace dossierxml {

enum class WorkerState : int { Empty = 0, Starting, Idle, Busy, Stopping };

// Who gives a worker its next request: the supervisor hands one over (Handed), or the worker
// takes one that came on a connection it has itself (Own: the one it keeps, or one it has just
// accepted). Whoever takes the turn first has it; the worker frees it once the request is
// answered, and closes it for good when it ends.
enum class Turn : int { Free = 0, Handed, Own, Closed };

// The name of a state as the status page shows it: "empty", "starting", "idle", "busy",
// "stopping".
const char* state_name(WorkerState state);

// One stage of a request as its worker timed it: the stage, how many times in a row it was
// entered (statements follow each other), and the seconds spent in it.
struct StageRecord {
    RequestStage stage = RequestStage::Start;
    int count = 1;
    double seconds = 0;
};

// The stages as the slow log and the scoreboard write them: "start 0.00 s, connect 0.01 s,
// statement x12 0.05 s"; empty for none. Never throws but bad_alloc.
std::string stages_text(std::span<const StageRecord> stages);

// One worker's slot as read at one moment.
struct SlotView {
    pid_t pid = 0;
    WorkerState state = WorkerState::Empty;
    unsigned generation = 0;
    std::uint64_t requests = 0;  // requests this worker began
    double busy_seconds = 0;     // how long the request in progress has run; 0 when not busy
    std::string path;            // of the request in progress (or the last one), cut at 255 bytes
    std::string query;           // the same for its query string: for the log, never the status
    std::string stage;           // the stage it is in (see enter_stage)
    // Every stage of the request in progress with its time, as the slow log writes them: those
    // it passed ("start 0.00, connect 0.01, statement x12 0.05", cut at 255 bytes) and the one it
    // is in, timed until now. Empty when not busy.
    std::string stages;
};

// The pool's counters since it started.
struct PoolCounters {
    std::uint64_t served = 0;         // requests answered (whatever the answer)
    std::uint64_t failed = 0;         // answered with a 5xx status, or not answered at all
    std::uint64_t killed = 0;         // requests whose worker was killed past RequestTimeout
    std::uint64_t restarted = 0;      // workers started in place of one that exited or died
    std::uint64_t slow = 0;           // requests that took longer than SlowLog
    std::uint64_t waits_refused = 0;  // outside calls refused: MaxWaiting workers waited already
    // Connections passed between a worker and the supervisor: a request handed to a worker, a
    // connection given back to the hub. A connection per request that a worker accepts, answers
    // and closes passes none.
    std::uint64_t handed = 0;
};

class Scoreboard {
  public:
    // Two generations of the most workers: a reload starts the new one before the old one ends.
    static constexpr std::size_t kGenerationsAtOnce = 2;
    static constexpr std::size_t kSlots = std::size_t{kMaxWorkers} * kGenerationsAtOnce;
    // Outside services that may get a gate (see try_acquire_service).
    static constexpr std::size_t kServices = 4;
    // Stage records kept per slot: more than SlotView's 255 bytes of passed stages can show.
    static constexpr std::size_t kStageRecords = 32;

    // Maps a new zeroed area shared with the processes forked after it. Throws std::system_error
    // when the system gives no memory.
    Scoreboard();
    ~Scoreboard();
    Scoreboard(Scoreboard&& other) noexcept;
    Scoreboard& operator=(Scoreboard&& other) = delete;
    Scoreboard(const Scoreboard&) = delete;
    Scoreboard& operator=(const Scoreboard&) = delete;

    // Pool-wide facts, set by the supervisor.
    void set_started(std::time_t when);
    std::time_t started() const;
    void set_generation(unsigned generation);
    unsigned generation() const;
    // Takes the turn of the worker of `slot` for `who` (Handed or Kept): true when it was free.
    bool take_turn(std::size_t slot, Turn who);
    // The worker answered: its turn is free again (a closed one stays closed).
    void free_turn(std::size_t slot);
    // The worker ends: nobody takes its turn any more.
    void close_turns(std::size_t slot);
    Turn turn(std::size_t slot) const;
    // Supervisor: requests read whole that wait for a free worker. A worker that frees its turn
    // after a request it took itself tells the supervisor when there are any.
    void set_requests_waiting(unsigned count);
    unsigned requests_waiting() const;

    // The web server connections the pool holds open, counted here only, each by whoever has
    // it: the worker of a slot that accepted it and has its only descriptor (its slot counts
    // those, so that the reaper knows what went with a worker that died), or the supervisor's
    // hub. A connection given from a worker to the hub stays counted.
    // Worker of `slot`: it accepted a connection / closed one it had alone / gave one to the hub.
    void own_connection_opened(std::size_t slot);
    void own_connection_closed(std::size_t slot);
    void own_connection_given(std::size_t slot);
    // The connections whose only descriptor the worker of `slot` has.
    unsigned own_connections(std::size_t slot) const;
    // Supervisor: its hub closed a connection / took one counted nowhere in this scoreboard (from
    // a worker of the previous image at an upgrade).
    void hub_connection_closed();
    void hub_connection_taken();
    // Supervisor: the connections its hub holds that wait for a request with nothing of it read,
    // which it closes to make room past MaxConnections. A worker accepts past the limit only
    // while there is one.
    void set_hub_idle(unsigned count);
    unsigned hub_idle() const;
    unsigned connections_held() const;
    // The connections the workers accepted since the scoreboard was made: when it stays the same
    // while connections wait on the listening socket, every worker is busy.
    std::uint64_t accepted() const;
    // The connections whose request a worker answers now (the workers busy).
    unsigned connections_answering() const;
    // Supervisor: a request was handed to a worker, or a connection given back to the hub.
    void count_handed();

    // Supervisor: takes an empty slot for a worker about to start (state Starting, no pid yet)
    // and returns its index; kSlots when every slot is taken.
    std::size_t claim_slot(unsigned generation);
    void set_pid(std::size_t slot, pid_t pid);
    // Supervisor: the slot's worker is gone; the slot is empty again, and the connections it had
    // alone are gone with it.
    void release_slot(std::size_t slot);

    // Worker: its state; a busy worker goes back to idle through request_finished only.
    void set_state(std::size_t slot, WorkerState state);
    // Worker: a request on `path` with `query` begins now, in stage "start".
    void request_started(std::size_t slot, std::string_view path, std::string_view query);
    // Worker: the request in progress enters `stage` now, after the stages `passed` (empty:
    // none). Only the records are stored (the first kStageRecords of them): the texts of
    // SlotView are made by slot().
    void enter_stage(std::size_t slot, RequestStage stage,
                     std::span<const StageRecord> passed = {});
    // Worker: the request in progress ended; counts it served, and failed and slow as told.
    void request_finished(std::size_t slot, bool failed, bool slow);

    void count_killed();
    void count_restarted();
    // Worker: an outside call found every place of its service taken (see try_acquire_service).
    void count_wait_refused();

    // The slot's state now. `slot` below kSlots. Its texts are a whole copy of what its worker
    // wrote last, or "unknown" each when a writer kept them for every try (a worker killed while
    // writing them, until its slot is claimed again); never half of one and half of another.
    SlotView slot(std::size_t slot) const;
    PoolCounters counters() const;

    // Gates on outside services, for a limit on the workers that wait on one service at once:
    // takes one of `limit` places of service `service` (below kServices) and returns true, or
    // returns false when all are taken. Each true is to be matched by one release_service. A
    // worker killed while it holds a place does not give it back: the supervisor calls
    // release_services_of for it.
    bool try_acquire_service(std::size_t slot, std::size_t service, unsigned limit);
    void release_service(std::size_t slot, std::size_t service);
    // The places of `service` taken now.
    unsigned services_in_use(std::size_t service) const;
    // Supervisor: gives back every place that the worker of `slot` held.
    void release_services_of(std::size_t slot);
    // The pool's histograms, for any process to add to and read.
    PoolMetrics& metrics();
    const PoolMetrics& metrics() const;

    // Whether `service` is marked slow (see outbound_api.hpp's OutsideCallHooks), and marking it.
    bool service_slow(std::size_t service) const;
    void set_service_slow(std::size_t service, bool slow);
    // The pause of calls to `service` (below kServices) that every worker shares (see
    // outbound_api.hpp's OutsideCallHooks), like its slow mark.
    SharedPauseRecord& pause_record(std::size_t service);

  private:
    struct Area;
    Area* area_;
};

}  // namespace dossierxml
