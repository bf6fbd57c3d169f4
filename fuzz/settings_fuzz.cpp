// The settings reader over any file bytes and any section and key names.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "config/setting_numbers.hpp"
#include "config/setting_table.hpp"
#include "config/settings.hpp"
#include "fuzz/fuzz_check.hpp"
#include "util/encoding.hpp"

using namespace dossierxml;
using dossierxml::fuzz::require;

namespace {

// A settings folder of this process's own, used as WINDIR.
const std::string& settings_folder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/dossierxml-fuzz-settings-XXXXXX";
        const char* made = mkdtemp(pattern);
        require(made != nullptr, "a temporary folder");
        setenv("WINDIR", made, 1);
        return std::string(made);
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string section = input.ConsumeRandomLengthString(32);
    const std::string key = input.ConsumeRandomLengthString(32);
    const std::string file = input.ConsumeRemainingBytesAsString();
    // The program's own file is named after the program.
    const std::string path = settings_folder() + "/fuzz_settings.ini";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file;

    const std::string value = get_ini(path, section, key);
    require(get_ini("", section, key) == value, "the own file is the same file", file);
    require(get_ini("fuzz_settings.ini", section, key) == value, "a bare name is in the folder",
            file);
    require(utf16_length(value) <= 2047, "a value has at most 2047 characters", value);
    // (A lone CR is no line break for the reader: it may stay inside a value.)
    require(value.find('\n') == std::string::npos, "a value is one line", value);

    const long number = own_setting_number(section, key, 7);
    require(number > 0, "a number setting is positive", value);
    if (const auto whole = positive_whole_number(value))
        require(*whole > 0 && *whole <= 999999999, "one to nine digits above 0", value);
    (void)on_off_switch(value);
    // The table's judgement of a value agrees with what its readers take.
    for (const SettingDeclaration& setting : setting_table()) {
        const bool reads = !value_problem(setting, value).has_value();
        if (setting.kind == SettingKind::Number)
            require(reads == number_within_limits(setting, value).has_value(),
                    "a number reads exactly when it is within its limits", value);
        if (setting.kind == SettingKind::Switch)
            require(reads == on_off_switch(value).has_value(), "a switch reads as on or off",
                    value);
    }

    // Every key as the file lists it, each value read by the same rules.
    for (const SettingEntry& entry : settings_entries(path)) {
        require(utf16_length(entry.value) <= 2047, "a listed value has at most 2047 characters",
                entry.value);
        // (A lone CR is no line break for the reader: it may stay inside a key or a value.)
        require((entry.section + entry.key + entry.value).find('\n') == std::string::npos,
                "a listed entry is one line", file);
    }
    return 0;
}
