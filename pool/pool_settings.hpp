// The settings of the FastCGI pool, section [FastCGI] of the service's settings file, read when
// the pool starts and at each reload.
#pragma once

#include <chrono>
#include <string>

namespace dossierxml {

struct PoolSettings {
    unsigned workers = 8;                     // Workers: 1 is a single process, no supervisor
    long max_requests = 10000;                // MaxRequests: a worker's requests; 0 = no end
    std::chrono::seconds request_timeout{120};  // RequestTimeout: 0 = no limit
    std::chrono::seconds slow_log{5};         // SlowLog: 0 = off
    std::chrono::seconds graceful_stop{30};   // GracefulStop
    std::string status_path;                  // StatusPath: empty = off
    long max_worker_memory_mib = 64;          // MaxWorkerMemory: 0 = no limit
    // [Services] MaxWaiting: workers that may wait on one outside service at once; 0 = the
    // default, half the workers (at least 1), taken from the count in force (see max_waiting).
    unsigned max_waiting = 0;
};

// The workers of a pool of `settings.workers` that may wait on one outside service at once.
unsigned max_waiting(const PoolSettings& settings);

// The most workers one generation may have: two generations fit in the scoreboard at a reload.
constexpr unsigned kMaxWorkers = 128;

// [FastCGI] of the service's settings file. A value that is not a whole number (zero allowed
// where it means "off") keeps its default; Workers is capped at kMaxWorkers. Never throws but
// bad_alloc.
PoolSettings read_pool_settings();

}  // namespace dossierxml
