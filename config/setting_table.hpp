// The one table of the program's settings: every key it reads, declared once with its section,
// kind, the check of what the kind alone cannot judge, default, limits, whether a reload applies
// it and what it means. The code reads typed values through it (setting_numbers.hpp), the
// self-check, a persistent start and a reload judge every value of the file by it
// (value_problem), and the README's and the manual's settings sections are written from it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dossierxml {

// Every setting the program reads.
enum class Setting {
    DuaUser,
    DuaPassword,
    AduanaUser,
    AduanaPassword,
    DatabaseConnectTimeout,
    DatabaseQueryTimeout,
    HistoryUrl,
    TaxStubUrl,
    CaFile,
    ServicesConnectTimeout,
    ServicesTimeout,
    KeepAlive,
    FailuresBeforePause,
    PauseSeconds,
    MaxWaiting,
    SlowAfterMs,
    LogErrors,
    MaxParams,
    IdleTimeout,
    MaxConnections,
    MaxPendingMemory,
    Workers,
    MaxRequests,
    RequestTimeout,
    SlowLog,
    GracefulStop,
    StatusPath,
    ReadyPath,
    MaxWorkerMemory,
    AllowedClients,
    SocketGroup,
    FastCgiUser,
    AnswerMemory,
    TempFolder,
};

enum class SettingKind {
    Text,         // any text
    Secret,       // any text, never shown
    Address,      // scheme and host of an outside service
    File,         // a file the program reads
    Number,       // a whole number within its limits
    Switch,       // on or off
    Path,         // a URL path, starting with "/"
    AddressList,  // numeric client addresses, or "any"
    Account,      // a user account of the system
    Group,        // a group of the system
};

// Why a value of a setting's kind still does not read: what the kind alone cannot judge, such as
// whether the system has the account it names; nullopt when it reads. Never throws but bad_alloc.
using SettingCheck = std::optional<std::string> (*)(std::string_view value);

struct SettingDeclaration {
    Setting id;
    const char* section;  // of the service's own settings file, where every setting is
    const char* key;
    SettingKind kind;
    SettingCheck check;        // run after the kind's own judgement; null when that is all
    const char* default_text;  // what applies when the key is absent or empty, as documented
    long min;                  // Number: the smallest value read; 0 only when it means something
    long max;                  // Number: the largest value read
    const char* unit;          // Number: "seconds", "bytes", ...; empty for a count
    const char* zero_means;    // Number with min 0: what 0 means
    bool reload_applies;       // whether SIGHUP of a persistent process applies a change
    const char* meaning;       // one line for the operator
    long default_number = 0;   // Number: the default's value, read by the table from default_text
};

// Every declared setting, in the order the self-check and the documents show them.
std::span<const SettingDeclaration> setting_table() noexcept;

// The declaration of `setting`. Never throws.
const SettingDeclaration& declaration(Setting setting) noexcept;

// The declaration of `key` in `section` of the service's own file, matched without regard to
// letter case; nullptr when no setting has that name.
const SettingDeclaration* find_own_declaration(std::string_view section,
                                               std::string_view key) noexcept;

// How a setting is named to the operator: "[FastCGI] Workers".
std::string setting_name(Setting setting);

// Why `value` (the text of a key that is set) does not read as `setting` declares it: first the
// kind's judgement ("\"abc\" is not a whole number", "200 is out of its limits 1 to 128"), then
// the row's check ("\"localhost\" is not a numeric IPv4 or IPv6 address (nor \"any\")", "no
// account named \"x\"", "no group named \"x\""). nullopt when it reads. Never throws but
// bad_alloc.
std::optional<std::string> value_problem(const SettingDeclaration& setting, std::string_view value);

// The number `value` stands for under `setting`'s limits; nullopt when value_problem has one.
std::optional<long> number_within_limits(const SettingDeclaration& setting,
                                         std::string_view value) noexcept;

// What to write instead of an unreadable value of `setting`, e.g. "write a whole number of
// seconds from 1 to 3600".
std::string value_remedy(const SettingDeclaration& setting);

}  // namespace dossierxml
