#include "pool/pool_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/setting_numbers.hpp"
#include "config/setting_table.hpp"
#include "config/settings.hpp"
#include "fastcgi/fastcgi_connection.hpp"
#include "tests/support/process.hpp"

namespace dossierxml {
namespace {

// The structs' own initial values are the table's defaults, and the pool's bound on its workers
// is the table's limit of Workers and of MaxWaiting: a default or a limit changed in the table
// alone would otherwise hold only where the file is read.
TEST(SettingDefaults, TheStructsStartFromTheTablesDefaults) {
    const auto number = [](Setting setting) { return declaration(setting).default_number; };
    const PoolSettings pool;
    EXPECT_EQ(pool.workers, number(Setting::Workers));
    EXPECT_EQ(pool.max_requests, number(Setting::MaxRequests));
    EXPECT_EQ(pool.request_timeout.count(), number(Setting::RequestTimeout));
    EXPECT_EQ(pool.slow_log.count(), number(Setting::SlowLog));
    EXPECT_EQ(pool.graceful_stop.count(), number(Setting::GracefulStop));
    EXPECT_EQ(pool.max_worker_memory_mib, number(Setting::MaxWorkerMemory));
    EXPECT_EQ(pool.max_waiting, number(Setting::MaxWaiting));
    EXPECT_EQ(pool.status_path, "") << declaration(Setting::StatusPath).default_text;
    EXPECT_EQ(kMaxWorkers, declaration(Setting::Workers).max);
    EXPECT_EQ(kMaxWorkers, declaration(Setting::MaxWaiting).max);

    const ConnectionLimits connection;
    EXPECT_EQ(connection.max_params, number(Setting::MaxParams));
    EXPECT_EQ(connection.idle_timeout, std::chrono::seconds(number(Setting::IdleTimeout)));

    const DatabaseTimeLimits database;
    EXPECT_EQ(database.connect.count(), number(Setting::DatabaseConnectTimeout));
    EXPECT_EQ(database.query.count(), number(Setting::DatabaseQueryTimeout));
}

// The service's own settings file in a folder of the test's own, as WINDIR.
class PoolSettingsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("WINDIR");
        old_windir_ = old == nullptr ? std::nullopt : std::optional<std::string>(old);
        setenv("WINDIR", dir_.path().c_str(), 1);
    }
    void TearDown() override {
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

TEST_F(PoolSettingsFile, NamesEachSettingThatDoesNotReadWithItsValue) {
    write(
        "[FastCGI]\nWorkers=abc\nGracefulStop=0\nAllowedClients=127.0.0.1, localhost\n"
        "User=no-such-account-dossierxml\nSocketGroup=no-such-group-dossierxml\n"
        "StatusPath=/status\nMaxRequests=0\n[Services]\nKeepAlive=0\nSlowAfterMs=60001\n");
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
    write("[FastCGI]\nWorkers=128\nGracefulStop=1\nAllowedClients=any\nUser=root\n");
    EXPECT_EQ(settings_problems(), std::vector<std::string>{});
}

TEST_F(PoolSettingsFile, AFileThatDoesNotReadLeavesTheFrozenSettingsAsTheyWere) {
    write("[FastCGI]\nWorkers=3\n");
    freeze_settings();
    write("[FastCGI]\nWorkers=abc\n");
    EXPECT_EQ(freeze_settings_if_they_read(),
              std::vector<std::string>{"[FastCGI] Workers: \"abc\" is not a whole number above 0"});
    EXPECT_EQ(read_pool_settings().workers, 3u);
    write("[FastCGI]\nWorkers=5\n");
    EXPECT_EQ(freeze_settings_if_they_read(), std::vector<std::string>{});
    EXPECT_EQ(read_pool_settings().workers, 5u);
}

}  // namespace
}  // namespace dossierxml
