#include "config/settings.hpp"

#include "config/diagnostics.hpp"
#include "config/setting_numbers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "db/odbc.hpp"
#include "tests/support/process.hpp"

namespace dossierxml {
namespace {

class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("WINDIR");
        had_windir_ = old != nullptr;
        if (had_windir_)
            old_windir_ = old;
        setenv("WINDIR", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        if (had_windir_) {
            setenv("WINDIR", old_windir_.c_str(), 1);
        } else {
            unsetenv("WINDIR");
        }
    }
    void write(const std::string& name, const std::string& text) {
        testing::write_file(dir_.path() + "/" + name, text);
    }
    testing::TempDir dir_;
    bool had_windir_ = false;
    std::string old_windir_;
};

TEST_F(SettingsTest, ReadsValuesWithTheProfileRules) {
    write("ADUANA.INI",
          "; a comment\n[OTHER]\nUSER=wrong\n[ Config ]\n  user  =  alice  \nPASS=\"p=w ord\"\n"
          "QUOTED='single'\nEMPTY=\nHALF=\"open\n");
    EXPECT_EQ(get_ini("ADUANA.INI", "CONFIG", "USER"), "alice");
    EXPECT_EQ(get_ini("ADUANA.INI", "config", "user"), "alice");
    EXPECT_EQ(get_ini("ADUANA.INI", "CONFIG", "PASS"), "p=w ord");
    EXPECT_EQ(get_ini("ADUANA.INI", "CONFIG", "QUOTED"), "single");
    EXPECT_EQ(get_ini("ADUANA.INI", "CONFIG", "EMPTY"), "");
    EXPECT_EQ(get_ini("ADUANA.INI", "CONFIG", "HALF"), "\"open");
    EXPECT_EQ(get_ini("ADUANA.INI", "CONFIG", "MISSING"), "");
    EXPECT_EQ(get_ini("ADUANA.INI", "NOSECTION", "USER"), "");
    EXPECT_EQ(get_ini("NOFILE.INI", "CONFIG", "USER"), "");
}

// A frozen process reads each file once: the settings folder's at the freeze, any other at its
// first use, with the same rules as an unfrozen read; edits after that change nothing until it
// thaws.
TEST_F(SettingsTest, FrozenSettingsKeepWhatTheFilesHeldWhenFirstRead) {
    const std::string own = settings_path("").substr(dir_.path().size() + 1);
    const std::string rules =
        "[OTHER]\nUSER=wrong\n[ Config ]\n user = alice \nPASS=\"p=w\"\n"
        "USER=second\n[broken\nUSER=hidden\n";
    write(own, rules);
    write("ADUANA.INI", rules);
    freeze_settings();
    write(own, "[Config]\nUSER=edited\n");
    write("ADUANA.INI", "[Config]\nUSER=edited before its first use\n");
    const struct {
        std::string file, section, key, value;
    } cases[] = {
        {"", "CONFIG", "USER", "alice"},
        {"", "config", "pass", "p=w"},
        {"", "OTHER", "USER", "wrong"},
        {"", "broken", "USER", ""},
        {"ADUANA.INI", "Config", "USER", "alice"},
        {"NOFILE.INI", "Config", "USER", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_ini(c.file, c.section, c.key), c.value) << c.file << " " << c.key;
    // ADUANA.INI, in the settings folder, was read at the freeze: what it held then stays.
    write("ADUANA.INI", "[Config]\nUSER=edited\n");
    write("NOFILE.INI", "[Config]\nUSER=new\n");
    EXPECT_EQ(get_ini("ADUANA.INI", "Config", "USER"), "alice");
    EXPECT_EQ(get_ini("NOFILE.INI", "Config", "USER"), "");
    thaw_settings();
    EXPECT_EQ(get_ini("", "Config", "USER"), "edited");
    EXPECT_EQ(get_ini("NOFILE.INI", "Config", "USER"), "new");
}

// A reload freezes the settings afresh, or puts back those it had when it refuses the new ones;
// the diagnostics switch follows each generation, in a process that read it before.
TEST_F(SettingsTest, RestoredSettingsAndTheDiagnosticsSwitchFollowEachFreeze) {
    const std::string own = settings_path("").substr(dir_.path().size() + 1);
    write(own, "[Log]\nErrors=0\n[Services]\nTimeout=12\n");
    freeze_settings();
    EXPECT_FALSE(diagnostics_enabled());
    FrozenSettingsCopy running = frozen_settings_copy();
    write(own, "[Log]\nErrors=1\n[Services]\nTimeout=abc\n");
    freeze_settings();
    EXPECT_TRUE(diagnostics_enabled());
    EXPECT_EQ(setting_text(Setting::ServicesTimeout), "abc");
    restore_frozen_settings(std::move(running));
    EXPECT_FALSE(diagnostics_enabled());
    EXPECT_EQ(setting_number(Setting::ServicesTimeout), 12);
    thaw_settings();
    EXPECT_TRUE(diagnostics_enabled());
    write(own, "[Log]\nErrors=1\n");
    EXPECT_EQ(setting_number(Setting::ServicesTimeout), 30);
    thaw_settings();  // a new generation: the next test reads the switch afresh
}

TEST_F(SettingsTest, CutsLongValuesAt2047Characters) {
    write("long.ini", "[S]\nK=" + std::string(3000, 'x') + "\n");
    EXPECT_EQ(get_ini("long.ini", "S", "K"), std::string(2047, 'x'));
    // Characters, not bytes: a two-byte "ñ" counts once; a character outside the 16-bit range
    // counts twice and is left out whole when only half of it fits.
    write("accent.ini", "[S]\nK=" + std::string(2046, 'x') + "ñyz\n");
    EXPECT_EQ(get_ini("accent.ini", "S", "K"), std::string(2046, 'x') + "ñ");
    write("emoji.ini", "[S]\nK=" + std::string(2046, 'x') + "😀z\n");
    EXPECT_EQ(get_ini("emoji.ini", "S", "K"), std::string(2046, 'x'));
}

TEST_F(SettingsTest, ResolvesFileNamesAgainstTheSettingsDirectory) {
    // The empty name is the program's own file: this test binary's name with ".ini".
    write("unit_tests.ini", "[Services]\nTimeout=12\nConnectTimeout=x\n");
    EXPECT_EQ(get_ini("", "Services", "Timeout"), "12");
    EXPECT_EQ(own_setting_number("Services", "Timeout", 30), 12);
    EXPECT_EQ(own_setting_number("Services", "ConnectTimeout", 10), 10);
    EXPECT_EQ(own_setting_number("Services", "Missing", 7), 7);
    EXPECT_EQ(settings_path("ADUANA.INI"), dir_.path() + "/ADUANA.INI");
    EXPECT_EQ(settings_path("/etc/x.ini"), "/etc/x.ini");
    write("full.ini", "[S]\nK=v\n");
    EXPECT_EQ(get_ini(dir_.path() + "/full.ini", "S", "K"), "v");
}

TEST_F(SettingsTest, ReadsDatabaseTimeLimitsKeepingDefaultsForUnusableValues) {
    EXPECT_EQ(database_time_limits().connect.count(), 10);  // no file at all
    EXPECT_EQ(database_time_limits().query.count(), 30);
    const struct {
        std::string value;
        long connect, query;
    } cases[] = {
        {"7", 7, 7},
        {"\"12\"", 12, 12},
        {"", 10, 30},
        {"0", 10, 30},
        {"-5", 10, 30},
        {"5s", 10, 30},
        {"1.5", 10, 30},
        {"9999999999", 10, 30},
        // Within the table's limits (1 to 3600 and 1 to 86400 seconds), or the default.
        {"3600", 3600, 3600},
        {"86400", 10, 86400},
        {"999999999", 10, 30},
    };
    for (const auto& c : cases) {
        write("unit_tests.ini",
              "[Database]\nConnectTimeout=" + c.value + "\nQueryTimeout=" + c.value + "\n");
        const DatabaseTimeLimits limits = database_time_limits();
        EXPECT_EQ(limits.connect.count(), c.connect) << c.value;
        EXPECT_EQ(limits.query.count(), c.query) << c.value;
    }
}

TEST_F(SettingsTest, FallsBackToEtcWithoutWindir) {
    unsetenv("WINDIR");
    EXPECT_EQ(settings_dir(), "/etc/dossierxml");
    EXPECT_EQ(settings_path("ADUANA.INI"), "/etc/dossierxml/ADUANA.INI");
}

TEST(SettingValues, SwitchesAndWholeNumbers) {
    for (const char* on : {"1", "true", "TRUE", "yes", "Yes", "on", "ON"})
        EXPECT_EQ(on_off_switch(on), true) << on;
    for (const char* off : {"0", "false", "False", "no", "NO", "off", "Off"})
        EXPECT_EQ(on_off_switch(off), false) << off;
    for (const char* neither : {"", "2", "y", "enable", " on", "onn"})
        EXPECT_EQ(on_off_switch(neither), std::nullopt) << neither;

    EXPECT_EQ(positive_whole_number("1"), 1);
    EXPECT_EQ(positive_whole_number("999999999"), 999999999);
    for (const char* bad : {"", "0", "-5", "+5", "abc", "5s", "1 0", "1000000000", "1.5"})
        EXPECT_EQ(positive_whole_number(bad), std::nullopt) << bad;
}

TEST_F(SettingsTest, ListsEveryKeyInFileOrder) {
    write("all.ini", "top=1\n[ Log ]\n Errors = 'yes' \n[broken\nKey=v\n[Services]\nA=\n");
    std::vector<std::string> seen;
    for (const SettingEntry& entry : settings_entries(dir_.path() + "/all.ini"))
        seen.push_back(entry.section + "|" + entry.key + "|" + entry.value);
    // A key under a header without "]" belongs to no section.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"|top|1", "Log|Errors|yes", "|Key|v", "Services|A|"}));
    EXPECT_TRUE(settings_entries(dir_.path() + "/missing.ini").empty());
}

TEST_F(SettingsTest, TellsAnUnreadableFileFromAMissingOne) {
    write("ok.ini", "[A]\nb=c\n");
    EXPECT_EQ(unreadable_file_reason(dir_.path() + "/ok.ini"), std::nullopt);
    EXPECT_EQ(unreadable_file_reason(dir_.path() + "/missing.ini"), std::nullopt);
    // A folder where the file should be opens but does not read.
    EXPECT_EQ(unreadable_file_reason(dir_.path()), "Is a directory");
}

}  // namespace
}  // namespace dossierxml
