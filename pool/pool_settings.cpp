#include "pool/pool_settings.hpp"

#include <algorithm>

#include "config/setting_numbers.hpp"
#include "config/settings.hpp"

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
    settings.max_worker_memory_mib = setting_number(Setting::MaxWorkerMemory);
    settings.max_waiting = static_cast<unsigned>(setting_number(Setting::MaxWaiting));
    return settings;
}

unsigned max_waiting(const PoolSettings& settings) {
    if (settings.max_waiting > 0)
        return settings.max_waiting;
    return std::max(1u, settings.workers / 2);
}

std::vector<std::string> settings_problems() {
    std::vector<std::string> problems;
    for (const SettingDeclaration& setting : setting_table()) {
        const std::string value = setting_text(setting.id);
        if (value.empty())
            continue;
        if (const auto problem = value_problem(setting, value))
            problems.push_back(setting_name(setting.id) + ": " + *problem);
    }
    return problems;
}

std::optional<std::string> settings_file_problem() {
    const std::string path = settings_path("");
    if (const auto reason = unreadable_file_reason(path))
        return "the settings file " + path + " cannot be read (" + *reason + ")";
    return std::nullopt;
}

std::vector<std::string> start_problems() {
    if (auto problem = settings_file_problem())
        return {std::move(*problem)};
    return settings_problems();
}

std::vector<std::string> freeze_settings_if_they_read() {
    if (auto problem = settings_file_problem())
        return {std::move(*problem)};
    FrozenSettingsCopy in_force = frozen_settings_copy();
    freeze_settings();
    std::vector<std::string> problems = settings_problems();
    if (!problems.empty())
        restore_frozen_settings(std::move(in_force));
    return problems;
}

}  // namespace dossierxml
