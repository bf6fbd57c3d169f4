/*
 * Turns the texts of the settings file into numbers, logins and time limits. A number's text goes
 * through the limits of its row in the table; text that does not pass is logged and replaced by
 * the default, so callers get a usable number in every case. database_time_limits is built on that
 * path, while own_setting_number serves keys without a row and takes its fallback from the caller.
 */
#include "config/setting_numbers.hpp"

#include "config/diagnostics.hpp"
#include "config/settings.hpp"

#include <utility>

namespace dossierxml {
namespace {

void log_unreadable(const std::string& name, const std::string& problem,
                    const std::string& fallback) {
    log_failure("the setting " + name + " = " + problem + "; the default " + fallback + " applies");
}

}  // namespace

std::string setting_text(Setting setting) {
    const SettingDeclaration& found = declaration(setting);
    return get_ini("", found.section, found.key);
}

long setting_number(Setting setting) {
    const SettingDeclaration& found = declaration(setting);
    const std::string text = setting_text(setting);
    // An empty value counts as absent: the default applies without a diagnostic line.
    if (text.empty())
        return found.default_number;
    if (const auto number = number_within_limits(found, text))
        return *number;
    // Workers=200 is logged as "the setting [FastCGI] Workers = 200 is out of its limits 1 to 128;
    // the default 8 applies".
    log_unreadable(setting_name(setting), value_problem(found, text).value_or(text),
                   found.default_text);
    return found.default_number;
}

long own_setting_number(const std::string& grupo, const std::string& clave, long fallback) {
    const std::string text = own_setting(grupo, clave);
    if (text.empty())
        return fallback;
    if (const auto value = positive_whole_number(text))
        return *value;
    log_failure("the setting [" + grupo + "] " + clave + " = \"" + text +
                "\" is not a whole number above 0; the default " + std::to_string(fallback) +
                " applies");
    return fallback;
}

DataSourceLogin data_source_login(const std::string& dsn) {
    for (const auto& [user, password] : {std::pair{Setting::DuaUser, Setting::DuaPassword},
                                         std::pair{Setting::AduanaUser, Setting::AduanaPassword}}) {
        // The section name must match exactly, letter case included.
        if (dsn == declaration(user).section)
            return {setting_text(user), setting_text(password)};
    }
    return {};
}

DatabaseTimeLimits database_time_limits() {
    DatabaseTimeLimits limits;
    limits.connect = std::chrono::seconds(setting_number(Setting::DatabaseConnectTimeout));
    limits.query = std::chrono::seconds(setting_number(Setting::DatabaseQueryTimeout));
    return limits;
}

}  // namespace dossierxml
