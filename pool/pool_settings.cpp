#include "pool/pool_settings.hpp"

#include <algorithm>

#include "config/setting_numbers.hpp"

namespace dossierxml {
namespace {

std::chrono::seconds seconds_of(Setting setting) {
    return std::chrono::seconds(setting_number(setting));
}

}  // namespace

PoolSettings read_pool_settings() {
    PoolSettings settings;
    settings.workers = static_cast<unsigned>(setting_number(Setting::Workers));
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
    return std::max(1u, settings.workers / 2);
}

}  // namespace dossierxml
