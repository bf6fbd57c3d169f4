// The settings of the FastCGI pool, read when it starts and at each reload, and the bound on its
// workers.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "config/setting_table.hpp"

namespace dossierxml {

struct PoolSettings {
    unsigned workers = 8;                       // Workers, or --workers N when given
    bool workers_from_command_line = false;     // whether --workers N gave them
    long max_requests = 10000;                  // MaxRequests: a worker's requests; 0 = no end
    std::chrono::seconds request_timeout{120};  // RequestTimeout: 0 = no limit
    std::chrono::seconds slow_log{5};           // SlowLog: 0 = off
    std::chrono::seconds graceful_stop{30};     // GracefulStop
    std::string status_path;                    // StatusPath: empty = off
    std::string ready_path;                     // ReadyPath: empty = off
    long max_worker_memory_mib = 64;            // MaxWorkerMemory: 0 = no limit
    // [Services] MaxWaiting: workers that may wait on one outside service at once; 0 = the
    // default, half the workers (at least 1), taken from the count in force (see max_waiting).
    unsigned max_waiting = 0;
};

// The workers of a pool of `settings.workers` that may wait on one outside service at once.
unsigned max_waiting(const PoolSettings& settings);

// The most workers one generation may have: two generations fit in the scoreboard at a reload.
// The table's limits of Workers and MaxWaiting are this number.
constexpr unsigned kMaxWorkers = 128;

// The pool's settings from the service's settings file, each through the table of settings: a
// value that does not read keeps its default (the start and the reload refuse such a file
// first, see config/setting_problems.hpp). `workers_option`, the command line's --workers N,
// takes the place of Workers at the start and at every reload. Never throws but bad_alloc.
PoolSettings read_pool_settings(std::optional<unsigned> workers_option);

// How the event lines name the workers in force: "8 workers", or with --workers N "4 workers
// (--workers 4, in place of [FastCGI] Workers=6)" (without "=6" when the file does not set it).
// Never throws but bad_alloc.
std::string workers_text(const PoolSettings& settings);

}  // namespace dossierxml
