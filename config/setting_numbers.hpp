// Settings that are numbers: whole-number keys of the service's own settings file, read with a
// default, and the database time limits built from them. A value that is there but cannot be read
// is named in a diagnostic line, so this unit sits above both the settings and the diagnostics.
#pragma once

#include <chrono>
#include <string>

namespace dossierxml {

// How long the database may take: to connect (login included), and to run one statement, its
// execution and every fetch of its rows together.
struct DatabaseTimeLimits {
    std::chrono::seconds connect{10};
    std::chrono::seconds query{30};
};

// A whole-number setting of the service's own file; `fallback` when absent, not a positive
// number, or out of range. A value that is there but cannot be read is named in a diagnostic
// line (when the diagnostics are on) before the fallback is used. Never throws but bad_alloc.
long own_setting_number(const std::string& grupo, const std::string& clave, long fallback);

// The database time limits of section "Database", in seconds, the same for both data sources:
// "ConnectTimeout" (default 10) and "QueryTimeout" (default 30). A value that is not a positive
// whole number keeps the default.
DatabaseTimeLimits database_time_limits();

}  // namespace dossierxml
