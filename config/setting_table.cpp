/*
 * Holds the one table of the declared settings and judges values by it. Each row gives a setting's
 * place in the file, its kind, limits, default and, where the kind is not enough, a check
 * function. The table is built at compile time: with_default_numbers derives the numeric defaults
 * from their texts, and the assertions after it stop the build when the order, the defaults or the
 * count of rows is wrong. At run time declaration finds a row by its id, value_problem applies the
 * kind's rule and then the row's check, and value_remedy words the advice from the same row.
 */
#include "config/setting_table.hpp"

#include <grp.h>
#include <pwd.h>

#include <array>
#include <string_view>
#include <utility>
#include <variant>

#include "config/client_addresses.hpp"
#include "config/settings.hpp"
#include "util/strings.hpp"

namespace dossierxml {
namespace {

using K = SettingKind;

// ---- the checks the rows name: what only the list's own rule or the system can say ----

std::optional<std::string> client_addresses_problem(std::string_view value) {
    // The result holds either the addresses or a text saying what is wrong; only the text matters
    // here, and it can be moved out because the result is local.
    auto read = read_client_addresses(value);
    if (std::string* problem = std::get_if<std::string>(&read))
        return std::move(*problem);
    return std::nullopt;
}

// The name as the system's calls take it: nullopt when a NUL inside would make them look up
// another name than the one written.
std::optional<std::string> system_name(std::string_view value) {
    if (value.find('\0') != std::string_view::npos)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> account_problem(std::string_view value) {
    const std::optional<std::string> name = system_name(value);
    // Only whether an entry came back is used. The entry itself lies in storage that a later call
    // may overwrite, so no pointer to it is kept.
    if (!name || ::getpwnam(name->c_str()) == nullptr)
        return "no account named \"" + std::string(value) + "\"";
    return std::nullopt;
}

std::optional<std::string> group_problem(std::string_view value) {
    const std::optional<std::string> name = system_name(value);
    if (!name || ::getgrnam(name->c_str()) == nullptr)
        return "no group named \"" + std::string(value) + "\"";
    return std::nullopt;
}

// Fills min and max in the rows whose kind is not Number, where the limits are not consulted. It
// does not mean "unlimited" in a Number row: there a max of 0 would refuse every number above 0.
constexpr long kNoLimit = 0;
// The longest number a value may hold: nine digits.
constexpr std::size_t kMaxDigits = 9;

// Whether `text` is a whole number as a value may write it.
constexpr bool all_digits(std::string_view text) {
    // The length test bounds the value to 999999999, which fits a long of 32 bits, so
    // default_number_of can add up the digits without overflow.
    return !text.empty() && text.size() <= kMaxDigits &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The number a Number setting's documented default stands for: its digits, or 0 when the default
// is what 0 means (MaxWaiting's "half the workers"). Each default is written once, as the
// operator reads it.
constexpr long default_number_of(const SettingDeclaration& setting) {
    // "half the workers, at least 1" is not digits, so MaxWaiting gets 0, the number its limits
    // accept for that meaning.
    if (setting.kind != K::Number || !all_digits(setting.default_text))
        return 0;
    long number = 0;
    // Builds the number digit by digit: "120" goes 1, 12, 120.
    for (const char* c = setting.default_text; *c != '\0'; ++c)
        number = number * 10 + (*c - '0');
    return number;
}

// Whether a Number row's default reads within its limits, or is the text of what 0 means.
constexpr bool default_reads(const SettingDeclaration& setting) {
    if (setting.kind != K::Number)
        return true;
    // Tested before the digits, because such a default is words. It is accepted only with a
    // minimum of 0; otherwise an operator could not write the 0 that the words stand for.
    if (std::string_view(setting.default_text) == setting.zero_means)
        return setting.min == 0;
    return all_digits(setting.default_text) && setting.min <= default_number_of(setting) &&
           default_number_of(setting) <= setting.max;
}

// Takes the rows by value, fills in the number of each copy and returns them, so the table can
// still be a constant. The rows below leave default_number out; a number written there by hand
// could drift from the documented text.
template <std::size_t N>
constexpr std::array<SettingDeclaration, N> with_default_numbers(
    std::array<SettingDeclaration, N> rows) {
    for (SettingDeclaration& row : rows)
        row.default_number = default_number_of(row);
    return rows;
}

// The table. Each line: id, section, key, kind, the check of what the kind alone cannot judge,
// default as documented, min, max, unit, what 0 means, applied at a reload, meaning (the default's
// number follows from its text).
constexpr std::array<SettingDeclaration, 34> kTable = with_default_numbers<34>({{
    {Setting::DuaUser, "DUA", "User", K::Text, nullptr, "the data source's own setting", kNoLimit,
     kNoLimit, "", "", true, "user name for the dossier database (data source `DUA`)"},
    {Setting::DuaPassword, "DUA", "Password", K::Secret, nullptr, "the data source's own setting",
     kNoLimit, kNoLimit, "", "", true, "its password"},
    {Setting::AduanaUser, "ADUANA", "User", K::Text, nullptr, "the data source's own setting",
     kNoLimit, kNoLimit, "", "", true,
     "user name for the customs-reference database (data source `ADUANA`)"},
    {Setting::AduanaPassword, "ADUANA", "Password", K::Secret, nullptr,
     "the data source's own setting", kNoLimit, kNoLimit, "", "", true, "its password"},
    {Setting::DatabaseConnectTimeout, "Database", "ConnectTimeout", K::Number, nullptr, "10", 1,
     3600, "seconds", "", true,
     "seconds each database connection may take; longer is a failed connection"},
    {Setting::DatabaseQueryTimeout, "Database", "QueryTimeout", K::Number, nullptr, "30", 1, 86400,
     "seconds", "", true,
     "seconds one statement may take, its execution and the reading of its rows together; longer "
     "fails the request with the error page"},
    {Setting::HistoryUrl, "Services", "HistoryUrl", K::Address, nullptr, "none", kNoLimit, kNoLimit,
     "", "", true,
     "scheme and host of the customs authority's history service, e.g. `https://host` (the program "
     "adds the path); empty: a numbered dossier whose broker has credentials answers the error "
     "page"},
    {Setting::TaxStubUrl, "Services", "TaxStubUrl", K::Address, nullptr, "none", kNoLimit, kNoLimit,
     "", "", true,
     "scheme and host of the tax payment stub service, e.g. `http://host:port` (the program adds "
     "the path); empty: the taxes stay empty"},
    {Setting::CaFile, "Services", "CAFile", K::File, nullptr, "the system's store alone", kNoLimit,
     kNoLimit, "", "", true,
     "PEM file of certificate authorities trusted for HTTPS calls besides the system's store"},
    {Setting::ServicesConnectTimeout, "Services", "ConnectTimeout", K::Number, nullptr, "10", 1,
     3600, "seconds", "", true, "seconds to wait for an outside service's connection"},
    {Setting::ServicesTimeout, "Services", "Timeout", K::Number, nullptr, "30", 1, 3600, "seconds",
     "", true, "seconds an outside call may take in all"},
    {Setting::KeepAlive, "Services", "KeepAlive", K::Number, nullptr, "60", 0, 86400, "seconds",
     "a new connection for every call", true,
     "seconds a persistent process keeps an idle connection to a service for the next call"},
    {Setting::FailuresBeforePause, "Services", "FailuresBeforePause", K::Number, nullptr, "5", 1,
     1000, "", "", true,
     "calls in a row to one service that failed to connect or timed out before calls to it pause "
     "(in a pool the calls of every worker count, and the pause holds for all)"},
    {Setting::PauseSeconds, "Services", "PauseSeconds", K::Number, nullptr, "30", 1, 86400,
     "seconds", "", true,
     "how long such a pause lasts: the service's failure is answered at once, then one call tries "
     "again; a pause's start and end are always logged"},
    {Setting::MaxWaiting, "Services", "MaxWaiting", K::Number, nullptr,
     "half the workers, at least 1", 0, 128, "", "half the workers, at least 1", true,
     "workers of a pool that may wait on one slow outside service at once (see SlowAfterMs); a "
     "call beyond it fails at once as that service's failure does"},
    {Setting::SlowAfterMs, "Services", "SlowAfterMs", K::Number, nullptr, "1000", 1, 60000,
     "milliseconds", "", true,
     "a call still unanswered after this many milliseconds marks its service slow: from then on "
     "the calls to it count against MaxWaiting, until one answers within this time; a service "
     "answering in its usual time is never limited"},
    {Setting::LogErrors, "Log", "Errors", K::Switch, nullptr, "0 (off)", kNoLimit, kNoLimit, "", "",
     true,
     "on (`1`, `true`, `yes`, `on`, any letter case): one line per failure on standard error (the "
     "web server's error log); `0`, `false`, `no`, `off`: quiet"},
    {Setting::MaxParams, "FastCGI", "MaxParams", K::Number, nullptr, "1048576", 1, 67108864,
     "bytes", "", true,
     "bytes of parameters one FastCGI request may bring; a request with more is refused and its "
     "connection closed"},
    {Setting::IdleTimeout, "FastCGI", "IdleTimeout", K::Number, nullptr, "10", 1, 3600, "seconds",
     "", true,
     "seconds a FastCGI connection may take to bring a whole request, or to take any of an answer, "
     "before it is closed"},
    {Setting::MaxConnections, "FastCGI", "MaxConnections", K::Number, nullptr, "1024", 1, 4096, "",
     "", true,
     "web server connections the pool holds open at once, kept ones and those being closed "
     "included; each request goes to whichever worker is free, and past the limit the connection "
     "idle the longest with nothing of a request arrived is closed "
     "(nginx holds up to its worker processes times `keepalive` idle ones besides those in use: "
     "the deploy guide's sizing)"},
    {Setting::MaxPendingMemory, "FastCGI", "MaxPendingMemory", K::Number, nullptr, "64", 1, 65536,
     "MiB", "", true,
     "memory the pool holds at once for requests it has read only in part (their records and "
     "parameters so far, over all its connections; MaxParams bounds one): past it the connection "
     "whose request began the longest ago is closed, never one that sent a whole request nor the "
     "one begun last"},
    {Setting::Workers, "FastCGI", "Workers", K::Number, nullptr, "8", 1, 128, "", "", true,
     "worker processes of the pool (1: a pool of one worker); `--workers N` on the command line "
     "takes its place, at the start and at every reload"},
    {Setting::MaxRequests, "FastCGI", "MaxRequests", K::Number, nullptr, "10000", 0, 100000000, "",
     "never", true, "a worker ends after this many requests and is replaced"},
    {Setting::RequestTimeout, "FastCGI", "RequestTimeout", K::Number, nullptr, "120", 0, 86400,
     "seconds", "no limit", true,
     "seconds one request may hold a worker: past it the supervisor kills the worker, logs the "
     "request and starts another"},
    {Setting::SlowLog, "FastCGI", "SlowLog", K::Number, nullptr, "5", 0, 86400, "seconds", "off",
     true, "a request that took longer is logged with the time of each stage"},
    {Setting::GracefulStop, "FastCGI", "GracefulStop", K::Number, nullptr, "30", 1, 3600, "seconds",
     "", true,
     "seconds the workers get to finish their request at a stop or reload before they are killed: "
     "a longer request is lost, so make it RequestTimeout where none may be"},
    {Setting::StatusPath, "FastCGI", "StatusPath", K::Path, nullptr, "off", kNoLimit, kNoLimit, "",
     "", true, "a path answered with the pool's status instead of a dossier, e.g. `/status`"},
    {Setting::ReadyPath, "FastCGI", "ReadyPath", K::Path, nullptr, "off", kNoLimit, kNoLimit, "",
     "", true,
     "a path answered for a load balancer's health check, e.g. `/ready`: 200 while both data "
     "sources answered a trivial statement within 2 s at the last check (one a second, by one "
     "process of the pool), else 503 with the reason; never waits for a free worker"},
    {Setting::MaxWorkerMemory, "FastCGI", "MaxWorkerMemory", K::Number, nullptr, "64", 0, 65536,
     "MiB", "no limit", true,
     "a worker above it after a request gives freed memory back, and if still above, is replaced"},
    {Setting::AllowedClients, "FastCGI", "AllowedClients", K::AddressList, client_addresses_problem,
     "127.0.0.1,::1", kNoLimit, kNoLimit, "", "", true,
     "numeric addresses (or `any`) of the web servers that may connect to a TCP listener; another "
     "client is closed before anything is read"},
    {Setting::SocketGroup, "FastCGI", "SocketGroup", K::Group, group_problem, "the process's group",
     kNoLimit, kNoLimit, "", "", false,
     "the group of a socket file, which is made mode 0660 (one handed over on standard input only "
     "when set)"},
    {Setting::FastCgiUser, "FastCGI", "User", K::Account, account_problem, "none", kNoLimit,
     kNoLimit, "", "", false,
     "started as root (with `--fastcgi` or a socket on standard input), the process switches to "
     "this account once its socket is bound; without it a root start is refused unless "
     "`--allow-root` is given"},
    {Setting::AnswerMemory, "Answers", "MemoryBytes", K::Number, nullptr, "1048576", 4096,
     268435456, "bytes", "", true,
     "bytes of a listing held in memory; a longer one goes on in an unnamed temporary file in "
     "TempFolder, gone with the request, and is sent from there"},
    {Setting::TempFolder, "Answers", "TempFolder", K::Text, nullptr, "/var/tmp", kNoLimit, kNoLimit,
     "", "", true,
     "folder of those temporary files (the service unit makes /var/tmp private to it, and lets "
     "the service write nowhere else but /tmp); one the program cannot write in fails such a "
     "listing with the error page, and `--check` makes a file there as the service's account"},
}});

// declaration uses the id as an index into the table, so a row out of place would hand one setting
// the section, limits and default of another. This compares each row's id with its position.
constexpr bool ids_in_order() {
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        if (static_cast<std::size_t>(kTable[i].id) != i)
            return false;
    }
    return true;
}
static_assert(ids_in_order(), "the table lists the settings in the order of their ids");

// Catches at compile time a default that the program would refuse if an operator wrote it, such as
// "0" in a row whose minimum is 1.
constexpr bool defaults_read() {
    for (const SettingDeclaration& setting : kTable) {
        if (!default_reads(setting))
            return false;
    }
    return true;
}
static_assert(defaults_read(),
              "each number's default is digits within its limits, or what 0 means at a minimum "
              "of 0");
// ids_in_order sees only the rows that are there; this ties their number to the last id. It names
// TempFolder as that last one, so a setting added after it must take its place here, and the
// array's size must grow too.
static_assert(static_cast<std::size_t>(Setting::TempFolder) + 1 == kTable.size(),
              "every setting has its line");

// The same limit of nine digits as for the defaults, so that a value and a default are read by one
// rule and the result fits a long.
std::optional<long> whole_number(std::string_view text) noexcept {
    const std::optional<long long> value = digits_value(text, kMaxDigits);
    return value ? std::optional<long>(*value) : std::nullopt;
}

std::string limits_text(const SettingDeclaration& setting) {
    return std::to_string(setting.min) + " to " + std::to_string(setting.max);
}

}  // namespace

// The view stays valid for the life of the process, as the table is a constant. Its order is also
// the order in which settings_problems lists its reasons.
std::span<const SettingDeclaration> setting_table() noexcept {
    return kTable;
}

const SettingDeclaration& declaration(Setting setting) noexcept {
    // No search is needed because ids_in_order holds. The argument must be one of the declared
    // settings, since the index is not checked.
    return kTable[static_cast<std::size_t>(setting)];
}

const SettingDeclaration* find_own_declaration(std::string_view section,
                                               std::string_view key) noexcept {
    // Letter case does not matter: "fastcgi" and "workers" find the row of [FastCGI] Workers.
    // Section and key must both match, as keys such as User and ConnectTimeout occur in more than
    // one section. The pointer leads into the table, and null means that the key is not declared.
    for (const SettingDeclaration& setting : kTable) {
        if (equals_ignoring_ascii_case(section, setting.section) &&
            equals_ignoring_ascii_case(key, setting.key))
            return &setting;
    }
    return nullptr;
}

std::string setting_name(Setting setting) {
    const SettingDeclaration& found = declaration(setting);
    return std::string("[") + found.section + "] " + found.key;
}

std::optional<long> number_within_limits(const SettingDeclaration& setting,
                                         std::string_view value) noexcept {
    // Both limits are inclusive: for Workers, 1 and 128 pass and 129 does not. Text that is no
    // number and a number outside the limits give the same empty result, so a caller that needs
    // the difference, as kind_problem does, asks whole_number first.
    const std::optional<long> number = whole_number(value);
    if (!number || *number < setting.min || *number > setting.max)
        return std::nullopt;
    return number;
}

namespace {

// The judgement of `value` by `setting`'s kind and limits alone.
std::optional<std::string> kind_problem(const SettingDeclaration& setting, std::string_view value) {
    const std::string quoted = "\"" + std::string(value) + "\"";
    switch (setting.kind) {
        case SettingKind::Number:
            // The wording follows the minimum: "abc" is "not a whole number above 0" for Workers,
            // but just "not a whole number" for MaxRequests, where 0 is allowed.
            if (!whole_number(value))
                return quoted + (setting.min > 0 ? " is not a whole number above 0"
                                                 : " is not a whole number");
            // The text is known to be a number here, so only the limits can have failed. A 0 for
            // GracefulStop ends here, as "0 is out of its limits 1 to 3600".
            if (!number_within_limits(setting, value))
                return std::string(value) + " is out of its limits " + limits_text(setting);
            return std::nullopt;
        case SettingKind::Switch:
            if (on_off_switch(value))
                return std::nullopt;
            return quoted + " is neither on nor off";
        case SettingKind::Path:
            // The test for empty must come first, because front() needs at least one character.
            // "/status" passes and "status" does not.
            if (!value.empty() && value.front() == '/')
                return std::nullopt;
            return quoted + " does not start with \"/\"";
        // Address lists, accounts and groups are left to the check of their row. The other kinds
        // accept whatever is written; for Secret this also keeps a password out of the messages,
        // as its rows have no check that could quote it.
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> value_problem(const SettingDeclaration& setting,
                                         std::string_view value) {
    // The kind's reason wins, and the row's check sees only values that the kind has accepted. A
    // row without a check is settled by its kind alone.
    if (auto problem = kind_problem(setting, value))
        return problem;
    if (setting.check != nullptr)
        return setting.check(value);
    return std::nullopt;
}

std::string value_remedy(const SettingDeclaration& setting) {
    switch (setting.kind) {
        case SettingKind::Number: {
            std::string remedy = "write a whole number";
            // Workers has no unit and gives "write a whole number from 1 to 128"; GracefulStop
            // gives "write a whole number of seconds from 1 to 3600".
            if (*setting.unit != '\0')
                remedy += std::string(" of ") + setting.unit;
            remedy += " from " + limits_text(setting);
            // A minimum of 0 means that 0 has a meaning of its own, so such a row needs its
            // zero_means text: KeepAlive ends in "from 0 to 86400 (0: a new connection for every
            // call)".
            if (setting.min == 0)
                remedy += std::string(" (0: ") + setting.zero_means + ")";
            return remedy;
        }
        case SettingKind::Switch:
            return "write 1, true, yes or on (0, false, no or off to switch it off)";
        case SettingKind::Path:
            return "write the path with its leading \"/\", e.g. /status";
        case SettingKind::AddressList:
            return "write numeric addresses separated by commas, or any";
        case SettingKind::Account:
            return "name an existing account";
        case SettingKind::Group:
            return "name an existing group";
        // The kinds left over have no rule in kind_problem, and their rows have no check, so there
        // is nothing more exact to advise. A row of such a kind that is given a check would get
        // this general text.
        default:
            return "correct it";
    }
}

}  // namespace dossierxml
