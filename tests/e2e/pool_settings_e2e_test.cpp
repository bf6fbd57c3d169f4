// Settings that do not read, end to end against the pool: a start with one is refused with exit
// code 2 naming it; a reload with one is refused while the running generation serves on under
// load; a reload that switches the diagnostics on applies them to the next failure. Runs in the
// pool suite (DOSSIERXML_POOL_SUITE set).
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/pool_fixture.hpp"

namespace dossierxml::testing {
namespace {

class PoolSettingsTest : public PoolTest {
  protected:
    // Waits until the log of `pool` holds `text`; false after `limit`.
    static bool wait_for_log(FastcgiProcess& pool, const std::string& text,
                             std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto give_up = Clock::now() + limit;
        while (pool.log().find(text) == std::string::npos) {
            if (Clock::now() >= give_up)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Waits until every worker of the pool is of `generation`; the last status page seen.
    static std::string wait_for_generation(FastcgiProcess& pool, int generation) {
        const std::string current = "generation: " + std::to_string(generation) + "\n";
        const std::string older = " generation " + std::to_string(generation - 1) + " ";
        std::string status;
        const auto give_up = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < give_up) {
            status = pool.request(request_params("/status", "")).out;
            if (status.find(current) != std::string::npos &&
                status.find(older) == std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status;
    }
};

// A setting of each kind that does not read, and how the refusal names it.
const struct BadSetting {
    std::string lines;  // written after the pool's own lines, in [FastCGI]
    std::string named;
} kBadSettings[] = {
    {"Workers=abc\n", "[FastCGI] Workers: \"abc\" is not a whole number above 0"},
    {"Workers=200\n", "[FastCGI] Workers: 200 is out of its limits 1 to 128"},
    {"GracefulStop=0\n", "[FastCGI] GracefulStop: 0 is out of its limits 1 to 3600"},
    {"AllowedClients=127.0.0.1,localhost\n",
     "[FastCGI] AllowedClients: \"localhost\" is not a numeric"},
    {"SocketGroup=no-such-group-dossierxml\n", "[FastCGI] SocketGroup: no group named"},
    {"User=no-such-account-dossierxml\n", "[FastCGI] User: no account named"},
    {"[Services]\nTimeout=-5\n", "[Services] Timeout: \"-5\" is not a whole number above 0"},
    {"[Log]\nErrors=maybe\n", "[Log] Errors: \"maybe\" is neither on nor off"},
};

TEST_F(PoolSettingsTest, AStartWithASettingThatDoesNotReadIsRefusedNamingIt) {
    const std::string socket = settings_.path() + "/refused.sock";
    for (const BadSetting& bad : kBadSettings) {
        write_settings(stubs_.base_url(), bad.lines);
        const ProcessResult result =
            run_process({DOSSIERXML_CGI_PATH, "--fastcgi", socket, "--workers", "2"}, environment(),
                        std::chrono::seconds(10));
        EXPECT_EQ(result.exit_code, 2) << bad.lines << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("dossierxml: " + bad.named), std::string::npos)
            << bad.lines << result.err;
        EXPECT_NE(result.err.find("the service does not start"), std::string::npos) << result.err;
        EXPECT_FALSE(std::filesystem::exists(socket)) << bad.lines;
    }
    // A settings file that cannot be read is refused the same way, with the pool and with the
    // socket on standard input alike, rather than served on defaults or restarted in a loop.
    std::filesystem::remove(ini_path());
    std::filesystem::create_directory(ini_path());
    for (const std::vector<std::string>& how :
         {std::vector<std::string>{"--fastcgi", socket, "--workers", "2"},
          std::vector<std::string>{"--fastcgi", socket, "--workers", "1"}}) {
        std::vector<std::string> argv{DOSSIERXML_CGI_PATH};
        argv.insert(argv.end(), how.begin(), how.end());
        const ProcessResult result = run_process(argv, environment(), std::chrono::seconds(10));
        EXPECT_EQ(result.exit_code, 2) << how.back() << result.err;
        EXPECT_NE(
            result.err.find("dossierxml: the settings file " + ini_path() + " cannot be read ("),
            std::string::npos)
            << result.err;
        EXPECT_FALSE(std::filesystem::exists(socket));
    }
    std::filesystem::remove(ini_path());
}

TEST_F(PoolSettingsTest, AReloadWithASettingThatDoesNotReadKeepsTheRunningGenerationServing) {
    const std::string expected = cgi("/listar", "");
    auto pool = start_pool("StatusPath=/status\n", 4);
    Load load;
    load.start(*pool, 8, request_params("/listar", ""), expected);
    load.wait_for(100);
    for (const BadSetting& bad : kBadSettings) {
        write_settings(stubs_.base_url(), "StatusPath=/status\n" + bad.lines);
        ::kill(pool->process().pid(), SIGHUP);
        EXPECT_TRUE(wait_for_log(*pool, "reload refused: " + bad.named))
            << bad.lines << pool->log();
        const int before = load.answered;
        load.wait_for(before + 50);
        const std::string status = pool->request(request_params("/status", "")).out;
        EXPECT_NE(status.find("generation: 1\n"), std::string::npos) << bad.lines << status;
    }
    // A settings file that cannot be read at all is refused the same way.
    std::filesystem::remove(ini_path());
    std::filesystem::create_directory(ini_path());
    ::kill(pool->process().pid(), SIGHUP);
    EXPECT_TRUE(
        wait_for_log(*pool, "reload refused: the settings file " + ini_path() + " cannot be read"))
        << pool->log();
    load.wait_for(load.answered + 50);
    std::filesystem::remove(ini_path());

    // Once the file reads again, a reload goes ahead.
    write_settings(stubs_.base_url(), "StatusPath=/status\n");
    ::kill(pool->process().pid(), SIGHUP);
    const std::string status = wait_for_generation(*pool, 2);
    EXPECT_NE(status.find("generation: 2\n"), std::string::npos) << status << pool->log();
    load.wait_for(load.answered + 50);
    load.finish();
    EXPECT_EQ(load.wrong, 0) << load.first_wrong;
    EXPECT_TRUE(pool->process().running());
    const std::string log = pool->log();
    std::size_t kept = 0;
    for (std::size_t at = 0; (at = log.find("; generation 1 serves on with the settings it has\n",
                                            at)) != std::string::npos;
         ++at)
        ++kept;
    EXPECT_EQ(kept, std::size(kBadSettings) + 1) << log;
    std::cout << "refused reloads under load: " << load.answered << " requests, log:\n"
              << pool->log();
}

TEST_F(PoolSettingsTest, AReloadThatSwitchesTheDiagnosticsOnLogsTheNextFailure) {
    auto pool = start_pool("StatusPath=/status\n", 2);
    // A malformed escape fails the request with the error page.
    const ProcessResult quiet = pool->request(request_params("/listar", "DESDE=%zz"));
    ASSERT_EQ(quiet.out.rfind("Status: 500", 0), 0u) << quiet.out;
    EXPECT_EQ(quiet.err, "");

    write_settings(stubs_.base_url(), "StatusPath=/status\n[Log]\nErrors=1\n");
    ::kill(pool->process().pid(), SIGHUP);
    const std::string status = wait_for_generation(*pool, 2);
    ASSERT_EQ(status.find(" generation 1 "), std::string::npos) << status;
    const ProcessResult logged = pool->request(request_params("/listar", "DESDE=%zz"));
    EXPECT_EQ(logged.out, quiet.out);
    EXPECT_NE(logged.err.find("/listar?DESDE=%zz: "), std::string::npos) << logged.err;
}

// --workers N is the operator's word for the pool's size: it takes the place of Workers at the
// start and at every reload, whatever the file says then, and the reload's line says so.
TEST_F(PoolSettingsTest, WorkersOnTheCommandLineTakeThePlaceOfTheFilesAtEveryReload) {
    auto pool = start_pool("StatusPath=/status\nWorkers=3\n", 2);
    write_settings(stubs_.base_url(), "StatusPath=/status\nWorkers=5\n");
    ::kill(pool->process().pid(), SIGHUP);
    const std::string status = wait_for_generation(*pool, 2);
    EXPECT_NE(status.find("\nworkers: 2 total,"), std::string::npos) << status;
    EXPECT_TRUE(wait_for_log(*pool,
                             "settings reloaded: generation 2, 2 workers (--workers 2, in "
                             "place of [FastCGI] Workers=5); "))
        << pool->log();
}

}  // namespace
}  // namespace dossierxml::testing
