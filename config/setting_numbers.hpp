// Typed values of the declared settings (setting_table.hpp): the text of a key, a whole number
// within its limits, and the database time limits built from them. A value that
// is there but cannot be read is named in a diagnostic line, so this unit sits above both the
// settings and the diagnostics.
#pragma once

#include <chrono>
#include <string>

#include "config/setting_table.hpp"

namespace dossierxml {

// How long the database may take: to connect (login included), and to run one statement, its
// execution and every fetch of its rows together.
struct DatabaseTimeLimits {
    std::chrono::seconds connect{10};
    std::chrono::seconds query{30};
};

// The text of `setting` in its settings file, as get_ini reads it; empty when absent. Never
// throws but bad_alloc.
std::string setting_text(Setting setting);

// The value of the Number setting `setting`: the number written when it reads within the
// setting's limits, its default when absent; a value that is there but does not read is named in
// a diagnostic line (when the diagnostics are on) before the default is used. Never throws but
// bad_alloc.
long setting_number(Setting setting);

// A whole-number key of the service's own file; `fallback` when absent, not a positive number,
// or out of range. A value that is there but cannot be read is named in a diagnostic line (when
// the diagnostics are on) before the fallback is used. For keys outside the table (the program's
// own keys are read with setting_number). Never throws but bad_alloc.
long own_setting_number(const std::string& grupo, const std::string& clave, long fallback);

// The user name and password of data source `dsn` ("DUA" or "ADUANA"), from the section of its
// name; both empty for another name or when not set. Never throws but bad_alloc.
struct DataSourceLogin {
    std::string user;
    std::string password;
};
DataSourceLogin data_source_login(const std::string& dsn);

// The database time limits of section "Database", in seconds, the same for both data sources.
DatabaseTimeLimits database_time_limits();

}  // namespace dossierxml
