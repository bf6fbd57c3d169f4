/*
 * Keeps the pool's shared state in one anonymous shared mapping and updates it through atomics. A
 * slot goes from Empty to Starting in claim_slot, turns Busy and Idle with request_started and
 * request_finished, and is Empty again after release_slot. Its texts and stage records are written
 * under a sequence count, and slot() repeats its copy until that count was even and unchanged.
 * Open connections and service places are counted both for the pool and per slot, so that the
 * share of a dead worker can be taken off the totals.
 */
#include "pool/scoreboard.hpp"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "util/duration_text.hpp"

namespace dossierxml {
namespace {

using Count = std::atomic<std::uint64_t>;
// An atomic that is not lock-free may use a lock in the process's own memory, which the other
// processes would not see.
static_assert(Count::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free,
              "the scoreboard is shared between processes: its atomics must not need a lock");

// Room for 255 bytes of text and the zero that ends it.
constexpr std::size_t kTextSize = 256;
static_assert(std::atomic<double>::is_always_lock_free &&
                  std::atomic<RequestStage>::is_always_lock_free,
              "the stage records are shared between processes as well");
// The shortest stage a passed list writes is "start 0.00 s" and a comma and a blank: so many
// records write more than the text of the passed stages keeps, and keeping no more loses nothing.
static_assert(Scoreboard::kStageRecords * 14 > kTextSize);

// On Linux steady_clock reads the system-wide monotonic clock, so a time stored by a worker can be
// compared in another process, and setting the wall clock does not disturb it.
std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A text field written by one process and read by others: copied a byte at a time through
// relaxed atomics, the sequence count telling a reader whether it saw a whole one.
template <std::size_t N>
struct SharedText {
    // Atomic because a reader may load a byte while the writer stores it; on plain chars that
    // would be a data race, even if the copy is thrown away afterwards.
    std::atomic<char> bytes[N];

    // Cuts the text to N - 1 bytes: of 300 bytes with N = 256, 255 are kept and the zero goes to
    // index 255. Bytes after the zero keep their old content, and a zero inside the text ends it
    // for readers.
    void store(std::string_view text) {
        const std::size_t n = std::min(text.size(), N - 1);
        for (std::size_t i = 0; i < n; ++i)
            bytes[i].store(text[i], std::memory_order_relaxed);
        bytes[n].store('\0', std::memory_order_relaxed);
    }
    std::string load() const {
        std::string text;
        // store puts nothing but a zero into the last byte, so even a copy mixed from two texts
        // ends inside the array.
        for (std::size_t i = 0; i < N; ++i) {
            const char c = bytes[i].load(std::memory_order_relaxed);
            if (c == '\0')
                break;
            text.push_back(c);
        }
        return text;
    }
};

// A StageRecord in shared memory.
struct SharedStage {
    std::atomic<RequestStage> stage;
    std::atomic<int> count;
    std::atomic<double> seconds;

    // Three separate stores: only the slot's sequence count tells a reader whether the fields
    // belong to one record.
    void store(const StageRecord& record) {
        stage.store(record.stage, std::memory_order_relaxed);
        count.store(record.count, std::memory_order_relaxed);
        seconds.store(record.seconds, std::memory_order_relaxed);
    }
    StageRecord load() const {
        return {stage.load(std::memory_order_relaxed), count.load(std::memory_order_relaxed),
                seconds.load(std::memory_order_relaxed)};
    }
};

// No constructor runs for a slot in the mapping, so zero must be a valid start for its fields:
// state Empty, turn Free, an even sequence, no request begun.
struct Slot {
    std::atomic<int> pid;
    std::atomic<int> state;
    std::atomic<unsigned> generation;
    Count requests;
    // Zero means that no request is being timed.
    std::atomic<std::int64_t> busy_since_ns;
    std::atomic<unsigned> sequence;  // odd while the texts are being written (see TextWrite)
    SharedText<kTextSize> path;
    SharedText<kTextSize> query;
    std::atomic<RequestStage> stage;
    std::atomic<unsigned> passed_count;  // of the records below that hold a stage passed
    SharedStage passed[Scoreboard::kStageRecords];
    std::atomic<std::int64_t> stage_since_ns;
    // This worker's share of Area::services, which release_services_of gives back.
    std::atomic<unsigned> services_held[Scoreboard::kServices];
    std::atomic<int> turn;
    // This worker's share of Area::connections_open, which release_slot takes off.
    std::atomic<unsigned> own_connections;
};

// The writer's side of a slot's sequence count, a sequence lock: the count goes odd before the
// first text byte is stored and even again after the last. The release fence after the first
// step keeps every text store after it; the release store of the last keeps them before it. A
// reader (Scoreboard::slot) pairs these with an acquire load and an acquire fence.
class TextWrite {
  public:
    // A load and a store are enough instead of an atomic increment, because a slot has one text
    // writer at a time. A count of 6 is 7 during the write and 8 after it.
    explicit TextWrite(Slot& slot) : slot_(slot) {
        const unsigned before = slot_.sequence.load(std::memory_order_relaxed);
        slot_.sequence.store(before + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    ~TextWrite() {
        const unsigned during = slot_.sequence.load(std::memory_order_relaxed);
        slot_.sequence.store(during + 1, std::memory_order_release);
    }
    TextWrite(const TextWrite&) = delete;
    TextWrite& operator=(const TextWrite&) = delete;

  private:
    Slot& slot_;
};

// How often a reader tries for a whole copy of a slot's texts before it gives up: a writer holds
// them for a few hundred bytes' copy, and one killed in the middle of it never lets go.
constexpr int kTextReadTries = 10000;

}  // namespace

// Laid over the mapped bytes as they are, so a new member must also be usable when zeroed and must
// not point into one process's own memory.
struct Scoreboard::Area {
    std::atomic<std::int64_t> started;
    std::atomic<unsigned> generation;
    std::atomic<int> connections_open;
    std::atomic<std::uint64_t> accepted;  // by the workers, ever
    std::atomic<unsigned> requests_waiting;
    std::atomic<unsigned> hub_idle;
    Count served, failed, killed, restarted, slow, waits_refused, handed;
    std::atomic<unsigned> services[kServices];
    std::atomic<bool> services_slow[kServices];
    SharedPauseRecord pauses[kServices];
    PoolMetrics metrics;
    Slot slots[kSlots];
};

const char* state_name(WorkerState state) {
    switch (state) {
        case WorkerState::Starting:
            return "starting";
        case WorkerState::Idle:
            return "idle";
        case WorkerState::Busy:
            return "busy";
        case WorkerState::Stopping:
            return "stopping";
        // Empty shares the last return with values outside the enum, so the result is never null.
        case WorkerState::Empty:
            break;
    }
    return "empty";
}

Scoreboard::Scoreboard() {
    // Anonymous shared memory is zeroed, and zero is every atomic's starting value.
    void* mapped =
        ::mmap(nullptr, sizeof(Area), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::system_error(errno, std::generic_category(), "mapping the pool's scoreboard");
    area_ = static_cast<Area*>(mapped);
}

// The pointer is null after a move, so only the last owner unmaps. Unmapping affects this process
// alone; the others keep their mapping.
Scoreboard::~Scoreboard() {
    if (area_ != nullptr)
        ::munmap(area_, sizeof(Area));
}

Scoreboard::Scoreboard(Scoreboard&& other) noexcept : area_(std::exchange(other.area_, nullptr)) {}

void Scoreboard::set_started(std::time_t when) {
    area_->started = when;
}
std::time_t Scoreboard::started() const {
    return static_cast<std::time_t>(area_->started.load());
}
void Scoreboard::set_generation(unsigned generation) {
    area_->generation = generation;
}
unsigned Scoreboard::generation() const {
    return area_->generation;
}

// Takes the first empty slot; the compare-exchange makes finding and taking it one step.
// services_held is not reset here, so release_services_of must have emptied it for the worker
// before.
std::size_t Scoreboard::claim_slot(unsigned generation) {
    for (std::size_t i = 0; i < kSlots; ++i) {
        Slot& slot = area_->slots[i];
        int empty = static_cast<int>(WorkerState::Empty);
        if (slot.state.compare_exchange_strong(empty, static_cast<int>(WorkerState::Starting))) {
            // A worker killed while it wrote its texts left the count odd: no writer is left.
            const unsigned sequence = slot.sequence.load(std::memory_order_relaxed);
            // 7 becomes 8 and 8 stays 8. Left odd, the count would turn even during the next
            // write, and readers would accept half-written texts.
            slot.sequence.store(sequence + (sequence % 2), std::memory_order_release);
            slot.pid = 0;
            slot.generation = generation;
            slot.requests = 0;
            slot.busy_since_ns = 0;
            // The slot's last worker may have left its turn Closed, which free_turn does not undo.
            slot.turn = static_cast<int>(Turn::Free);
            slot.own_connections = 0;
            return i;
        }
    }
    return kSlots;
}

void Scoreboard::set_pid(std::size_t slot, pid_t pid) {
    area_->slots[slot].pid = pid;
}

void Scoreboard::release_slot(std::size_t slot) {
    // The exchange reads and clears the share in one step, so releasing twice does not take the
    // connections off twice.
    area_->connections_open -= static_cast<int>(area_->slots[slot].own_connections.exchange(0));
    area_->slots[slot].pid = 0;
    // Comes last, because claim_slot may take the slot as soon as it is Empty.
    area_->slots[slot].state = static_cast<int>(WorkerState::Empty);
}

void Scoreboard::set_state(std::size_t slot, WorkerState state) {
    area_->slots[slot].state = static_cast<int>(state);
}

bool Scoreboard::take_turn(std::size_t slot, Turn who) {
    int free = static_cast<int>(Turn::Free);
    // The strong form does not fail by chance, so false means that the turn was really taken or
    // closed.
    return area_->slots[slot].turn.compare_exchange_strong(free, static_cast<int>(who));
}

void Scoreboard::free_turn(std::size_t slot) {
    int turn = area_->slots[slot].turn.load();
    // A failed exchange reloads turn, so a close that comes between the load and the exchange ends
    // the loop. A plain store of Free would open a closed turn again.
    while (turn != static_cast<int>(Turn::Closed) &&
           !area_->slots[slot].turn.compare_exchange_weak(turn, static_cast<int>(Turn::Free))) {
    }
}

void Scoreboard::close_turns(std::size_t slot) {
    area_->slots[slot].turn = static_cast<int>(Turn::Closed);
}

Turn Scoreboard::turn(std::size_t slot) const {
    return static_cast<Turn>(area_->slots[slot].turn.load());
}

void Scoreboard::set_requests_waiting(unsigned count) {
    area_->requests_waiting = count;
}

unsigned Scoreboard::requests_waiting() const {
    return area_->requests_waiting;
}

void Scoreboard::own_connection_opened(std::size_t slot) {
    ++area_->slots[slot].own_connections;
    ++area_->connections_open;
    area_->accepted.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t Scoreboard::accepted() const {
    return area_->accepted.load(std::memory_order_relaxed);
}

void Scoreboard::own_connection_closed(std::size_t slot) {
    --area_->slots[slot].own_connections;
    --area_->connections_open;
}

// Only the slot's share falls. If a worker with 2 connections gives one away, the pool still
// counts 2, and that worker's death takes off 1.
void Scoreboard::own_connection_given(std::size_t slot) {
    --area_->slots[slot].own_connections;
}

unsigned Scoreboard::own_connections(std::size_t slot) const {
    return area_->slots[slot].own_connections;
}

void Scoreboard::hub_connection_closed() {
    --area_->connections_open;
}

void Scoreboard::hub_connection_taken() {
    ++area_->connections_open;
}

void Scoreboard::set_hub_idle(unsigned count) {
    area_->hub_idle = count;
}

unsigned Scoreboard::hub_idle() const {
    return area_->hub_idle;
}

unsigned Scoreboard::connections_held() const {
    // A negative count reads as 0; converted directly, -1 would become a huge unsigned number.
    return static_cast<unsigned>(std::max(area_->connections_open.load(), 0));
}

unsigned Scoreboard::connections_answering() const {
    unsigned busy = 0;
    // Slots are read one after another while workers go on, so the sum is close to, but not
    // exactly, one moment's.
    for (const Slot& slot : area_->slots)
        busy += slot.state.load(std::memory_order_relaxed) == static_cast<int>(WorkerState::Busy);
    return busy;
}

void Scoreboard::count_handed() {
    ++area_->handed;
}

std::string stages_text(std::span<const StageRecord> stages) {
    std::string text;
    for (const StageRecord& stage : stages) {
        if (!text.empty())
            text += ", ";
        text += stage_name(stage.stage);
        if (stage.count > 1)
            text += " x" + std::to_string(stage.count);
        text += " " + seconds_text(stage.seconds, 2);
    }
    return text;
}

void Scoreboard::request_started(std::size_t index, std::string_view path, std::string_view query) {
    Slot& slot = area_->slots[index];
    {
        const TextWrite writing(slot);
        slot.path.store(path);
        slot.query.store(query);
        slot.stage.store(RequestStage::Start, std::memory_order_relaxed);
        // Hides the records of the previous request without clearing them.
        slot.passed_count.store(0, std::memory_order_relaxed);
    }
    const std::int64_t now = monotonic_ns();
    slot.stage_since_ns = now;
    slot.requests.fetch_add(1);
    slot.busy_since_ns = now;
    // Set after the start time, so that a reader who sees this Busy does not find the zero left by
    // the previous request.
    slot.state = static_cast<int>(WorkerState::Busy);
}

// Replaces the whole list instead of adding to it, so the caller passes all stages so far each
// time. Of 40 records the first 32 are kept.
void Scoreboard::enter_stage(std::size_t index, RequestStage stage,
                             std::span<const StageRecord> passed) {
    Slot& slot = area_->slots[index];
    const std::size_t kept = std::min(passed.size(), kStageRecords);
    {
        const TextWrite writing(slot);
        slot.stage.store(stage, std::memory_order_relaxed);
        for (std::size_t i = 0; i < kept; ++i)
            slot.passed[i].store(passed[i]);
        slot.passed_count.store(static_cast<unsigned>(kept), std::memory_order_relaxed);
    }
    slot.stage_since_ns = monotonic_ns();
}

void Scoreboard::request_finished(std::size_t index, bool failed, bool slow) {
    Slot& slot = area_->slots[index];
    slot.busy_since_ns = 0;
    int busy = static_cast<int>(WorkerState::Busy);
    // Only Busy becomes Idle: another state set during the request, such as Stopping, stays.
    slot.state.compare_exchange_strong(busy, static_cast<int>(WorkerState::Idle));
    ++area_->served;
    if (failed)
        ++area_->failed;
    if (slow)
        ++area_->slow;
}

// A killed worker does not reach request_finished, so its request is counted as failed here and
// does not appear in served.
void Scoreboard::count_killed() {
    ++area_->killed;
    ++area_->failed;
}

void Scoreboard::count_restarted() {
    ++area_->restarted;
}

void Scoreboard::count_wait_refused() {
    ++area_->waits_refused;
}

SlotView Scoreboard::slot(std::size_t index) const {
    const Slot& slot = area_->slots[index];
    SlotView view;
    view.pid = slot.pid;
    view.state = static_cast<WorkerState>(slot.state.load());
    view.generation = slot.generation;
    view.requests = slot.requests;
    const std::int64_t since = slot.busy_since_ns;
    // request_finished clears the time before the state, so Busy can be seen with a zero time,
    // which would otherwise give the whole clock reading as the duration.
    if (view.state == WorkerState::Busy && since != 0)
        view.busy_seconds = static_cast<double>(monotonic_ns() - since) / 1e9;
    for (int attempt = 0; attempt < kTextReadTries; ++attempt) {
        const unsigned before = slot.sequence.load(std::memory_order_acquire);
        if (before % 2 == 0) {
            view.path = slot.path.load();
            view.query = slot.query.load();
            const RequestStage stage = slot.stage.load(std::memory_order_relaxed);
            StageRecord passed[kStageRecords];
            // The count is used before the copy is known to be whole, so it is held within the
            // local array.
            const std::size_t count = std::min<std::size_t>(
                slot.passed_count.load(std::memory_order_relaxed), kStageRecords);
            for (std::size_t i = 0; i < count; ++i)
                passed[i] = slot.passed[i].load();
            // Keeps the loads above before the second look at the count.
            std::atomic_thread_fence(std::memory_order_acquire);
            // An unchanged count means no write began during the copy: 8 before and 10 after is a
            // full write in between, so the copy is dropped.
            if (slot.sequence.load(std::memory_order_relaxed) == before) {
                view.stage = stage_name(stage);
                view.stages = stages_text(std::span<const StageRecord>(passed, count));
                // Cut before the current stage is added, so that stage is shown whole even after a
                // long list.
                if (view.stages.size() > kTextSize - 1)
                    view.stages.resize(kTextSize - 1);
                if (view.busy_seconds > 0) {
                    const std::int64_t since = slot.stage_since_ns;
                    view.stages +=
                        (view.stages.empty() ? "" : ", ") + view.stage + " " +
                        seconds_text(static_cast<double>(monotonic_ns() - since) / 1e9, 2);
                } else {
                    view.stages.clear();
                }
                return view;
            }
        }
        // Yields after every 64th try, at most 156 times in 10000.
        if (attempt % 64 == 63)
            ::sched_yield();  // the writer may need the processor this reader holds
    }
    // Never a torn copy: what cannot be read whole is not shown.
    view.path = view.query = view.stage = view.stages = "unknown";
    return view;
}

PoolCounters Scoreboard::counters() const {
    // The order must match PoolCounters' members. The values are loaded one by one, so they may be
    // slightly apart in time.
    return {area_->served, area_->failed,        area_->killed, area_->restarted,
            area_->slow,   area_->waits_refused, area_->handed};
}

// The limit is tested again whenever another worker changed the count first, so the count never
// passes it here. With limit 2, a count of 1 becomes 2 and the next caller gets false; limit 0
// refuses everyone.
bool Scoreboard::try_acquire_service(std::size_t slot, std::size_t service, unsigned limit) {
    std::atomic<unsigned>& in_use = area_->services[service];
    unsigned now = in_use.load();
    do {
        if (now >= limit)
            return false;
    } while (!in_use.compare_exchange_weak(now, now + 1));
    area_->slots[slot].services_held[service].fetch_add(1);
    return true;
}

void Scoreboard::release_service(std::size_t slot, std::size_t service) {
    area_->slots[slot].services_held[service].fetch_sub(1);
    area_->services[service].fetch_sub(1);
}

unsigned Scoreboard::services_in_use(std::size_t service) const {
    return area_->services[service];
}

// Call it once the worker is gone and before its slot is claimed again, or it would take places
// from a living worker. The exchange leaves zero, so a second call gives back nothing.
void Scoreboard::release_services_of(std::size_t slot) {
    for (std::size_t service = 0; service < kServices; ++service) {
        const unsigned held = area_->slots[slot].services_held[service].exchange(0);
        area_->services[service].fetch_sub(held);
    }
}

PoolMetrics& Scoreboard::metrics() {
    return area_->metrics;
}

const PoolMetrics& Scoreboard::metrics() const {
    return area_->metrics;
}

bool Scoreboard::service_slow(std::size_t service) const {
    // Relaxed is enough, as no other data is read on the strength of this mark.
    return area_->services_slow[service].load(std::memory_order_relaxed);
}

void Scoreboard::set_service_slow(std::size_t service, bool slow) {
    // Read first: the mark changes seldom, and a store on every call would make the workers
    // fight over its cache line.
    if (area_->services_slow[service].load(std::memory_order_relaxed) != slow)
        area_->services_slow[service].store(slow, std::memory_order_relaxed);
}

// Hands out the shared record itself, so a change made through the reference is seen by the whole
// pool.
SharedPauseRecord& Scoreboard::pause_record(std::size_t service) {
    return area_->pauses[service];
}

}  // namespace dossierxml
