// Settings: INI files read with the profile rules (section and key matched without regard to
// case, value after the first "=", blanks trimmed, one pair of enclosing quotes removed, at most
// 2047 characters), from one settings directory (WINDIR when set, otherwise /etc/dossierxml).
// Settings are read when used and never written; a process that serves many requests may freeze
// them (freeze_settings), after which each file is read once and its values kept.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dossierxml {

// One key of a settings file as written there.
struct SettingEntry {
    std::string section;
    std::string key;
    std::string value;  // read with the rules of get_ini
};

// The settings directory: $WINDIR when set and not empty, otherwise "/etc/dossierxml".
std::string settings_dir();

// The file a settings file name refers to: empty → the executable's own name with ".ini" in the
// settings directory; a bare name → that name in the settings directory; a full path → unchanged.
std::string settings_path(const std::string& ini_file);

// Value of key `clave` in section `grupo` of the settings file `ini_file`. Empty text when the
// file, the section or the key is missing. Never throws.
std::string get_ini(const std::string& ini_file, const std::string& grupo,
                    const std::string& clave);

// From now on get_ini answers each file from what it held when first read after this call, and
// reads at once the service's own file and the *.ini files of the settings directory (others, if
// any, at their first use): edits to the files change nothing in this process. A
// worker of the FastCGI pool calls it when it starts, so that all its requests see the settings of
// its generation. Calling it again starts over (every file is read afresh). Never throws but
// bad_alloc.
void freeze_settings();

// Back to reading every file at each get_ini, as before freeze_settings. Never throws.
void thaw_settings() noexcept;

// What freeze_settings kept: taken before a new freeze, so that settings found wrong after it can
// be put back and the process goes on with those it had.
struct FrozenSettingsCopy {
    bool frozen = false;
    std::map<std::string, std::vector<SettingEntry>> files;
    std::optional<std::string> own_file_problem;
};

// The settings as frozen now (not frozen: an empty copy). Never throws but bad_alloc.
FrozenSettingsCopy frozen_settings_copy();

// Puts back what frozen_settings_copy took. Never throws.
void restore_frozen_settings(FrozenSettingsCopy copy) noexcept;

// A number that changes at each freeze_settings, thaw_settings and restore_frozen_settings: what
// was read from the settings before a change may be kept while it stays the same. Never throws.
unsigned long settings_generation() noexcept;

// The service's own settings file, "dossierxml.ini" (the empty name of get_ini).
inline std::string own_setting(const std::string& grupo, const std::string& clave) {
    return get_ini("", grupo, clave);
}

// The value of a whole-number setting: one to nine ASCII digits making a number above 0;
// nullopt for anything else (empty, a sign, blanks inside, letters, zero).
std::optional<long> positive_whole_number(std::string_view text);

// An on/off setting: "1", "true", "yes", "on" are on and "0", "false", "no", "off" are off, in
// any letter case; nullopt for anything else.
std::optional<bool> on_off_switch(std::string_view text);

// Why the settings file at `path` exists but cannot be read (the system's reason, e.g.
// "Permission denied"); nullopt when it can be read or does not exist.
std::optional<std::string> unreadable_file_reason(const std::string& path);
// unreadable_file_reason of the service's own settings file; once the settings are frozen, as
// it was at the freeze (the file is not touched again). Throws std::bad_alloc only.
std::optional<std::string> own_settings_problem();

// Every key of the settings file at `path`, in file order; keys before any section have an empty
// section. Empty when the file cannot be read. Never throws.
std::vector<SettingEntry> settings_entries(const std::string& path);

}  // namespace dossierxml
