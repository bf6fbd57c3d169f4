#include "config/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>

#include "util/encoding.hpp"
#include "util/strings.hpp"
#include "util/unique_fd.hpp"

namespace dossierxml {
namespace {

constexpr std::size_t kMaxValueLength = 2047;
// The most files of the settings directory a freeze reads ahead; others are read at first use.
constexpr std::size_t kMaxFrozenFiles = 64;
// The section of keys under a broken header: a name no line of a file can hold.
constexpr std::string_view kNoSection = "\n";

std::string read_executable_name() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return "dossierxml.cgi";
    std::string path(buffer, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The program's file name does not change while it runs: asked of the kernel once.
const std::string& executable_name() {
    static const std::string name = read_executable_name();
    return name;
}

std::string with_ini_extension(std::string name) {
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0)
        name.erase(dot);
    return name + ".ini";
}

std::string unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

}  // namespace

std::string settings_dir() {
    const char* windir = std::getenv("WINDIR");
    if (windir != nullptr && *windir != '\0')
        return windir;
    return "/etc/dossierxml";
}

std::string settings_path(const std::string& ini_file) {
    if (ini_file.empty())
        return settings_dir() + "/" + with_ini_extension(executable_name());
    if (ini_file.front() == '/')
        return ini_file;
    return settings_dir() + "/" + ini_file;
}

namespace {

// Calls `visit(section, key, value_text)` for each key line of the file at `path`, in file order,
// until it returns false. Returns false when the file cannot be opened.
template <typename Visit>
bool for_each_setting_line(const std::string& path, Visit visit) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        const std::string_view text = trimmed(line);
        if (text.empty() || text.front() == ';')
            continue;
        if (text.front() == '[') {
            const auto close = text.find(']');
            // A header without its "]" starts a section no key is looked up in.
            section = close == std::string_view::npos
                          ? std::string(kNoSection)
                          : std::string(trimmed(text.substr(1, close - 1)));
            continue;
        }
        const auto eq = text.find('=');
        if (eq == std::string_view::npos)
            continue;
        if (!visit(section, trimmed(text.substr(0, eq)), text.substr(eq + 1)))
            break;
    }
    return true;
}

std::string setting_value(std::string_view raw) {
    return utf16_cut(unquote(trimmed(raw)), kMaxValueLength);
}

}  // namespace

namespace {

// The frozen settings: each file's entries as first read after freeze_settings, by path.
struct FrozenSettings {
    std::mutex mutex;
    bool frozen = false;
    std::map<std::string, std::vector<SettingEntry>> files;
    unsigned long generation = 0;
    // Why the service's own file could not be read at the freeze (nullopt: it could).
    std::optional<std::string> own_file_problem;
};

FrozenSettings& frozen_settings() {
    static FrozenSettings settings;
    return settings;
}

// The value of the first entry for `grupo` and `clave` among `entries`; empty text when none.
std::string find_entry(const std::vector<SettingEntry>& entries, const std::string& grupo,
                       const std::string& clave) {
    for (const SettingEntry& entry : entries) {
        if (equals_ignoring_ascii_case(entry.section, grupo) &&
            equals_ignoring_ascii_case(entry.key, clave))
            return entry.value;
    }
    return {};
}

// The entries with the section name a broken header gives, so that none of them is ever found.
std::vector<SettingEntry> lookup_entries(const std::string& path) {
    std::vector<SettingEntry> entries;
    for_each_setting_line(
        path, [&](std::string_view section, std::string_view key, std::string_view raw) {
            entries.push_back({std::string(section), std::string(key), setting_value(raw)});
            return true;
        });
    return entries;
}

// The settings files of the settings directory: its regular files named *.ini in any letter case,
// at most kMaxFrozenFiles of them; nothing when it cannot be listed.
std::vector<std::string> settings_dir_files() {
    std::vector<std::string> paths;
    std::error_code error;
    for (std::filesystem::directory_iterator it(settings_dir(), error), end;
         !error && it != end && paths.size() < kMaxFrozenFiles; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 4 && equals_ignoring_ascii_case(name.substr(name.size() - 4), ".ini") &&
            it->is_regular_file(error))
            paths.push_back(settings_dir() + "/" + name);  // spelt as settings_path spells it
    }
    return paths;
}

}  // namespace

void freeze_settings() {
    FrozenSettings& settings = frozen_settings();
    std::map<std::string, std::vector<SettingEntry>> files;
    files.emplace(settings_path(""), lookup_entries(settings_path("")));
    for (const std::string& path : settings_dir_files())
        files.emplace(path, lookup_entries(path));
    std::optional<std::string> problem = unreadable_file_reason(settings_path(""));
    const std::lock_guard lock(settings.mutex);
    settings.files = std::move(files);
    settings.own_file_problem = std::move(problem);
    settings.frozen = true;
    ++settings.generation;
}

std::optional<std::string> own_settings_problem() {
    FrozenSettings& settings = frozen_settings();
    {
        const std::lock_guard lock(settings.mutex);
        // The values in use are those read at the freeze: so is the file's state.
        if (settings.frozen)
            return settings.own_file_problem;
    }
    return unreadable_file_reason(settings_path(""));
}

void thaw_settings() noexcept {
    FrozenSettings& settings = frozen_settings();
    const std::lock_guard lock(settings.mutex);
    settings.frozen = false;
    settings.files.clear();
    settings.own_file_problem.reset();
    ++settings.generation;
}

FrozenSettingsCopy frozen_settings_copy() {
    FrozenSettings& settings = frozen_settings();
    const std::lock_guard lock(settings.mutex);
    return {settings.frozen, settings.files, settings.own_file_problem};
}

void restore_frozen_settings(FrozenSettingsCopy copy) noexcept {
    FrozenSettings& settings = frozen_settings();
    const std::lock_guard lock(settings.mutex);
    settings.frozen = copy.frozen;
    settings.files = std::move(copy.files);
    settings.own_file_problem = std::move(copy.own_file_problem);
    ++settings.generation;
}

unsigned long settings_generation() noexcept {
    FrozenSettings& settings = frozen_settings();
    const std::lock_guard lock(settings.mutex);
    return settings.generation;
}

std::string get_ini(const std::string& ini_file, const std::string& grupo,
                    const std::string& clave) {
    FrozenSettings& frozen = frozen_settings();
    {
        const std::lock_guard lock(frozen.mutex);
        if (frozen.frozen) {
            try {
                const std::string path = settings_path(ini_file);
                auto found = frozen.files.find(path);
                if (found == frozen.files.end())
                    found = frozen.files.emplace(path, lookup_entries(path)).first;
                return find_entry(found->second, grupo, clave);
            } catch (...) {
                return {};
            }
        }
    }
    std::string found;
    for_each_setting_line(settings_path(ini_file), [&](std::string_view section,
                                                       std::string_view key, std::string_view raw) {
        if (!equals_ignoring_ascii_case(section, grupo) || !equals_ignoring_ascii_case(key, clave))
            return true;
        found = setting_value(raw);
        return false;
    });
    return found;
}

std::vector<SettingEntry> settings_entries(const std::string& path) {
    std::vector<SettingEntry> entries;
    try {
        for_each_setting_line(
            path, [&](std::string_view section, std::string_view key, std::string_view raw) {
                entries.push_back({std::string(section == kNoSection ? std::string_view()
                                                                     : std::string_view(section)),
                                   std::string(key), setting_value(raw)});
                return true;
            });
    } catch (...) {
        entries.clear();
    }
    return entries;
}

std::optional<std::string> unreadable_file_reason(const std::string& path) {
    // Non-blocking, so that a pipe put in the file's place cannot hold the request.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return errno == ENOENT ? std::nullopt : std::optional<std::string>(std::strerror(errno));
    char byte = 0;
    // A folder opens but does not read.
    const ssize_t got = ::read(fd.get(), &byte, 1);
    const int read_errno = errno;
    if (got < 0 && read_errno != EAGAIN)
        return std::string(std::strerror(read_errno));
    return std::nullopt;
}

std::optional<long> positive_whole_number(std::string_view text) {
    const std::optional<long long> value = digits_value(text);
    return value && *value > 0 ? std::optional<long>(*value) : std::nullopt;
}

std::optional<bool> on_off_switch(std::string_view text) {
    for (const char* on : {"1", "true", "yes", "on"}) {
        if (equals_ignoring_ascii_case(text, on))
            return true;
    }
    for (const char* off : {"0", "false", "no", "off"}) {
        if (equals_ignoring_ascii_case(text, off))
            return false;
    }
    return std::nullopt;
}

}  // namespace dossierxml
