#include "pool/pool_settings.hpp"

#include <grp.h>
#include <pwd.h>

#include <algorithm>

#include "config/setting_numbers.hpp"
#include "config/settings.hpp"
#include "fastcgi_host/fastcgi_access.hpp"

namespace dossierxml {
namespace {

std::chrono::seconds seconds_of(Setting setting) {
    return std::chrono::seconds(setting_number(setting));
}

static_assert(kMaxWorkers == 128, "the table's limits of Workers and MaxWaiting say 128");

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

std::optional<std::string> setting_value_problem(const SettingDeclaration& setting,
                                                 const std::string& value) {
    const std::string quoted = "\"" + value + "\"";
    switch (setting.kind) {
        case SettingKind::AddressList:
            try {
                AllowedClients::parse(value);
            } catch (const AccessError& e) {
                // Its text names the setting, which the caller names already.
                const std::string what = e.what();
                const std::string name = setting_name(setting.id) + ": ";
                return what.rfind(name, 0) == 0 ? what.substr(name.size()) : what;
            }
            return std::nullopt;
        case SettingKind::Account:
            if (::getpwnam(value.c_str()) == nullptr)
                return "no account named " + quoted;
            return std::nullopt;
        case SettingKind::Group:
            if (::getgrnam(value.c_str()) == nullptr)
                return "no group named " + quoted;
            return std::nullopt;
        default:
            return value_problem(setting, value);
    }
}

std::vector<std::string> settings_problems() {
    std::vector<std::string> problems;
    for (const SettingDeclaration& setting : setting_table()) {
        if (setting.file != nullptr)
            continue;
        const std::string value = setting_text(setting.id);
        if (value.empty())
            continue;
        if (const auto problem = setting_value_problem(setting, value))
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
