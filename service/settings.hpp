// Settings: INI files read with the profile rules (section and key matched without regard to
// case, value after the first "=", blanks trimmed, one pair of enclosing quotes removed, at most
// 2047 characters), from one settings directory (WINDIR when set, otherwise /etc/dossierxml).
// Settings are read when used and never written.
#pragma once

#include <string>

namespace dossierxml {

struct DatabaseTimeLimits;

// The settings directory: $WINDIR when set and not empty, otherwise "/etc/dossierxml".
std::string settings_dir();

// The file a settings file name refers to: empty → the executable's own name with ".ini" in the
// settings directory; a bare name → that name in the settings directory; a full path → unchanged.
std::string settings_path(const std::string& ini_file);

// Value of key `clave` in section `grupo` of the settings file `ini_file`. Empty text when the
// file, the section or the key is missing. Never throws.
std::string get_ini(const std::string& ini_file, const std::string& grupo,
                    const std::string& clave);

// The service's own settings file, "dossierxml.ini" (the empty name of get_ini).
inline std::string own_setting(const std::string& grupo, const std::string& clave) {
    return get_ini("", grupo, clave);
}

// A whole-number setting of the service's own file; `fallback` when absent, not a positive
// number, or out of range.
long own_setting_number(const std::string& grupo, const std::string& clave, long fallback);

// The database time limits of section "Database", in seconds, the same for both data sources:
// "ConnectTimeout" (default 10) and "QueryTimeout" (default 30). A value that is not a positive
// whole number keeps the default.
DatabaseTimeLimits database_time_limits();

}  // namespace dossierxml
