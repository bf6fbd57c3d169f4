#include "pool/pool_worker.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "config/diagnostics.hpp"
#include "pool/pool_status.hpp"
#include "util/duration_text.hpp"
#include "util/header_block.hpp"
#include "util/invariant.hpp"

namespace dossierxml {
namespace {

// How far past MaxConnections the workers go on accepting while the hub closes idle connections
// for room (each counts until its web server closed its end): within the margin of descriptors
// beside the connections that the open files limit leaves.
constexpr unsigned kPastLimitWhileClosing = 16;

// The times of a request's stages, as the slow log writes them.
std::string stage_seconds(double seconds) {
    return seconds_text(seconds, 2);
}

// Compares whole parameters, without decoding: "a=1&format=prometheus" matches in its second part
// (at = 4, end = 21), while "format=prometheus2" does not.
bool asks_prometheus(std::string_view query) {
    const std::string_view wanted = "format=prometheus";
    for (std::size_t at = 0; at <= query.size();) {
        // For the last parameter find gives npos, which min turns into the query's size; at then
        // becomes size + 1 and the loop ends.
        const std::size_t end = std::min(query.find('&', at), query.size());
        if (query.substr(at, end - at) == wanted)
            return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

// The second number of statm is the resident size in pages: 5000 pages of 4096 bytes give
// 20480000. A failed read gives 0, which check_limits takes as being within the limit.
std::size_t resident_bytes() {
    // The file stays open and is read again from its start, one system call instead of an open,
    // a read and a close. The first call comes from the worker itself, so the file is the
    // worker's.
    static const int statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    char text[128];
    // One byte is held back for the terminator that sscanf needs.
    const ssize_t got = statm < 0 ? -1 : ::pread(statm, text, sizeof text - 1, 0);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    unsigned long long pages_total = 0, pages_resident = 0;
    if (std::sscanf(text, "%llu %llu", &pages_total, &pages_resident) != 2)
        return 0;
    return static_cast<std::size_t>(pages_resident) * page;
}

std::size_t peak_resident_bytes() {
    // The calling thread's figures, the cheapest to gather; the peak is the process's all the
    // same (the kernel takes it from the memory the threads share).
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0)
        return 0;
    return static_cast<std::size_t>(usage.ru_maxrss) << 10;  // KiB
}

PoolWorker::PoolWorker(Scoreboard& board, std::size_t slot, PoolSettings settings,
                       unsigned max_connections, RequestKindOf kind_of,
                       const ReadinessRecord& readiness)
    : board_(board),
      slot_(slot),
      settings_(std::move(settings)),
      max_connections_(max_connections),
      kind_of_(kind_of),
      readiness_(readiness) {
    DOSSIERXML_INVARIANT(kind_of_ != nullptr);
    set_stage_observer(this);
    hook_outside_calls(this);
}

PoolWorker::~PoolWorker() {
    hook_outside_calls(nullptr);
    set_stage_observer(nullptr);
}

bool PoolWorker::try_begin_wait(OutsideService service) noexcept {
    const auto index = static_cast<std::size_t>(service);
    if (board_.try_acquire_service(slot_, index, max_waiting(settings_)))
        return true;
    board_.count_wait_refused();
    return false;
}

void PoolWorker::end_wait(OutsideService service) noexcept {
    board_.release_service(slot_, static_cast<std::size_t>(service));
}

bool PoolWorker::is_slow(OutsideService service) noexcept {
    return board_.service_slow(static_cast<std::size_t>(service));
}

void PoolWorker::mark_slow(OutsideService service, bool slow) noexcept {
    board_.set_service_slow(static_cast<std::size_t>(service), slow);
}

void PoolWorker::call_ended(OutsideService service, OutsideCallOutcome outcome,
                            double seconds) noexcept {
    const auto index = static_cast<std::size_t>(service);
    if (index < kCalledServices)
        board_.metrics().calls[index][static_cast<std::size_t>(outcome)].observe(seconds);
}

SharedPauseRecord* PoolWorker::pause_record(OutsideService service) noexcept {
    const auto index = static_cast<std::size_t>(service);
    return index < Scoreboard::kServices ? &board_.pause_record(index) : nullptr;
}

void PoolWorker::stage_entered(RequestStage stage) noexcept {
    if (!in_request_)
        return;
    try {
        enter(stage);
    } catch (...) {
        // Only the stage list can fail (no memory): the stage goes untimed.
    }
}

void PoolWorker::enter(RequestStage stage) {
    const Clock::time_point now = Clock::now();
    if (!stages_.empty())
        stages_.back().seconds += std::chrono::duration<double>(now - stage_started_).count();
    stage_started_ = now;
    // Consecutive statements are one entry: a listing may run thousands, and the scoreboard
    // learns of the first alone.
    if (!stages_.empty() && stages_.back().stage == stage) {
        ++stages_.back().count;
        return;
    }
    // The stages passed go on the scoreboard too, so that a request killed by RequestTimeout is
    // logged with all of them, as a slow one is.
    board_.enter_stage(slot_, stage, stages_);
    stages_.push_back({stage, 1, 0});
}

std::optional<Answer> PoolWorker::own_answer(const FastCgiRequest& request) const {
    if (!settings_.ready_path.empty() && request.param("PATH_INFO") == settings_.ready_path)
        return readiness_answer(readiness_);
    if (settings_.status_path.empty() || request.param("PATH_INFO") != settings_.status_path)
        return std::nullopt;
    const Clock::time_point started = Clock::now();
    const bool prometheus = asks_prometheus(request.param("QUERY_STRING"));
    const std::string body = prometheus ? status_prometheus(board_) : status_text(board_);
    board_.metrics().requests[static_cast<std::size_t>(RequestKind::Status)][0].observe(
        std::chrono::duration<double>(Clock::now() - started).count());
    Answer answer;
    answer.status = 200;
    answer.head = header_block({200, "OK", prometheus ? "text/plain; version=0.0.4" : "text/plain",
                                body.size()}) +
                  body;
    return answer;
}

void PoolWorker::request_started(const FastCgiRequest& request) {
    path_.assign(request.param("PATH_INFO"));
    query_.assign(request.param("QUERY_STRING"));
    kind_ = kind_of_(path_);
    board_.request_started(slot_, path_, query_);
    stages_.clear();
    started_ = stage_started_ = Clock::now();
    stages_.push_back({RequestStage::Start, 1, 0});
    failed_ = true;
    in_request_ = true;
}

void PoolWorker::request_answered(bool failed) {
    failed_ = failed;
    if (in_request_)
        enter(RequestStage::Writing);
}

void PoolWorker::request_ended() noexcept {
    if (!in_request_)
        return;
    in_request_ = false;
    try {
        const Clock::time_point now = Clock::now();
        stages_.back().seconds += std::chrono::duration<double>(now - stage_started_).count();
        const double total = std::chrono::duration<double>(now - started_).count();
        const bool slow = settings_.slow_log.count() > 0 &&
                          total > static_cast<double>(settings_.slow_log.count());
        // An event of the pool, whether the diagnostics are on or not: each is worth knowing.
        if (slow)
            log_event("slow request: " + stage_seconds(total) + " (" + stages_text(stages_) + ")",
                      path_.empty() ? std::string_view("/") : std::string_view(path_), query_);
        board_.request_finished(slot_, failed_, slow);
        PoolMetrics& metrics = board_.metrics();
        const auto kind = static_cast<std::size_t>(kind_);
        metrics.requests[kind][failed_ ? 1 : 0].observe(total);
        metrics.database[kind].observe(database_seconds());
        ++requests_;
        check_limits();
    } catch (...) {
        // Only the log line or the memory figure can fail here (no memory): the worker retires.
        retiring_ = true;
    }
}

double PoolWorker::database_seconds() const {
    double seconds = 0;
    for (const StageRecord& stage : stages_) {
        if (is_database_stage(stage.stage))
            seconds += stage.seconds;
    }
    return seconds;
}

void PoolWorker::check_limits() {
    if (settings_.max_requests > 0 && requests_ >= settings_.max_requests)
        retiring_ = true;
    if (settings_.max_worker_memory_mib <= 0)
        return;
    const std::size_t limit = static_cast<std::size_t>(settings_.max_worker_memory_mib) << 20;
    // The resident size is above the limit only if its peak ever was: the peak comes with one
    // cheap system call, the size itself with a text the kernel writes and this process parses.
    // Once the peak passed the limit, the size is read after every request, as the rule says.
    if (peak_resident_bytes() <= limit || resident_bytes() <= limit)
        return;
    // Freed memory that the allocator keeps goes back to the system first.
    ::malloc_trim(0);
    const std::size_t resident = resident_bytes();
    if (resident <= limit)
        return;
    retiring_ = true;
    log_event("worker memory " + std::to_string(resident >> 20) + " MiB is above MaxWorkerMemory " +
              std::to_string(settings_.max_worker_memory_mib) + " MiB: the worker is replaced");
}

bool PoolWorker::may_accept() const {
    // At the limit the hub closes the connection idle the longest for each new one; with none
    // idle the rest wait in the listening socket's queue until one closes. The count includes
    // the connections being closed, which leave once their web server closes its end too: past
    // the limit by a few at most while those closes are under way.
    const unsigned held = board_.connections_held();
    return held < max_connections_ ||
           (held < max_connections_ + kPastLimitWhileClosing && board_.hub_idle() > 0);
}

bool PoolWorker::connection_opened() {
    board_.own_connection_opened(slot_);
    return board_.connections_held() > max_connections_;
}

bool PoolWorker::free_turn() {
    board_.free_turn(slot_);
    return board_.requests_waiting() > 0;
}

// The supervisor applies RequestTimeout only to a slot that reads Busy, so time spent idle is not
// held against the worker.
void PoolWorker::waiting_for_request() {
    board_.set_state(slot_, WorkerState::Idle);
}

void PoolWorker::stopping() {
    board_.set_state(slot_, WorkerState::Stopping);
}

}  // namespace dossierxml
