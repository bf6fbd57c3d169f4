/*
 * Fills a PoolSettings from the table of settings, field by field, and derives two things from a
 * filled one: the bound on workers waiting on one outside service, and the wording of the worker
 * count for event lines. The command line's worker count enters in one place, and a flag beside it
 * lets the wording tell where the number came from.
 */
#include "pool/pool_settings.hpp"

#include <algorithm>

#include "config/setting_numbers.hpp"

namespace dossierxml {
namespace {

std::chrono::seconds seconds_of(Setting setting) {
    return std::chrono::seconds(setting_number(setting));
}

}  // namespace

PoolSettings read_pool_settings(std::optional<unsigned> workers_option) {
    PoolSettings settings;
    settings.workers =
        workers_option.value_or(static_cast<unsigned>(setting_number(Setting::Workers)));
    settings.workers_from_command_line = workers_option.has_value();
    settings.max_requests = setting_number(Setting::MaxRequests);
    settings.request_timeout = seconds_of(Setting::RequestTimeout);
    settings.slow_log = seconds_of(Setting::SlowLog);
    settings.graceful_stop = seconds_of(Setting::GracefulStop);
    settings.status_path = setting_text(Setting::StatusPath);
    settings.ready_path = setting_text(Setting::ReadyPath);
    settings.max_worker_memory_mib = setting_number(Setting::MaxWorkerMemory);
    settings.max_waiting = static_cast<unsigned>(setting_number(Setting::MaxWaiting));
    return settings;
}

unsigned max_waiting(const PoolSettings& settings) {
    if (settings.max_waiting > 0)
        return settings.max_waiting;
    // Integer division: 9 workers give 4; a single worker gives 0, which is raised to 1.
    return std::max(1u, settings.workers / 2);
}

std::string workers_text(const PoolSettings& settings) {
    std::string text = std::to_string(settings.workers) + " workers";
    if (!settings.workers_from_command_line)
        return text;
    // Asked of the table again, since settings.workers already holds the command line's number.
    const std::string in_file = setting_text(Setting::Workers);
    return text + " (--workers " + std::to_string(settings.workers) + ", in place of " +
           setting_name(Setting::Workers) + (in_file.empty() ? "" : "=" + in_file) + ")";
}

}  // namespace dossierxml
