// One worker of the FastCGI pool as its serve loop sees it: it keeps the worker's slot of the
// scoreboard up to date (busy with which request, in which stage), answers the status path,
// logs a slow request with the time of each stage, and decides when the worker is to retire:
// after MaxRequests requests, or when its memory stays above MaxWorkerMemory.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config/request_stage.hpp"
#include "fastcgi/fastcgi_connection.hpp"
#include "fastcgi_host/serve_hooks.hpp"
#include "outbound/outbound_api.hpp"
#include "pool/pool_settings.hpp"
#include "pool/readiness.hpp"
#include "pool/scoreboard.hpp"

namespace dossierxml {

// The worker loop's hooks in a worker of the pool (a reload is the supervisor's: a worker keeps
// the settings of its generation to its end), the observer of its requests' stages, and the hooks
// of its outside calls, which it counts in the scoreboard across the pool.
class PoolWorker final : public ServeHooks, StageObserver, OutsideCallHooks {
  public:
    // The worker of slot `slot` of `board`, with the settings of its generation, in a pool of
    // `max_connections` connections at most; `kind_of` tells its requests' kinds for the status
    // page's figures. Becomes the process's stage observer (see
    // enter_stage) and its outside calls' hooks (see hook_outside_calls) until it goes. One per
    // process.
    // `readiness` holds the last readiness check, which the ready path answers.
    PoolWorker(Scoreboard& board, std::size_t slot, PoolSettings settings, unsigned max_connections,
               RequestKindOf kind_of, const ReadinessRecord& readiness);
    ~PoolWorker() override;
    PoolWorker(const PoolWorker&) = delete;
    PoolWorker& operator=(const PoolWorker&) = delete;

    // The status answer when `request` asks for the status path (PATH_INFO equal to StatusPath;
    // "format=prometheus" in its query gives the Prometheus form), the readiness answer for the
    // ready path (ReadyPath, see readiness.hpp); nothing otherwise.
    std::optional<Answer> own_answer(const FastCgiRequest& request) const override;

    // A request begins; its stages are timed from now.
    void request_started(const FastCgiRequest& request) override;
    // Its answer is ready (`failed` for a 5xx status or none); writing it begins.
    void request_answered(bool failed) override;
    // The answer was written, or the connection ended while a request was in progress (then
    // it counts as failed). Logs it when slow, and checks the limits. Nothing when no request
    // is in progress. Never throws.
    void request_ended() noexcept override;

    // The worker's turn, kept in the scoreboard so that the supervisor and the worker never both
    // give it a request.
    bool take_own_turn() override { return board_.take_turn(slot_, Turn::Own); }
    bool free_turn() override;
    void close_turns() override { board_.close_turns(slot_); }

    // The pool's connections, counted in the scoreboard: those this worker has alone in its slot.
    bool may_accept() const override;
    bool connection_opened() override;
    void connection_closed() override { board_.own_connection_closed(slot_); }
    void connection_given() override { board_.own_connection_given(slot_); }

    // True once the worker is to take no more requests.
    bool retiring() const override { return retiring_; }
    // The slot shows the worker idle (between requests), or stopping.
    void waiting_for_request() override;
    void stopping() override;

  private:
    using Clock = std::chrono::steady_clock;

    void stage_entered(RequestStage stage) noexcept override;
    // The process's limit on the workers waiting for one slow outside service ([Services]
    // MaxWaiting), and the services' slow marks, kept in the scoreboard so that they count
    // across the pool.
    bool try_begin_wait(OutsideService service) noexcept override;
    void end_wait(OutsideService service) noexcept override;
    bool is_slow(OutsideService service) noexcept override;
    void mark_slow(OutsideService service, bool slow) noexcept override;
    void call_ended(OutsideService service, OutsideCallOutcome outcome,
                    double seconds) noexcept override;
    // The pauses of calls to a service, in the scoreboard too: one pause for the whole pool.
    SharedPauseRecord* pause_record(OutsideService service) noexcept override;
    void enter(RequestStage stage);
    void check_limits();
    // The seconds the request in progress spent connecting and in its statements.
    double database_seconds() const;

    Scoreboard& board_;
    std::size_t slot_;
    PoolSettings settings_;
    unsigned max_connections_;
    RequestKindOf kind_of_;
    const ReadinessRecord& readiness_;
    long requests_ = 0;
    bool retiring_ = false;
    bool in_request_ = false;
    bool failed_ = true;
    std::string path_, query_;
    RequestKind kind_ = RequestKind::Document;
    Clock::time_point started_, stage_started_;
    std::vector<StageRecord> stages_;
};

// The resident memory of this process in bytes (0 when it cannot be read).
std::size_t resident_bytes();
// The highest resident memory this process has had, in bytes (0 when it cannot be read): never
// below resident_bytes(), and much cheaper to read.
std::size_t peak_resident_bytes();

}  // namespace dossierxml
