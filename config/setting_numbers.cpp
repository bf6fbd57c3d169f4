#include "config/setting_numbers.hpp"

#include "config/diagnostics.hpp"
#include "config/settings.hpp"

namespace dossierxml {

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

DatabaseTimeLimits database_time_limits() {
    DatabaseTimeLimits limits;
    limits.connect = std::chrono::seconds(
        own_setting_number("Database", "ConnectTimeout", limits.connect.count()));
    limits.query =
        std::chrono::seconds(own_setting_number("Database", "QueryTimeout", limits.query.count()));
    return limits;
}

}  // namespace dossierxml
