#include "pool/scoreboard.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "pool/pool_status.hpp"
#include "pool/program_image.hpp"

namespace dossierxml {
namespace {

// What one worker process writes is seen by another: the area is shared across fork.
TEST(Scoreboard, WorkersWritesAreSeenAcrossProcesses) {
    Scoreboard board;
    const std::size_t slot = board.claim_slot(1);
    ASSERT_LT(slot, Scoreboard::kSlots);
    const pid_t child = ::fork();
    if (child == 0) {
        board.set_pid(slot, ::getpid());
        board.request_started(slot, "/Datos", "CODIGO=7");
        board.enter_stage(slot, RequestStage::HistoryCall);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const SlotView view = board.slot(slot);
    EXPECT_EQ(view.pid, child);
    EXPECT_EQ(view.state, WorkerState::Busy);
    EXPECT_EQ(view.path, "/Datos");
    EXPECT_EQ(view.query, "CODIGO=7");
    EXPECT_EQ(view.stage, "history call");
    EXPECT_EQ(view.requests, 1u);
}

TEST(Scoreboard, SlotsRunOutAndComeBack) {
    Scoreboard board;
    // claim_slot scans from index 0, so a new board hands out its slots in order.
    for (std::size_t i = 0; i < Scoreboard::kSlots; ++i)
        ASSERT_EQ(board.claim_slot(1), i);
    EXPECT_EQ(board.claim_slot(1), Scoreboard::kSlots);
    board.release_slot(7);
    // Slot 7 is the only empty one, so the scan passes 0 to 6 and takes it, replacing generation 1
    // with 2.
    EXPECT_EQ(board.claim_slot(2), 7u);
    EXPECT_EQ(board.slot(7).generation, 2u);
}

// A reader racing a writer sees the texts of one request whole, or "unknown", never the path of
// one request with the query or stage of another.
TEST(Scoreboard, AReaderNeverSeesHalfOfOneRequestAndHalfOfAnother) {
    Scoreboard board;
    const std::size_t slot = board.claim_slot(1);
    const std::string a(200, 'a'), b(200, 'b');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done; ++i) {
            const std::string& text = i % 2 == 0 ? a : b;
            board.request_started(slot, "/" + text, text);
            const StageRecord passed[] = {{RequestStage::Start, i % 2 == 0 ? 1 : 2, 0}};
            board.enter_stage(slot, i % 2 == 0 ? RequestStage::HistoryCall : RequestStage::StubCall,
                              passed);
        }
    });
    while (board.slot(slot).path.empty())
        std::this_thread::yield();  // the writer's first request
    int whole = 0, unknown = 0;
    for (int read = 0; read < 20000; ++read) {
        const SlotView view = board.slot(slot);
        if (view.path == "unknown") {
            EXPECT_EQ(view.query, "unknown");
            ++unknown;
            continue;
        }
        const char letter = view.path[1];
        ASSERT_EQ(view.path, "/" + std::string(200, letter));
        ASSERT_EQ(view.query, std::string(200, letter));
        ASSERT_TRUE(view.stage == "start" ||
                    view.stage == (letter == 'a' ? "history call" : "stub call"))
            << view.stage;
        if (view.stage != "start") {
            ASSERT_EQ(view.stages.substr(0, 8), letter == 'a' ? "start 0." : "start x2");
        }
        ++whole;
    }
    done = true;
    writer.join();
    EXPECT_GT(whole, 0);
    std::cout << whole << " whole reads, " << unknown << " unknown\n";
}

// The stages are stored as records and written out by the reader as the slow log writes them:
// the passed ones with their counts and times, cut at 255 bytes, then the one in progress timed
// until now; nothing once the request ended.
TEST(Scoreboard, StagesAreWrittenOutByTheReader) {
    Scoreboard board;
    const std::size_t slot = board.claim_slot(1);
    board.request_started(slot, "/Datos", "CODIGO=7");
    const std::vector<StageRecord> passed = {{RequestStage::Start, 1, 0.001},
                                             {RequestStage::Statement, 12, 0.052}};
    board.enter_stage(slot, RequestStage::Writing, passed);
    SlotView view = board.slot(slot);
    EXPECT_EQ(view.stage, "writing");
    EXPECT_EQ(stages_text(passed), "start 0.00 s, statement x12 0.05 s");
    EXPECT_TRUE(std::regex_match(view.stages, std::regex("start 0\\.00 s, statement x12 0\\.05 s, "
                                                         "writing [0-9]+\\.[0-9]{2} s")))
        << view.stages;

    // More stages than the text keeps: the passed ones are cut at 255 bytes, as the slow log's
    // text of the same records would be.
    std::vector<StageRecord> many;
    for (int i = 0; i < 60; ++i)
        many.push_back({i % 2 == 0 ? RequestStage::Statement : RequestStage::HistoryCall, 1, 1.5});
    board.enter_stage(slot, RequestStage::StubCall, many);
    view = board.slot(slot);
    const std::string cut = stages_text(many).substr(0, 255);
    ASSERT_EQ(view.stages.substr(0, cut.size()), cut);
    EXPECT_EQ(view.stages.substr(cut.size(), 12), ", stub call ");

    board.request_finished(slot, false, false);
    EXPECT_EQ(board.slot(slot).stages, "");
    EXPECT_EQ(board.slot(slot).stage, "stub call");
}

TEST(Scoreboard, ServiceGatesHoldTheirLimitAndComeBackFromAKilledWorker) {
    Scoreboard board;
    const std::size_t a = board.claim_slot(1), b = board.claim_slot(1);
    // With limit 2 the count goes from 0 to 1 to 2; the third try finds 2 >= 2 and is refused
    // without changing it.
    EXPECT_TRUE(board.try_acquire_service(a, 0, 2));
    EXPECT_TRUE(board.try_acquire_service(b, 0, 2));
    EXPECT_FALSE(board.try_acquire_service(a, 0, 2));
    EXPECT_TRUE(board.try_acquire_service(a, 1, 2)) << "each service has its own places";
    board.release_service(b, 0);
    EXPECT_EQ(board.services_in_use(0), 1u);
    board.release_services_of(a);  // its worker was killed holding two places
    EXPECT_EQ(board.services_in_use(0), 0u);
    EXPECT_EQ(board.services_in_use(1), 0u);
}

// The status shows the busy request's path, never its query; the Prometheus form has a # TYPE
// line before each metric and a number on each sample line.
TEST(PoolStatus, CountsAndNoQueryString) {
    Scoreboard board;
    board.set_generation(3);
    const std::size_t idle = board.claim_slot(3), busy = board.claim_slot(3);
    board.set_pid(idle, 101);
    board.set_pid(busy, 102);
    board.request_started(idle, "/listar", "");
    board.request_finished(idle, false, false);
    board.request_started(idle, "/x", "");
    board.request_finished(idle, true, true);
    board.request_started(busy, "/Datos", "CODIGO=secret");
    // Five connections: two the workers accepted and have alone, three the hub holds.
    board.own_connection_opened(idle);
    board.own_connection_opened(busy);
    for (int i = 0; i < 4; ++i)
        board.hub_connection_taken();
    board.hub_connection_closed();
    board.count_handed();
    board.count_killed();
    board.count_restarted();
    ASSERT_TRUE(board.try_acquire_service(busy, 0, 4));

    const std::string text = status_text(board);
    for (const char* line :
         {"generation: 3\n", "workers: 2 total, 1 busy, 1 idle\n", "requests served: 2\n",
          "requests failed: 2\n", "requests killed by RequestTimeout: 1\n", "requests slow: 1\n",
          "workers restarted: 1\n", "workers waiting on a slow history service: 1\n",
          "workers waiting on a slow tax stub service: 0\n",
          "connections: 5 held, 1 being answered\n", "connections handed: 1\n",
          "worker 101 generation 3 idle requests 2\n",
          "worker 102 generation 3 busy requests 1 /Datos "})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The program the generation runs: this test's own file, version and build time.
    EXPECT_NE(text.find("\nprogram: " + running_program().path + " " + program_version() +
                        " (built " + program_build_stamp() + ")\n"),
              std::string::npos)
        << text;
    const std::string prometheus = status_prometheus(board);
    for (const std::string& shown : {text, prometheus})
        EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;

    std::istringstream lines(prometheus);
    std::string line, typed, type_of;
    const std::regex sample(R"(([a-z_]+)(\{[a-z]+="[^"]*"(,[a-z]+="[^"]*")*\})? ([0-9.]+|\+Inf))");
    const std::regex type(R"(# TYPE ([a-z_]+) (counter|gauge|histogram))");
    int samples = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, type)) {
            typed = m[1];
            type_of = m[2];
        } else if (line.rfind("# HELP ", 0) != 0) {
            ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
            const std::string name = m[1];
            if (type_of == "histogram")
                EXPECT_TRUE(name == typed + "_bucket" || name == typed + "_sum" ||
                            name == typed + "_count")
                    << line;
            else
                EXPECT_EQ(name, typed) << line;
            ++samples;
        }
    }
    // 17 single samples (3 of them the pool's connections); histograms of 6 + 2 + 6 label
    // sets with 15 buckets, a sum and a count.
    EXPECT_EQ(samples, 17 + (6 + 2 + 6) * 17);
    EXPECT_NE(prometheus.find("\ndossierxml_requests_total 2\n"), std::string::npos);
    EXPECT_NE(prometheus.find("dossierxml_workers{state=\"busy\"} 1\n"), std::string::npos);
    EXPECT_NE(prometheus.find("dossierxml_outside_waiting{service=\"history\"} 1\n"),
              std::string::npos);
    EXPECT_NE(prometheus.find("\ndossierxml_connections 5\n"), std::string::npos);
    EXPECT_NE(prometheus.find("\ndossierxml_connections_answering 1\n"), std::string::npos);
    EXPECT_NE(prometheus.find("\ndossierxml_connections_handed_total 1\n"), std::string::npos);
}

}  // namespace
}  // namespace dossierxml
