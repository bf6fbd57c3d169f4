// The persistent mode as a pool of worker processes, end to end against the real program on
// SQLite: workers killed or stuck, reloads and stops under load, workers that cannot start, the
// memory limit and the status page. Runs in its own suite (DOSSIERXML_POOL_SUITE set).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <random>
#include <regex>

#include "tests/e2e/pool_fixture.hpp"
#include "tests/support/document_part.hpp"

namespace dossierxml::testing {
namespace {

// Each row is a whole command line run to its end within 10 seconds. A refusal means exit code 2,
// an empty standard output, the row's message on the error output and no socket file.
TEST_F(PoolTest, AWrongWorkersArgumentIsRefusedBeforeAnythingStarts) {
    const std::string socket = settings_.path() + "/refused.sock";
    // The values 0 and 129 sit just outside the accepted range of 1 to 128. Only the first row
    // spells the message out to its end; the others look for its opening words.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--fastcgi", socket, "--workers", "0"}, "--workers takes one whole number from 1 to 128"},
        {{"--fastcgi", socket, "--workers", "129"}, "--workers takes one whole number"},
        {{"--fastcgi", socket, "--workers", "two"}, "--workers takes one whole number"},
        {{"--fastcgi", socket, "--workers"}, "--workers takes one whole number"},
        {{"--fastcgi", socket, "--workers", "2", "more"}, "unknown option 'more'"},
        {{"--fastcgi", socket, "--threads", "2"}, "unknown option '--threads'"},
        {{"--fastcgi", socket, "--workers", "2", "--workers", "3"}, "--workers is given twice"},
        {{"--workers", "2"}, "--workers without --fastcgi ADDRESS needs a listening socket"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{DOSSIERXML_CGI_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult result = run_process(argv, environment(), std::chrono::seconds(10));
        EXPECT_EQ(result.exit_code, 2) << c.args.back();
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // The rows share one socket path, so a file left behind by one row would make the later
        // rows fail too.
        EXPECT_FALSE(std::filesystem::exists(socket)) << c.args.back();
    }
}

// Eight clients keep eight workers busy while one worker is killed. The test takes the list of
// workers first, kills one, waits for the count to recover and then asks for 200 more answers
// before judging the load as a whole.
TEST_F(PoolTest, KillOfOneWorkerFailsAtMostItsRequestAndTheWorkerIsBackWithinASecond) {
    const std::string expected = cgi("/listar", "");
    auto pool = start_pool("", 8);
    const pid_t supervisor = pool->process().pid();
    Load load;
    load.start(*pool, 8, request_params("/listar", ""), expected);
    load.wait_for(200);
    // This has to hold before the list of children is taken: the victim is the first element of
    // that set, and an empty set has no first element to read.
    ASSERT_TRUE(wait_for_workers(supervisor, 8, {}, std::chrono::seconds(2))) << pool->log();
    const std::set<pid_t> workers = children_of(supervisor);
    // The set is ordered, so this is the lowest process id. Which worker dies does not matter, and
    // SIGKILL cannot be caught, so it has no chance to finish its request.
    const pid_t victim = *workers.begin();
    ::kill(victim, SIGKILL);
    const auto killed = Clock::now();
    // The victim's id goes along with the count because eight children alone would not tell a
    // replaced worker from a dead one that is still listed.
    EXPECT_TRUE(wait_for_workers(supervisor, 8, {victim}, std::chrono::seconds(1)))
        << children_of(supervisor).size() << " workers after " << seconds_since(killed) << " s";
    // Read once the pool is back at its size, so the next 200 answers come after the recovery:
    // with 450 here, the load runs on to 650.
    const int at_kill = load.answered;
    load.wait_for(at_kill + 200);
    load.finish();
    // The killed worker was either idle, which leaves no wrong answer, or in the middle of one
    // request, which leaves one. A second wrong answer would mean that the death reached another
    // worker's client.
    EXPECT_LE(load.wrong, 1) << load.first_wrong;
    EXPECT_GE(load.answered, at_kill + 200);
    EXPECT_NE(pool->log().find("worker " + std::to_string(victim) +
                               " died of signal 9 (Killed); a new one is started"),
              std::string::npos)
        << pool->log();
}

// True while `pid` runs (a process that ended but was not yet reaped does not).
bool runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    return static_cast<bool>(stat >> pid_field >> name >> state) && state != "Z";
}

// kill -9 of a worker in the middle of a request on a kept connection fails that request only:
// its connection ends without a byte of an answer, the other kept connection and new ones are
// answered. kill -9 of the supervisor ends the workers.
TEST_F(PoolTest, AKilledWorkerFailsOnlyItsRequestAndAKilledSupervisorEndsTheWorkers) {
    const std::string listing = cgi("/listar", "");
    StandinAnswer slow = kClearedHistory;
    slow.delay = std::chrono::seconds(3);
    history_.set_answer(kHistoryPath, slow);
    auto pool = start_pool("StatusPath=/status\n", 2);
    KeptFastcgiConnection doomed(pool->socket_path()), other(pool->socket_path());
    EXPECT_EQ(other.request(request_params("/listar", "")).out, listing);
    const std::size_t calls = history_.requests().size();
    auto answer = std::async(std::launch::async, [&] {
        return doomed.request(request_params("/Datos", "CODIGO=200"), std::chrono::seconds(20));
    });
    wait_for_history_call(calls);
    const std::string status = pool->request(request_params("/status", "")).out;
    std::smatch busy;
    ASSERT_TRUE(
        std::regex_search(status, busy, std::regex("worker ([0-9]+) generation [0-9]+ busy")))
        << status;
    ASSERT_EQ(::kill(std::stoi(busy[1]), SIGKILL), 0);
    const ProcessResult failed = answer.get();
    EXPECT_EQ(failed.out, "") << "no part of an answer";
    EXPECT_FALSE(failed.timed_out);
    EXPECT_EQ(other.request(request_params("/listar", "")).out, listing);
    EXPECT_EQ(pool->request(request_params("/listar", "")).out, listing);

    const pid_t supervisor = pool->process().pid();
    const std::set<pid_t> workers = children_of(supervisor);
    ASSERT_FALSE(workers.empty());
    ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
    const auto killed = Clock::now();
    for (const pid_t worker : workers) {
        while (runs(worker) && seconds_since(killed) < 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(runs(worker)) << "worker " << worker << " outlived its supervisor";
    }
}

TEST_F(PoolTest, ReloadUnderLoadFailsNothingAndEditedSettingsApplyOnlyAfterIt) {
    const std::string expected = cgi("/Datos", "CODIGO=200");
    // The tax amount must be in the expected text; otherwise answers without any taxes would match
    // it and the load would prove nothing about the stub calls.
    ASSERT_NE(expected.find("11220.03"), std::string::npos) << expected;
    auto pool = start_pool("StatusPath=/status\n", 8);
    Load load;
    load.start(*pool, 8, request_params("/Datos", "CODIGO=200"), expected);
    load.wait_for(300);

    // Edited, not yet reloaded: every stub call still goes to the first stand-in.
    write_settings(other_stubs_.base_url(), "StatusPath=/status\n");
    // Another 300 answers after the edit give the running workers ample occasion to call the new
    // address if they read the file again on their own.
    const int edited = load.answered;
    load.wait_for(edited + 300);
    EXPECT_EQ(other_stubs_.requests().size(), 0u);

    ::kill(pool->process().pid(), SIGHUP);
    // Once the old generation is gone, no request reaches the first stand-in.
    const auto reloaded = Clock::now();
    std::string status;
    while (seconds_since(reloaded) < 30) {
        status = pool->request(request_params("/status", "")).out;
        if (status.find("generation: 2\n") != std::string::npos &&
            status.find(" generation 1 ") == std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(status.find(" generation 1 "), std::string::npos) << status;
    // The count is taken only now because requests still running in the old generation may add to
    // it. From here on it must not move.
    const std::size_t old_calls = stubs_.requests().size();
    const int after = load.answered;
    // The load goes on for at least 300 answers after the switch and at least 2000 in total: 900
    // so far means waiting for 2000, 1900 means waiting for 2200.
    load.wait_for(std::max(after + 300, 2000));
    load.finish();
    EXPECT_EQ(stubs_.requests().size(), old_calls);
    EXPECT_GT(other_stubs_.requests().size(), 0u);
    EXPECT_EQ(load.wrong, 0) << load.first_wrong;
    EXPECT_GE(load.answered, 2000);
    const std::string log = pool->log();
    EXPECT_NE(log.find("settings reloaded: generation 2, 8 workers"), std::string::npos) << log;
    std::cout << "reload under load: " << load.answered << " requests, log:\n" << log;
}

// A pool of one worker (--workers 1, as a web server's bin-path or spawn-fcgi starts it) is a pool
// like any other: a reload and the user signals under load end no request and not it.
TEST_F(PoolTest, APoolOfOneKeepsServingThroughHupUsr1AndUsr2UnderLoad) {
    const std::string expected = cgi("/Datos", "CODIGO=200");
    auto single = start_pool("", 1);
    const pid_t pid = single->process().pid();
    Load load;
    load.start(*single, 4, request_params("/Datos", "CODIGO=200"), expected);
    load.wait_for(50);
    for (int round = 0; round < 3; ++round) {
        for (const int signal : {SIGHUP, SIGUSR1, SIGUSR2}) {
            ASSERT_EQ(::kill(pid, signal), 0);
            const int at_signal = load.answered;
            load.wait_for(at_signal + 20, std::chrono::seconds(30));
            ASSERT_GE(load.answered, at_signal + 20) << "stalled after signal " << signal;
        }
    }
    load.finish();
    EXPECT_TRUE(single->process().running()) << single->log();
    EXPECT_EQ(children_of(pid).size(), 1u) << "a supervisor and its one worker";
    EXPECT_EQ(load.wrong, 0) << load.first_wrong;
    EXPECT_NE(single->log().find("settings reloaded"), std::string::npos) << single->log();
    std::cout << "signals under load: " << load.answered << " requests\n";
}

// A pool of one keeps the settings of its start, in the program and in its outside calls, until
// SIGHUP, and takes the edited file at the first request after it.
TEST_F(PoolTest, APoolOfOneUsesAnEditedTaxStubUrlAfterSighupAndNotBefore) {
    const std::string expected = cgi("/Datos", "CODIGO=200");
    auto single = start_pool("", 1);
    const auto ask = [&] {
        EXPECT_EQ(single->request(request_params("/Datos", "CODIGO=200")).out, expected);
    };
    ask();
    ASSERT_GT(stubs_.requests().size(), 0u);

    write_settings(other_stubs_.base_url(), "");
    for (int i = 0; i < 5; ++i)
        ask();
    EXPECT_EQ(other_stubs_.requests().size(), 0u) << "edited, not reloaded";

    ::kill(single->process().pid(), SIGHUP);
    const auto sent = Clock::now();
    while (other_stubs_.requests().size() == 0 && seconds_since(sent) < 10)
        ask();
    ASSERT_GT(other_stubs_.requests().size(), 0u) << single->log();
    const std::size_t old_calls = stubs_.requests().size();
    for (int i = 0; i < 5; ++i)
        ask();
    EXPECT_EQ(stubs_.requests().size(), old_calls) << "the first stand-in after the reload";
    EXPECT_TRUE(single->process().running());
}

TEST_F(PoolTest, RequestPastTheTimeoutIsKilledLoggedAndItsWorkerReplaced) {
    StandinAnswer stuck = kClearedHistory;
    stuck.delay = std::chrono::seconds(60);
    history_.set_answer(kHistoryPath, stuck);
    // The outside service's own limit is above the pool's: only the pool ends the wait.
    auto pool = start_pool("RequestTimeout=2\n[Services]\nTimeout=60\n", 2);
    const std::string listing = cgi("/listar", "");

    const auto started = Clock::now();
    auto stuck_answer = std::async(std::launch::async, [&] {
        return pool->request(request_params("/Datos", "CODIGO=200"), std::chrono::seconds(30));
    });
    EXPECT_EQ(pool->request(request_params("/listar", "")).out, listing);
    const ProcessResult killed = stuck_answer.get();
    const double seconds = seconds_since(started);
    EXPECT_EQ(killed.exit_code, -1) << "the connection closes without an answer";
    EXPECT_EQ(killed.out, "");
    EXPECT_FALSE(killed.timed_out);
    EXPECT_GE(seconds, 2.0);
    EXPECT_LT(seconds, 2.0 + 1.5);
    EXPECT_EQ(pool->request(request_params("/listar", "")).out, listing);
    // The supervisor writes the line once it has collected the killed worker.
    std::string log = pool->log();
    for (int i = 0; i < 100 && log.find("request killed") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = pool->log();
    }
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex(R"(dossierxml\[[0-9]+\] /Datos\?CODIGO=200: request killed by )"
                   R"(RequestTimeout \(2 s\) after 2 s in stage history call \(start [0-9.]+ )"
                   R"(s, connect [0-9.]+ s, statement x[0-9]+ [0-9.]+ s, history call [0-9.]+ )"
                   R"(s\); worker [0-9]+ replaced)")))
        << log;
    std::cout << log;
    history_.stop();
}

TEST_F(PoolTest, StopLetsTheSlowRequestFinishThenExitsQuietly) {
    const std::string expected = cgi("/Datos", "CODIGO=200");
    StandinAnswer slow = kClearedHistory;
    slow.delay = std::chrono::milliseconds(1500);
    history_.set_answer(kHistoryPath, slow);
    auto pool = start_pool("SlowLog=0\n", 3);
    const std::size_t calls = history_.requests().size();
    auto answer = std::async(std::launch::async,
                             [&] { return pool->request(request_params("/Datos", "CODIGO=200")); });
    wait_for_history_call(calls);
    const auto stopped = Clock::now();
    ::kill(pool->process().pid(), SIGTERM);
    const ProcessResult result = answer.get();
    EXPECT_EQ(result.out, expected);
    EXPECT_TRUE(pool->process().stop(SIGTERM, std::chrono::seconds(5)) ||
                pool->process().exit_code() == 0);
    EXPECT_EQ(pool->process().exit_code(), 0);
    EXPECT_LT(seconds_since(stopped), 1.5 + 2);
    EXPECT_EQ(pool->log(), "") << "a clean start, request and stop write nothing";
}

// The history answer takes 20 seconds and GracefulStop allows one, so the request cannot finish in
// time. Its client gets a closed connection instead of half an answer, and the pool still exits
// with 0.
TEST_F(PoolTest, StopKillsARequestStillRunningAfterGracefulStop) {
    StandinAnswer stuck = kClearedHistory;
    stuck.delay = std::chrono::seconds(20);
    history_.set_answer(kHistoryPath, stuck);
    auto pool = start_pool("GracefulStop=1\n", 2);
    const std::size_t calls = history_.requests().size();
    auto answer = std::async(std::launch::async, [&] {
        return pool->request(request_params("/Datos", "CODIGO=200"), std::chrono::seconds(30));
    });
    wait_for_history_call(calls);
    const auto stopped = Clock::now();
    ::kill(pool->process().pid(), SIGTERM);
    const ProcessResult result = answer.get();
    EXPECT_EQ(result.out, "") << "no part of an answer";
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_TRUE(pool->process().stop(SIGTERM, std::chrono::seconds(5)) ||
                pool->process().exit_code() == 0);
    EXPECT_EQ(pool->process().exit_code(), 0);
    const double seconds = seconds_since(stopped);
    // Less than a second would mean that the worker was killed before its time was up. The clock
    // is read after the pool itself has ended, so the upper bound covers its exit too.
    EXPECT_GE(seconds, 1.0);
    EXPECT_LT(seconds, 1.0 + 1.5);
    EXPECT_TRUE(std::regex_search(
        pool->log(), std::regex(R"(dossierxml\[[0-9]+\]: worker [0-9]+ did not end within )"
                                R"(GracefulStop after it was told to stop: killed\n)")))
        << pool->log();
    history_.stop();
}

// The lines of `log` that contain `text`.
std::size_t lines_with(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at)
        ++count;
    return count;
}

TEST_F(PoolTest, WorkersThatCannotStartStopThePoolWithExitOne) {
    // Preloaded, tests/faults/exit_at_worker_start.cpp makes each worker started once the flag
    // file exists exit at its start, before it says it is ready; the running ones are killed.
    const std::string flag = settings_.path() + "/workers-exit-at-start";
    auto env = environment();
    env["LD_PRELOAD"] = DOSSIERXML_EXIT_AT_WORKER_START;
    env["DOSSIERXML_TEST_EXIT_AT_START"] = flag;
    FastcgiProcess pool(DOSSIERXML_CGI_PATH, env, {"--workers", "3"});
    ASSERT_TRUE(wait_for_workers(pool.process().pid(), 3, {}, std::chrono::seconds(2)));
    write_file(flag, "");
    const auto started = Clock::now();
    for (const pid_t worker : children_of(pool.process().pid()))
        ::kill(worker, SIGKILL);
    while (pool.process().running() && seconds_since(started) < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(pool.process().running());
    EXPECT_EQ(pool.process().exit_code(), 1);
    EXPECT_LT(seconds_since(started), 5);
    const std::string log = pool.log();
    EXPECT_NE(log.find("5 workers in a row ended before they were ready: the pool stops (see the "
                       "lines above for why)"),
              std::string::npos)
        << log;
    // The killed workers had said they were ready: only the five after them count.
    EXPECT_EQ(lines_with(log, "died of signal 9 (Killed); a new one is started"), 3u) << log;
    const std::size_t early = lines_with(log, " exited with status 1");
    EXPECT_GE(early, 5u) << log;
    EXPECT_LE(early, 5u + 3u) << "no restarts past the crash loop\n" << log;
}

// The supervisor checks the outside-service library before it forks a generation: a library of
// another build (its id replaced, found first through LD_LIBRARY_PATH) is named at the start and
// at each reload, and each worker refuses it at its first outside call.
TEST_F(PoolTest, ALibraryOfAnotherBuildIsNamedAtTheStartAndAtEachReload) {
    TempDir other;
    std::string bytes = read_file(std::string(DOSSIERXML_BUILD_DIR) + "/libdossierxml_outbound.so");
    const std::string mark = "dossierxml build id ";
    for (std::size_t at = bytes.find(mark); at != std::string::npos; at = bytes.find(mark, at + 1))
        bytes.replace(at + mark.size(), 16, "0123456789abcdef");
    const std::string library = other.path() + "/libdossierxml_outbound.so";
    write_file(library, bytes);
    write_settings(stubs_.base_url(), "");
    auto env = environment();
    env["LD_LIBRARY_PATH"] = other.path();
    FastcgiProcess pool(DOSSIERXML_CGI_PATH, env, {"--workers", "2"});
    const std::string document = pool.request(request_params("/Datos", "CODIGO=200")).out;
    EXPECT_NE(document.find("Cannot load the outside-service library: " + library +
                            " is of another build (build 0123456789abcdef"),
              std::string::npos)
        << document;
    EXPECT_TRUE(history_.requests().empty());
    // Never loaded: no process of the pool maps the file.
    for (const pid_t member : children_of(pool.process().pid()))
        EXPECT_EQ(read_file("/proc/" + std::to_string(member) + "/maps").find(library),
                  std::string::npos)
            << member;
    ASSERT_EQ(::kill(pool.process().pid(), SIGHUP), 0);
    const auto from = Clock::now();
    while (pool.log().find("generation 2 answers") == std::string::npos && seconds_since(from) < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string line = "the outside-service library cannot be used: " + library +
                             " is of another build (build 0123456789abcdef; this program is build ";
    const std::string log = pool.log();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(log.find("); generation 1 answers the documents that call out with the error page "
                       "\"Cannot load the outside-service library\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("); generation 2 answers"), std::string::npos) << log;
}

// Workers killed from outside one after another (as the OOM killer or an operator may) are no
// crash loop: each had said it was ready.
TEST_F(PoolTest, WorkersKilledEveryThirdOfASecondNeverStopThePool) {
    const std::string expected = cgi("/listar", "");
    auto pool = start_pool("", 4);
    const pid_t supervisor = pool->process().pid();
    ASSERT_TRUE(wait_for_workers(supervisor, 4, {}, std::chrono::seconds(2))) << pool->log();
    Load load;
    load.start(*pool, 8, request_params("/listar", ""), expected);
    load.wait_for(100);
    int kills = 0;
    std::mt19937 pick(20270104);
    for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
        const std::set<pid_t> workers = children_of(supervisor);
        if (!workers.empty()) {
            auto victim = workers.begin();
            std::advance(victim,
                         std::uniform_int_distribution<std::size_t>(0, workers.size() - 1)(pick));
            kills += ::kill(*victim, SIGKILL) == 0 ? 1 : 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const int at_end = load.answered;
    load.wait_for(at_end + 100, std::chrono::seconds(10));
    load.finish();
    EXPECT_TRUE(pool->process().running()) << pool->log();
    EXPECT_GE(kills, 25);
    EXPECT_LE(load.wrong, kills) << load.first_wrong;
    EXPECT_GE(load.answered, at_end + 100) << "still serving after the kills";
    EXPECT_EQ(pool->log().find("the pool stops"), std::string::npos) << pool->log();
    std::cout << "a worker killed every 0.3 s for 10 s: " << kills << " kills, " << load.answered
              << " answers, " << load.wrong << " failed; the pool "
              << (pool->process().running() ? "serves on" : "stopped") << "\n";
}

// A reload refused because the file cannot be read leaves the generation serving with the
// settings it froze, through any number of workers started in place of others: none of them
// reads the file.
TEST_F(PoolTest, ARefusedReloadServesOnThroughTwentyWorkerReplacements) {
    const std::string expected = cgi("/listar", "");
    auto pool = start_pool("MaxRequests=1\n", 2);
    ASSERT_EQ(pool->request(request_params("/listar", "")).out, expected);
    std::filesystem::remove(ini_path());
    std::filesystem::create_directory(ini_path());
    ASSERT_EQ(::kill(pool->process().pid(), SIGHUP), 0);
    const auto from = Clock::now();
    while (pool->log().find("reload refused") == std::string::npos && seconds_since(from) < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int right = 0;
    for (int i = 0; i < 20; ++i) {
        try {
            const auto answer =
                pool->request(request_params("/listar", ""), std::chrono::seconds(10));
            right += answer.out == expected ? 1 : 0;
        } catch (const std::exception&) {
            // The pool is gone: counted as not right.
        }
    }
    const std::string log = pool->log();
    EXPECT_NE(log.find("reload refused: the settings file " + ini_path() + " cannot be read"),
              std::string::npos)
        << log;
    EXPECT_EQ(right, 20) << log;
    EXPECT_TRUE(pool->process().running()) << log;
    EXPECT_EQ(log.find("does not start"), std::string::npos) << log;
    std::cout << "a refused reload, then 20 requests with MaxRequests=1: " << right
              << " answered right; the pool "
              << (pool->process().running() ? "serves on" : "stopped") << "\n";
}

TEST_F(PoolTest, WorkerAboveTheMemoryLimitIsReplacedBeforeItsNextRequest) {
    const std::string listing = cgi("/listar", "");
    const struct {
        long limit_mib;
        bool replaced;
    } cases[] = {
        // A worker holds about 2 MiB before its first request and about 6 MiB after it (the ODBC
        // driver loaded, its connections open): above 4 MiB the answering worker is replaced.
        {4, true},
        {1024, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit_mib);
        auto pool = start_pool("MaxWorkerMemory=" + std::to_string(c.limit_mib) + "\n", 2);
        const pid_t supervisor = pool->process().pid();
        // Both workers must be there before the list is taken, or the count of those gone would be
        // made against an incomplete list.
        ASSERT_TRUE(wait_for_workers(supervisor, 2, {}, std::chrono::seconds(5)));
        const std::set<pid_t> before = children_of(supervisor);
        // One request makes only one worker grow, so with the low limit exactly one of the two is
        // expected to go.
        EXPECT_EQ(pool->request(request_params("/listar", "")).out, listing);
        // The answered worker has either come under the limit or gone, and a new one is there.
        std::set<pid_t> after;
        std::size_t gone = 0;
        const auto asked = Clock::now();
        // The loop ends when the pool has two workers again and the expected number of the first
        // two is missing. With workers 10 and 11 at the start, 11 alone is still in between, while
        // 11 and 12 settle the low-limit case.
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            after = children_of(supervisor);
            gone = 0;
            for (const pid_t pid : before)
                gone += after.count(pid) == 0 ? 1 : 0;
        } while ((after.size() != 2 || gone != (c.replaced ? 1u : 0u)) && seconds_since(asked) < 3);
        EXPECT_EQ(after.size(), 2u);
        EXPECT_EQ(gone, c.replaced ? 1u : 0u);
        for (const pid_t pid : before) {
            if (after.count(pid) != 0) {
                EXPECT_LE(resident_mib(pid), static_cast<std::size_t>(c.limit_mib));
            }
        }
        EXPECT_EQ(pool->request(request_params("/listar", "")).out, listing);
        EXPECT_EQ(pool->log().find("is above MaxWorkerMemory") != std::string::npos, c.replaced)
            << pool->log();
    }
}

TEST_F(PoolTest, WorkerEndsAfterMaxRequestsAndIsReplacedQuietly) {
    auto pool = start_pool("MaxRequests=2\nStatusPath=/status\n", 2);
    const std::string listing = cgi("/listar", "");
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(pool->request(request_params("/listar", "")).out, listing);
    std::string status;
    for (int i = 0; i < 100; ++i) {
        // The status page may be asked many times here and the count must still be exactly 7, so
        // its own requests are not among those served.
        status = pool->request(request_params("/status", "")).out;
        // Counted once written, and replaced once collected: each a moment after the answer.
        if (status.find("requests served: 7\n") != std::string::npos &&
            std::regex_search(status, std::regex("workers restarted: [3-9]\n")))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Seven requests, two per worker: at least three workers ended and were replaced.
    EXPECT_NE(status.find("requests served: 7\n"), std::string::npos) << status;
    // However the seven requests are shared out, three workers reach their limit: 4 and 3 give two
    // ends and one, 7 and 0 give three and none.
    EXPECT_TRUE(std::regex_search(status, std::regex("workers restarted: [3-9]\n"))) << status;
    // This looks at the rows of single workers, where the number follows the word directly; the
    // total line has "served:" in between and does not match. No worker may show more than two
    // requests.
    EXPECT_FALSE(std::regex_search(status, std::regex("requests [3-9]"))) << status;
    EXPECT_EQ(pool->log(), "") << "a planned end is no event";
}

TEST_F(PoolTest, StatusCountsTheRequestsAndNeverShowsAQuery) {
    auto pool = start_pool("StatusPath=/status\nSlowLog=1\n", 2);
    const std::string listing = cgi("/listar", "");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pool->request(request_params("/listar", "")).out, listing);

    // A slow request, seen busy on the status page by path only, then logged with its stages.
    StandinAnswer slow = kClearedHistory;
    slow.delay = std::chrono::milliseconds(1500);
    history_.set_answer(kHistoryPath, slow);
    const std::size_t calls = history_.requests().size();
    auto answer = std::async(std::launch::async, [&] {
        return pool->request(request_params("/Datos", "CODIGO=200&SECRETO=ABC123"));
    });
    wait_for_history_call(calls);
    const std::string busy = pool->request(request_params("/status", "")).out;
    EXPECT_NE(busy.find("workers: 2 total, 1 busy, 1 idle\n"), std::string::npos) << busy;
    EXPECT_TRUE(std::regex_search(busy, std::regex(R"(busy requests [0-9]+ /Datos [0-9.]+ s\n)")))
        << busy;
    EXPECT_EQ(answer.get().exit_code, 0);

    // The worker counts a request once its answer is written, a moment after the client has it.
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text = pool->request(request_params("/status", "")).out;
        if (text.find("requests served: 4\n") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string prometheus =
        pool->request(request_params("/status", "format=prometheus")).out;
    for (const std::string& shown : {busy, text, prometheus}) {
        EXPECT_EQ(shown.find("ABC123"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("CODIGO"), std::string::npos) << shown;
    }
    EXPECT_EQ(text.rfind("Status: 200 OK\r\nContent-Type: text/plain\r\n", 0), 0u) << text;
    for (const char* line :
         {"generation: 1\n", "workers: 2 total, 0 busy, 2 idle\n", "requests served: 4\n",
          "requests failed: 0\n", "requests killed by RequestTimeout: 0\n", "requests slow: 1\n",
          "workers restarted: 0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    for (const char* line :
         {"\n# TYPE dossierxml_requests_total counter\n", "\ndossierxml_requests_total 4\n",
          "\ndossierxml_requests_slow_total 1\n", "\ndossierxml_workers{state=\"idle\"} 2\n"})
        EXPECT_NE(prometheus.find(line), std::string::npos) << line << prometheus;
    // The histograms count each request once, by kind and outcome; the document's time includes
    // its slow history call, which is counted with the calls.
    for (const char* line :
         {"\ndossierxml_request_duration_seconds_count{kind=\"listing\",outcome=\"ok\"} 3\n",
          "\ndossierxml_request_duration_seconds_count{kind=\"listing\",outcome=\"failed\"} 0\n",
          "\ndossierxml_request_duration_seconds_count{kind=\"document\",outcome=\"ok\"} 1\n",
          "\ndossierxml_request_duration_seconds_bucket{kind=\"document\",outcome=\"ok\","
          "le=\"1\"} 0\n",
          "\ndossierxml_request_duration_seconds_bucket{kind=\"document\",outcome=\"ok\","
          "le=\"2.5\"} 1\n",
          "\ndossierxml_request_database_seconds_count{kind=\"listing\"} 3\n",
          "\ndossierxml_request_database_seconds_count{kind=\"document\"} 1\n",
          "\ndossierxml_outside_call_duration_seconds_count{service=\"history\","
          "outcome=\"answered\"} 1\n"})
        EXPECT_NE(prometheus.find(line), std::string::npos) << line << prometheus;
    // The reference parser (and linter) of the Prometheus text format takes it as it is.
    TempDir scrape;
    write_file(scrape.path() + "/metrics", prometheus.substr(prometheus.find("\r\n\r\n") + 4));
    EXPECT_EQ(run_shell("promtool check metrics < " + scrape.path() + "/metrics 2>&1 && echo ok"),
              "ok\n");

    const std::string log = pool->log();
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(/Datos\?CODIGO=200&SECRETO=ABC123: slow request: 1\.[0-9]+ s \(start )"
                        R"([0-9.]+ s, connect [0-9.]+ s, statement( x[0-9]+)? [0-9.]+ s, history )"
                        R"(call 1\.[0-9]+ s, .*writing [0-9.]+ s\)\n)")))
        << log;
    std::cout << log;
}

// A slow tax stub service is charged to the stub's own stage (its call runs beside the history
// call, and what is left of its wait after the history answered is the stub's); the README's
// example of a slow request line is such a line, as this test saw it (the same stages, counts and
// order; DOSSIERXML_WRITE_DOCS=1 writes the one seen here).
TEST_F(PoolTest, ASlowTaxStubIsChargedToItsOwnStageAsTheReadmeShows) {
    StandinAnswer slow = kOneTaxStubs;
    slow.delay = std::chrono::milliseconds(1500);
    stubs_.set_answer(kStubsPath, slow);
    auto pool = start_pool("SlowLog=1\n", 2);
    EXPECT_NE(pool->request(request_params("/Datos", "CODIGO=200")).out.find("11220.03"),
              std::string::npos);
    std::string log;
    for (int i = 0; i < 100 && log.find("slow request") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = pool->log();
    }
    std::smatch found;
    ASSERT_TRUE(std::regex_search(log, found, std::regex(R"(slow request: [^\n]*)"))) << log;
    const std::string line = found.str();
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(, history call 0\.[0-9]+ s, )"))) << line;
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(, stub call 1\.[0-9]+ s, )"))) << line;
    // Its shape: the times are this run's own.
    const auto shape = [](const std::string& text) {
        return std::regex_replace(text, std::regex(R"([0-9]+\.[0-9]+ s)"), "T s");
    };
    const std::string readme = source_dir() + "/README.md";
    const std::string begin = "  <!-- slow request example: begin -->";
    const std::string end = "  <!-- slow request example: end -->";
    const std::string text = read_file(readme);
    const auto from = text.find(begin + "\n"), to = text.find(end + "\n");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const std::string shown = text.substr(from + begin.size() + 1, to - from - begin.size() - 1);
    const std::string expected = "  `" + line + "`\n";
    if (shape(shown) != shape(expected))
        expect_document_part(readme, begin, end, expected, "a slow request's line in the log");
    std::cout << line << "\n";
}

}  // namespace
}  // namespace dossierxml::testing
