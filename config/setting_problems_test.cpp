/*
 * Runs the judgement of the settings against real files written to a temporary folder. The fixture
 * points WINDIR there, so settings_path leads to the test's own file, and undoes both the variable
 * and the freezing afterwards. One test compares the exact reasons, the other follows a refused
 * and then an accepted reload.
 */
#include "config/setting_problems.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/setting_numbers.hpp"
#include "config/setting_table.hpp"
#include "config/settings.hpp"
#include "tests/support/process.hpp"

namespace dossierxml {
namespace {

// The service's own settings file in a folder of the test's own, as WINDIR.
class SettingProblems : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("WINDIR");
        // Kept as an optional, so that a variable that was unset is unset again rather than left
        // empty.
        old_windir_ = old == nullptr ? std::nullopt : std::optional<std::string>(old);
        setenv("WINDIR", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        // Frozen settings belong to the process and would otherwise reach the next test.
        thaw_settings();
        if (old_windir_)
            setenv("WINDIR", old_windir_->c_str(), 1);
        else
            unsetenv("WINDIR");
    }
    void write(const std::string& text) { testing::write_file(settings_path(""), text); }

    testing::TempDir dir_;
    std::optional<std::string> old_windir_;
};

TEST_F(SettingProblems, NamesEachSettingThatDoesNotReadWithItsValue) {
    write(
        "[FastCGI]\nWorkers=abc\nGracefulStop=0\nAllowedClients=127.0.0.1, localhost\n"
        "User=no-such-account-dossierxml\nSocketGroup=no-such-group-dossierxml\n"
        "StatusPath=/status\nMaxRequests=0\n[Services]\nKeepAlive=0\nSlowAfterMs=60001\n");
    // The order is the table's, not the file's: Services stands before FastCGI, and SocketGroup
    // before User. MaxRequests=0 and KeepAlive=0 give no line because their minimum is 0, whereas
    // GracefulStop starts at 1.
    const std::vector<std::string> expected = {
        "[Services] SlowAfterMs: 60001 is out of its limits 1 to 60000",
        "[FastCGI] Workers: \"abc\" is not a whole number above 0",
        "[FastCGI] GracefulStop: 0 is out of its limits 1 to 3600",
        "[FastCGI] AllowedClients: \"localhost\" is not a numeric IPv4 or IPv6 address (nor "
        "\"any\")",
        "[FastCGI] SocketGroup: no group named \"no-such-group-dossierxml\"",
        "[FastCGI] User: no account named \"no-such-account-dossierxml\"",
    };
    EXPECT_EQ(settings_problems(), expected);
    // 128 workers and a GracefulStop of 1 sit exactly on their limits, which are inclusive.
    write("[FastCGI]\nWorkers=128\nGracefulStop=1\nAllowedClients=any\nUser=root\n");
    EXPECT_EQ(settings_problems(), std::vector<std::string>{});
}

TEST_F(SettingProblems, AFileThatDoesNotReadLeavesTheFrozenSettingsAsTheyWere) {
    write("[FastCGI]\nWorkers=3\n");
    freeze_settings();
    write("[FastCGI]\nWorkers=abc\n");
    EXPECT_EQ(freeze_settings_if_they_read(),
              std::vector<std::string>{"[FastCGI] Workers: \"abc\" is not a whole number above 0"});
    // The file now says abc, yet the 3 frozen earlier is still in force.
    EXPECT_EQ(setting_number(Setting::Workers), 3);
    write("[FastCGI]\nWorkers=5\n");
    EXPECT_EQ(freeze_settings_if_they_read(), std::vector<std::string>{});
    EXPECT_EQ(setting_number(Setting::Workers), 5);
}

}  // namespace
}  // namespace dossierxml
