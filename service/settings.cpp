/*
 * Looks up one key at a time in an INI file, opening and scanning the file again at each call and
 * keeping nothing in between. The file name first becomes a path, built from WINDIR or the fixed
 * directory and, for an empty name, from the running executable's name. The scan then stops at the
 * first matching key. A missing file, section or key gives empty text, which the numeric lookup
 * turns into its fallback.
 */
#include "service/settings.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "util/encoding.hpp"
#include "util/strings.hpp"

namespace dossierxml {
namespace {

constexpr std::size_t kMaxValueLength = 2047;

bool is_blank(char c) {
    // Without the cast, bytes above 127 of accented text would be negative where char is signed,
    // and would be trimmed as blanks.
    return static_cast<unsigned char>(c) <= 32;
}

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string executable_name() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return "dossierxml.cgi";
    // readlink writes no terminating zero, so the length it returns bounds the name.
    std::string path(buffer, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string with_ini_extension(std::string name) {
    const auto dot = name.rfind('.');
    // A name that only starts with a dot keeps it: ".cgi" gives ".cgi.ini".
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

std::string get_ini(const std::string& ini_file, const std::string& grupo,
                    const std::string& clave) {
    std::ifstream in(settings_path(ini_file), std::ios::binary);
    if (!in)
        return {};
    std::string line;
    bool in_section = false;
    while (std::getline(in, line)) {
        const std::string_view text = strip(line);
        if (text.empty() || text.front() == ';')
            continue;
        if (text.front() == '[') {
            const auto close = text.find(']');
            // A header without "]" closes the current section. A repeated section is searched
            // again.
            in_section = close != std::string_view::npos &&
                         equals_ignoring_ascii_case(strip(text.substr(1, close - 1)), grupo);
            continue;
        }
        if (!in_section)
            continue;
        const auto eq = text.find('=');
        if (eq == std::string_view::npos)
            continue;
        if (!equals_ignoring_ascii_case(strip(text.substr(0, eq)), clave))
            continue;
        // Trimming comes before unquoting, so blanks inside the quotes survive.
        std::string value = unquote(strip(text.substr(eq + 1)));
        return utf16_cut(value, kMaxValueLength);
    }
    return {};
}

long own_setting_number(const std::string& grupo, const std::string& clave, long fallback) {
    const std::string text = own_setting(grupo, clave);
    // Nine digits at most keep the sum within a 32-bit long.
    if (text.empty() || text.size() > 9)
        return fallback;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return fallback;
        value = value * 10 + (c - '0');
    }
    return value > 0 ? value : fallback;
}

}  // namespace dossierxml
