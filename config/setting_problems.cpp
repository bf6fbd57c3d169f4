/*
 * Judges the settings file as a whole, for a start or a reload. An unreadable file is reported
 * alone, since its values cannot be judged; otherwise the table's rows are walked and the reasons
 * collected in the table's order.
 */
#include "config/setting_problems.hpp"

#include <utility>

#include "config/setting_numbers.hpp"
#include "config/setting_table.hpp"
#include "config/settings.hpp"

namespace dossierxml {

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
    // The copy must be taken before freezing: settings_problems judges the settings in force, so
    // the new ones have to be frozen first and are put back if a reason turns up.
    FrozenSettingsCopy in_force = frozen_settings_copy();
    freeze_settings();
    std::vector<std::string> problems = settings_problems();
    if (!problems.empty())
        restore_frozen_settings(std::move(in_force));
    return problems;
}

}  // namespace dossierxml
