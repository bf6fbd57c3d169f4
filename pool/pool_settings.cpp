#include "pool/pool_settings.hpp"

#include <algorithm>

#include "config/setting_numbers.hpp"
#include "config/settings.hpp"

namespace dossierxml {
namespace {

// A setting where 0 means "off": 0 when written so, otherwise own_setting_number.
long number_or_off(const char* key, long fallback) {
    return own_setting("FastCGI", key) == "0" ? 0 : own_setting_number("FastCGI", key, fallback);
}

}  // namespace

PoolSettings read_pool_settings() {
    PoolSettings settings;
    settings.workers = static_cast<unsigned>(std::min<long>(
        own_setting_number("FastCGI", "Workers", settings.workers), kMaxWorkers));
    settings.max_requests = number_or_off("MaxRequests", settings.max_requests);
    settings.request_timeout =
        std::chrono::seconds(number_or_off("RequestTimeout", settings.request_timeout.count()));
    settings.slow_log = std::chrono::seconds(number_or_off("SlowLog", settings.slow_log.count()));
    settings.graceful_stop = std::chrono::seconds(
        number_or_off("GracefulStop", settings.graceful_stop.count()));
    settings.status_path = own_setting("FastCGI", "StatusPath");
    settings.max_worker_memory_mib =
        number_or_off("MaxWorkerMemory", settings.max_worker_memory_mib);
    settings.max_waiting = static_cast<unsigned>(
        std::min<long>(own_setting_number("Services", "MaxWaiting", 0), kMaxWorkers));
    return settings;
}

unsigned max_waiting(const PoolSettings& settings) {
    if (settings.max_waiting > 0)
        return settings.max_waiting;
    return std::max(1u, settings.workers / 2);
}

}  // namespace dossierxml
