#include "pool/pool_settings.hpp"

#include <gtest/gtest.h>

#include "config/setting_numbers.hpp"
#include "config/setting_table.hpp"
#include "fastcgi/fastcgi_connection.hpp"
#include "fastcgi_host/connection_hub.hpp"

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

    const HubSettings hub;
    EXPECT_EQ(hub.max_pending_bytes, static_cast<std::size_t>(number(Setting::MaxPendingMemory))
                                         << 20);

    const DatabaseTimeLimits database;
    EXPECT_EQ(database.connect.count(), number(Setting::DatabaseConnectTimeout));
    EXPECT_EQ(database.query.count(), number(Setting::DatabaseQueryTimeout));
}

}  // namespace
}  // namespace dossierxml
