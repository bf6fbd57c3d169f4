// The settings of the persistent mode, read when it starts and at each reload, and the check that
// every declared setting of the service's file reads before a start or a reload goes ahead.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/setting_table.hpp"

namespace dossierxml {

struct PoolSettings {
    unsigned workers = 8;                       // Workers
    long max_requests = 10000;                  // MaxRequests: a worker's requests; 0 = no end
    std::chrono::seconds request_timeout{120};  // RequestTimeout: 0 = no limit
    std::chrono::seconds slow_log{5};           // SlowLog: 0 = off
    std::chrono::seconds graceful_stop{30};     // GracefulStop
    std::string status_path;                    // StatusPath: empty = off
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
// first, see settings_problems). Never throws but bad_alloc.
PoolSettings read_pool_settings();

// One line for each declared key of the service's settings file whose value does not read:
// "[FastCGI] Workers: "abc" is not a whole number above 0" (each reason quotes the value, or the
// part of it, that does not read). Empty when all read (or the
// file is missing). Never throws but bad_alloc.
std::vector<std::string> settings_problems();

// Why the service's settings file exists but cannot be read ("the settings file PATH cannot be
// read (Permission denied)"); nullopt when it can be read or does not exist. Never throws but
// bad_alloc.
std::optional<std::string> settings_file_problem();

// Why a persistent process may not start with the settings file as it is: settings_file_problem
// alone when it has one, else settings_problems. Empty when the start may go ahead. Never throws
// but bad_alloc.
std::vector<std::string> start_problems();

// A reload's reading of the settings: freezes them afresh (freeze_settings) when the file can be
// read and settings_problems finds nothing in it; otherwise the settings in force stay as they
// were and the result holds one line per reason. Empty when the new settings are in force. Never
// throws but bad_alloc.
std::vector<std::string> freeze_settings_if_they_read();

}  // namespace dossierxml
