// The settings part of the self-check: the settings file itself, then every declared key of it
// with its value (passwords masked) or default, then the keys no one declares.
#include <filesystem>
#include <string_view>

#include "config/open_files.hpp"
#include "config/setting_numbers.hpp"
#include "config/settings.hpp"
#include "self_check/self_check.hpp"
#include "self_check/temp_file_probe.hpp"
#include "util/strings.hpp"

namespace dossierxml {
namespace {

bool is_file(const std::string& path) {
    std::error_code error;
    // The overload with an error code does not throw: a missing path or a folder gives false, and
    // a symbolic link counts as the file it leads to.
    return std::filesystem::is_regular_file(path, error);
}

const char* const kAddressFix =
    "set it to the service's scheme and host, e.g. https://host:port, then run --check --services "
    "to reach it";

// What the settings file alone does not decide, said on the setting's line: a pool started with
// --workers N runs N workers whatever Workers says, also after a reload.
std::string command_line_note(const SettingDeclaration& setting) {
    if (setting.id != Setting::Workers)
        return "";
    return "; a pool started with --workers N runs N instead, also after a reload";
}

// A declared setting that is not set: its default applies, but a service address has none.
void check_unset(CheckReport& report, const SettingDeclaration& setting,
                 const std::string& subject) {
    if (setting.kind != SettingKind::Address) {
        report.ok(subject, std::string("not set, ") + setting.default_text + " applies" +
                               command_line_note(setting));
        return;
    }
    const bool stubs = setting.id == Setting::TaxStubUrl;
    report.fail(subject,
                stubs ? "empty: the document of a dossier whose broker has credentials "
                        "answers with an empty <Impuestos>"
                      : "empty: a numbered dossier whose broker has credentials answers "
                        "the error page",
                kAddressFix);
}

// Whether `address` names a host of the domains kept for examples (example.com, .net, .org and
// the .example top-level domain), as a sample settings file does: no real service is there.
bool is_example_address(std::string_view address) {
    if (const std::size_t scheme = address.find("://"); scheme != std::string_view::npos)
        address.remove_prefix(scheme + 3);
    address = address.substr(0, address.find_first_of("/?#"));
    if (const std::size_t user = address.rfind('@'); user != std::string_view::npos)
        address.remove_prefix(user + 1);
    std::string_view host = address.substr(0, address.find(':'));
    while (host.ends_with('.'))
        host.remove_suffix(1);
    const auto is_or_under = [&](std::string_view domain) {
        if (host.size() < domain.size() ||
            !equals_ignoring_ascii_case(host.substr(host.size() - domain.size()), domain))
            return false;
        return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
    };
    return is_or_under("example.com") || is_or_under("example.net") || is_or_under("example.org") ||
           is_or_under("example");
}

void check_file(CheckReport& report, const std::string& subject, const std::string& value) {
    const std::string quoted = "\"" + value + "\"";
    // Readability is asked first so that the system's reason is shown. A path that passes may
    // still not be a regular file, which the next test catches.
    if (const auto reason = unreadable_file_reason(value)) {
        report.fail(subject, quoted + " cannot be read: " + *reason,
                    "let the web server's account read it");
    } else if (!is_file(value)) {
        report.fail(subject, quoted + " is not a file", "name an existing PEM file");
    } else {
        report.ok(subject, value);
    }
}

// What follows from a value that does not read: the persistent mode refuses the whole file (a
// start exits 2, a reload keeps the settings in force), while a CGI request, which cannot refuse,
// takes the default of a key it reads.
std::string consequence(const SettingDeclaration& setting) {
    const std::string persistent =
        "so a persistent start refuses the file (exit code 2) and a reload keeps the settings in "
        "force";
    switch (setting.kind) {
        case SettingKind::AddressList:
        case SettingKind::Account:
        case SettingKind::Group:
            return persistent;
        default:
            return persistent + "; a CGI request takes " + setting.default_text;
    }
}

// The account the service makes its files as: [FastCGI] User when it names one (a process
// started as root switches to it), else the one --check runs as.
std::string service_account() {
    const std::string user = setting_text(Setting::FastCgiUser);
    return value_problem(declaration(Setting::FastCgiUser), user) ? std::string() : user;
}

// Whether the service unit's sandbox lets the service write in `folder`: ProtectSystem=strict
// leaves it /var/tmp and /tmp alone (PrivateTmp= makes them its own).
bool sandbox_writable(const std::string& folder) {
    for (const std::string_view writable : {"/var/tmp", "/tmp"}) {
        if (folder.starts_with(writable) &&
            (folder.size() == writable.size() || folder[writable.size()] == '/'))
            return true;
    }
    return false;
}

// TempFolder is judged by making a temporary file in it, as a long listing does.
void check_temp_folder(CheckReport& report, const std::string& subject, const std::string& value,
                       const std::string& shown) {
    const std::string account = service_account();
    const std::string as = temp_file_account(account);
    if (const auto problem = temp_file_problem(value, account)) {
        report.fail(subject,
                    *problem + " (as " + as + "), so a listing longer than " +
                        setting_name(Setting::AnswerMemory) + " answers the error page",
                    "create the folder and let " + as + " write in it, or name one it can");
        return;
    }
    std::string detail = shown + "; a temporary file made and removed in it as " + as;
    if (as == "root" && account.empty())
        detail += " (root writes where the service's account may not: set " +
                  setting_name(Setting::FastCgiUser) +
                  ", or run --check as the web server's account)";
    if (!sandbox_writable(value))
        detail +=
            "; the package's service unit lets the service write only in /var/tmp and "
            "/tmp: add ReadWritePaths=" +
            value + " (systemctl edit dossierxml-fastcgi.service)";
    report.ok(subject, detail);
}

void check_value(CheckReport& report, const SettingDeclaration& setting) {
    const std::string subject = setting_name(setting.id);
    const std::string value = setting_text(setting.id);
    if (setting.id == Setting::TempFolder) {
        check_temp_folder(
            report, subject, value.empty() ? setting.default_text : value,
            value.empty() ? std::string("not set, ") + setting.default_text + " applies" : value);
    } else if (value.empty()) {
        check_unset(report, setting, subject);
    } else if (setting.kind == SettingKind::Secret) {
        report.ok(subject, "********");
    } else if (setting.kind == SettingKind::File) {
        check_file(report, subject, value);
    } else if (setting.kind == SettingKind::Address && is_example_address(value)) {
        report.fail(subject, "\"" + value + "\" is an example address: not set yet", kAddressFix);
    } else if (const auto problem = value_problem(setting, value)) {
        report.fail(subject, *problem + ", " + consequence(setting), value_remedy(setting));
    } else if (setting.kind == SettingKind::Number && setting.min == 0 && value == "0") {
        report.ok(subject, std::string("0 (") + setting.zero_means + ")");
    } else {
        report.ok(subject, value + command_line_note(setting));
    }
}

void check_file_itself(CheckReport& report, const std::string& path) {
    if (const auto reason = unreadable_file_reason(path)) {
        report.fail("settings file",
                    "cannot read " + path + ": " + *reason +
                        ", so a persistent start refuses it (exit code 2), a reload keeps the "
                        "settings in force and a CGI request takes every default",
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
}

// What a pool started from here runs at: the hard limit of open files, to which it raises its
// soft one (a service unit's LimitNOFILE= sets both).
void check_open_files(CheckReport& report) {
    const unsigned long open_files = open_files_limit().hard;
    const auto workers = static_cast<unsigned>(setting_number(Setting::Workers));
    const auto connections = static_cast<unsigned long>(setting_number(Setting::MaxConnections));
    const std::string subject = "open files";
    if (const auto problem = connection_room_problem(open_files, workers, connections)) {
        report.fail(subject, "a pool started from here: " + *problem,
                    "raise the hard limit (LimitNOFILE= of the service unit, ulimit -Hn, "
                    "limits.conf) to " +
                        std::to_string(connections + descriptors_beside_connections(workers)) +
                        " or more, or lower " + setting_name(Setting::MaxConnections) + " to " +
                        std::to_string(connection_room(open_files, workers)));
        return;
    }
    report.ok(subject, "a pool started from here runs with " + std::to_string(open_files) +
                           " (the hard limit): room for " +
                           std::to_string(connection_room(open_files, workers)) +
                           " web server connections beside " + std::to_string(workers) +
                           " workers; " + setting_name(Setting::MaxConnections) + " " +
                           std::to_string(connections) + " fits");
}

}  // namespace

void check_settings(CheckReport& report) {
    const std::string path = settings_path("");
    check_file_itself(report, path);
    for (const SettingDeclaration& setting : setting_table())
        check_value(report, setting);
    for (const SettingEntry& entry : settings_entries(path)) {
        if (find_own_declaration(entry.section, entry.key) != nullptr)
            continue;
        report.fail("[" + entry.section + "] " + entry.key,
                    "not a setting the program reads, so it has no effect",
                    "check the section and key names (the manual lists every key: man 8 "
                    "dossierxml.cgi, FILES) or remove it");
    }
    check_open_files(report);
}

}  // namespace dossierxml
