// The pool's readiness for a load balancer ([FastCGI] ReadyPath): one small process of the pool,
// its readiness checker, asks both data sources a trivial statement once a second on connections
// of its own and writes the outcome into shared memory; the ready path is answered from the last
// outcome there, by a worker as it answers its status path or by the supervisor itself as soon
// as it reads the request, so that the answer never waits for a free worker (a busy pool is not
// an unready one) and never costs a database statement.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "fastcgi/fastcgi_connection.hpp"

namespace dossierxml {

// One check of the data sources: nothing when both answered within its bound, else why not (one
// line, e.g. "data source DUA: cannot connect: ..."). Must not throw.
using ReadinessCheck = std::function<std::optional<std::string>()>;

// How often the checker checks, and how old its last outcome may be before the ready path no
// longer trusts it (a checker that hangs or is gone).
inline constexpr auto kReadinessPeriod = std::chrono::seconds(1);
inline constexpr auto kReadinessStale = std::chrono::seconds(5);

// The last outcome of the checks, in shared memory mapped before the first fork: the checker
// writes it, any process of the pool reads it. Lock-free: a reader never sees half of a reason.
class ReadinessRecord {
  public:
    // Maps a new record that no check has written yet. Throws std::system_error when the system
    // gives no memory.
    ReadinessRecord();
    ~ReadinessRecord();
    ReadinessRecord(const ReadinessRecord&) = delete;
    ReadinessRecord& operator=(const ReadinessRecord&) = delete;

    // The checker: the outcome of a check that ended now (nothing: ready). Never throws.
    void publish(const std::optional<std::string>& problem) noexcept;

    struct View {
        bool checked = false;  // some check has ended
        bool ready = false;
        std::string reason;  // why not ready (cut at 255 bytes)
        double age_seconds = 0;
    };
    // The last outcome as it stands now. Throws std::bad_alloc only.
    View read() const;

  private:
    struct Area;
    Area* area_;
};

// The answer of the ready path from `record`: "Status: 200 OK" with the body "ready\n" while the
// last check, at most kReadinessStale old, found both data sources answering; "Status: 503
// Service Unavailable" with "unready: REASON\n" otherwise (no check yet, the last one too old,
// or what it found). Throws std::bad_alloc only.
Answer readiness_answer(const ReadinessRecord& record);

// The checker's life in its own process: a check with `check` each kReadinessPeriod (a longer
// check is followed at once by the next), each outcome published in `record`, until a signal
// ends the process. Never returns.
[[noreturn]] void run_readiness_checks(ReadinessRecord& record, const ReadinessCheck& check);

}  // namespace dossierxml
