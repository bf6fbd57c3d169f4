// The settings part of the self-check: the settings file itself, then every key the program reads
// with its value (passwords masked) or default, then the keys it does not read.
#include <algorithm>
#include <filesystem>
#include <utility>

#include "self_check/self_check.hpp"
#include "config/settings.hpp"
#include "util/strings.hpp"

namespace dossierxml {
namespace {

enum class Kind { Text, Secret, Address, File, Seconds, SecondsOrNone, Bytes, Count, Switch };

struct KnownSetting {
    const char* section;
    const char* key;
    Kind kind;
    const char* default_text;  // what applies when the key is absent or empty
};

// Every key the program reads from its own settings file.
const KnownSetting known_settings[] = {
    {"DUA", "User", Kind::Text, "the data source's own setting"},
    {"DUA", "Password", Kind::Secret, "the data source's own setting"},
    {"ADUANA", "User", Kind::Text, "the data source's own setting"},
    {"ADUANA", "Password", Kind::Secret, "the data source's own setting"},
    {"Database", "ConnectTimeout", Kind::Seconds, "10"},
    {"Database", "QueryTimeout", Kind::Seconds, "30"},
    {"Services", "HistoryUrl", Kind::Address, nullptr},
    {"Services", "TaxStubUrl", Kind::Address, nullptr},
    {"Services", "CAFile", Kind::File, "the system's store alone"},
    {"Services", "ConnectTimeout", Kind::Seconds, "10"},
    {"Services", "Timeout", Kind::Seconds, "30"},
    {"Services", "KeepAlive", Kind::SecondsOrNone, "60"},
    {"Services", "FailuresBeforePause", Kind::Count, "5"},
    {"Services", "PauseSeconds", Kind::Seconds, "30"},
    {"Log", "Errors", Kind::Switch, "0 (off)"},
    {"FastCGI", "MaxParams", Kind::Bytes, "1048576"},
    {"FastCGI", "IdleTimeout", Kind::Seconds, "10"},
    {"FastCGI", "MaxConnections", Kind::Count, "32"},
};

// Keys only the persistent mode reads: known, so not reported as having no effect, but not listed
// one by one, as a CGI installation never uses them.
const std::pair<const char*, const char*> persistent_mode_keys[] = {
    {"FastCGI", "Workers"},        {"FastCGI", "MaxRequests"},    {"FastCGI", "RequestTimeout"},
    {"FastCGI", "SlowLog"},        {"FastCGI", "GracefulStop"},   {"FastCGI", "StatusPath"},
    {"FastCGI", "MaxWorkerMemory"}, {"FastCGI", "AllowedClients"}, {"FastCGI", "SocketGroup"},
    {"FastCGI", "User"},           {"Services", "MaxWaiting"}};

bool is_file(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

bool is_known(const SettingEntry& entry) {
    if (std::any_of(std::begin(persistent_mode_keys), std::end(persistent_mode_keys),
                    [&](const auto& known) {
                        return equals_ignoring_ascii_case(entry.section, known.first) &&
                               equals_ignoring_ascii_case(entry.key, known.second);
                    }))
        return true;
    return std::any_of(std::begin(known_settings), std::end(known_settings),
                       [&](const KnownSetting& known) {
                           return equals_ignoring_ascii_case(entry.section, known.section) &&
                                  equals_ignoring_ascii_case(entry.key, known.key);
                       });
}

// A known setting that is not set: its default applies, but a service address has none.
void check_unset(CheckReport& report, const KnownSetting& setting, const std::string& subject) {
    if (setting.kind != Kind::Address) {
        report.ok(subject, std::string("not set, ") + setting.default_text + " applies");
        return;
    }
    const bool stubs = equals_ignoring_ascii_case(setting.key, "TaxStubUrl");
    report.fail(subject,
                stubs ? "empty: the document of a dossier whose broker has credentials "
                        "answers with an empty <Impuestos>"
                      : "empty: a numbered dossier whose broker has credentials answers "
                        "the error page",
                "set it to the service's scheme and host, e.g. https://host:port");
}

// What to write instead of an unreadable number of `kind`.
const char* number_fix(Kind kind) {
    switch (kind) {
        case Kind::Count:
            return "write a whole number, at least 1";
        case Kind::Bytes:
            return "write a whole number of bytes, at least 1";
        case Kind::SecondsOrNone:
            return "write a whole number of seconds, 0 for none";
        default:
            return "write a whole number of seconds, at least 1";
    }
}

void check_number(CheckReport& report, const KnownSetting& setting, const std::string& subject,
                  const std::string& value) {
    if (setting.kind == Kind::SecondsOrNone && trim(value) == "0") {
        report.ok(subject, "0 (a new connection for every call)");
    } else if (positive_whole_number(value)) {
        report.ok(subject, value);
    } else {
        report.fail(subject,
                    "\"" + value + "\" is not a whole number above 0, so " +
                        setting.default_text + " applies",
                    number_fix(setting.kind));
    }
}

void check_value(CheckReport& report, const KnownSetting& setting) {
    const std::string subject = std::string("[") + setting.section + "] " + setting.key;
    const std::string value = own_setting(setting.section, setting.key);
    if (value.empty()) {
        check_unset(report, setting, subject);
        return;
    }
    const std::string quoted = "\"" + value + "\"";
    switch (setting.kind) {
        case Kind::Secret:
            report.ok(subject, "********");
            return;
        case Kind::File:
            if (const auto reason = unreadable_file_reason(value)) {
                report.fail(subject, quoted + " cannot be read: " + *reason,
                            "let the web server's account read it");
            } else if (!is_file(value)) {
                report.fail(subject, quoted + " is not a file", "name an existing PEM file");
            } else {
                report.ok(subject, value);
            }
            return;
        case Kind::SecondsOrNone:
        case Kind::Seconds:
        case Kind::Bytes:
        case Kind::Count:
            check_number(report, setting, subject, value);
            return;
        case Kind::Switch:
            if (on_off_switch(value)) {
                report.ok(subject, value);
            } else {
                report.fail(subject, quoted + " is neither on nor off, so the diagnostics stay off",
                            "write 1, true, yes or on (0, false, no or off to switch them off)");
            }
            return;
        case Kind::Text:
        case Kind::Address:
            report.ok(subject, value);
            return;
    }
}

}  // namespace

void check_settings(CheckReport& report) {
    const std::string path = settings_path("");
    if (const auto reason = unreadable_file_reason(path)) {
        report.fail("settings file",
                    "cannot read " + path + ": " + *reason + ", so every setting takes its default",
                    "let the web server's account read it: chown root:www-data " + path +
                        " && chmod 640 " + path);
    } else if (!is_file(path)) {
        report.fail("settings file", path + " does not exist, so every setting takes its default",
                    "create it (a sample is in share/dossierxml/examples); its name follows the "
                    "program's: <program name without extension>.ini in the settings folder "
                    "(WINDIR, else /etc/dossierxml)");
    } else {
        report.ok("settings file", "readable");
    }
    for (const KnownSetting& setting : known_settings)
        check_value(report, setting);
    for (const SettingEntry& entry : settings_entries(path)) {
        if (is_known(entry))
            continue;
        report.fail("[" + entry.section + "] " + entry.key,
                    "not a setting the program reads, so it has no effect",
                    "check the section and key names (see --help and the manual) or remove it");
    }
}

}  // namespace dossierxml
