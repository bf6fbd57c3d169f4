// One answer, one state of the database: documents fetched through the pool while another client
// changes the dossier's header and one of its containers together, one transaction per change,
// must each show the two from the same change; and a document waiting on a slow outside service
// must hold no lock that keeps another program from committing. Each engine, in the FastCGI
// variant of its suite, on a database of its own (the writer changes it).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/fastcgi_client.hpp"
#include "tests/support/standin_answers.hpp"
#include "tests/support/standin_server.hpp"
#include "tests/support/test_certs.hpp"

namespace dossierxml::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::StandinServer;
using test_support::test_certs;

constexpr const char* kDatabase = "dxonestate";
constexpr int kDossier = 100;
// How long the readers read beside the writer (the test's whole bound, besides start and stop).
constexpr auto kReadFor = 10s;
constexpr int kReaders = 4;

// The statements of one change: the header's client folder and the first container's number
// take the same new value `value`.
std::string change(const std::string& value) {
    const std::string cod = std::to_string(kDossier);
    return "UPDATE d0000006 SET carpeta='" + value + "' WHERE cod=" + cod +
           "; UPDATE dua00021 SET marcas='" + value + "' WHERE cod=" + cod + " AND pre1='P1';";
}

// The text of the first element `tag` at or after `from` within `text`; empty when none.
std::string element_text(const std::string& text, const std::string& tag, std::size_t from = 0,
                         std::size_t* end = nullptr) {
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    const std::size_t start = text.find(open, from);
    if (start == std::string::npos)
        return {};
    const std::size_t stop = text.find(close, start);
    if (stop == std::string::npos)
        return {};
    if (end != nullptr)
        *end = stop;
    return text.substr(start + open.size(), stop - start - open.size());
}

// Whether a document shows its header and its containers from two different changes: the
// header's client folder must be the one container number that a change wrote ("V" and a count).
bool mixes_states(const std::string& document) {
    const std::string folder = element_text(document, "CarpetaCliente");
    const std::size_t containers = document.find("<Contenedores>");
    const std::size_t containers_end = document.find("</Contenedores>");
    std::set<std::string> written;
    for (std::size_t at = containers, end = 0; at < containers_end; at = end) {
        const std::string number = element_text(document, "Numero", at, &end);
        if (number.empty() || end > containers_end)
            break;
        if (number[0] == 'V')
            written.insert(number);
    }
    return written != std::set<std::string>{folder};
}

class OneStateTest : public EngineTest {
  protected:
    void SetUp() override {
        if (!fastcgi_mode())
            GTEST_SKIP() << "runs with the FastCGI variant of the suites";
        Engine& engine = *world().engine;
        const std::string fixtures = source_dir() + "/tests/e2e/";
        engine.create_database(kDatabase,
                               {engine.schema_file("dua"), fixtures + "fixture_dua.sql"});
        write_data_sources(dir_.path(), {{"DUA", engine.dsn_entry(kDatabase)},
                                         {"ADUANA", engine.dsn_entry("dxaduana")}});
        run_shell("printf '%s\\n' \"" + change("V0") + "\" | " + engine.client_command(kDatabase));
    }

    std::map<std::string, std::string> environment(const std::string& settings_dir) {
        return {{"ODBCSYSINI", dir_.path()}, {"WINDIR", settings_dir}};
    }

    // Another client committing one change after the other, as fast as it can, until stopped.
    BackgroundProcess start_writer() {
        const std::string loop = "i=0; while :; do i=$((i+1)); echo \"BEGIN; " + change("V$i") +
                                 " COMMIT;\"; done | " + world().engine->client_command(kDatabase);
        const char* path = std::getenv("PATH");
        return BackgroundProcess({"/bin/sh", "-c", loop},
                                 {{"PATH", path == nullptr ? "/usr/bin:/bin" : path}},
                                 dir_.path() + "/writer.log");
    }

    // Dossiers whose reads fail after the outside calls have started, both numbered, of a broker
    // with credentials: 300 in its containers (before the taxes), 301 in its tariff lines (after).
    void add_broken_dossiers() {
        run_shell(
            "printf '%s\\n' \""
            "INSERT INTO d0000006 (cod, numero, tipo_oper, importador, dua, numerado, aduana, "
            "despachante) VALUES (300, 'P-300', '10', 'X', 123, '2019-03-15 00:00:00', 1, 1), "
            "(301, 'P-301', '10', 'X', 123, '2019-03-15 00:00:00', 1, 1); "
            "INSERT INTO dua00021 (cod, marcas, tamano) VALUES (300, 'C1', 'grande'); "
            "INSERT INTO dua00015 (cod, orden) VALUES (301, 'primera');\" | " +
            world().engine->client_command(kDatabase));
    }

    // A settings folder whose file names the stand-ins; returns its path.
    std::string services_settings() {
        write_file(settings_.path() + "/dossierxml.ini",
                   read_file(world().settings_dir + "/dossierxml.ini") +
                       "\n[Services]\nHistoryUrl=" + history_.base_url() + "\nTaxStubUrl=" +
                       stubs_.base_url() + "\nCAFile=" + test_certs().ca_cert + "\n");
        return settings_.path();
    }

    TempDir dir_;
    TempDir settings_;
    StandinServer history_{test_certs().server_cert, test_certs().server_key};
    StandinServer stubs_;
};

TEST_P(OneStateTest, NoDocumentMixesTwoChanges) {
    FastcgiProcess pool(DOSSIERXML_CGI_PATH, environment(world().settings_dir),
                        {"--workers", std::to_string(kReaders)});
    BackgroundProcess writer = start_writer();
    std::atomic<int> documents{0}, mixed{0}, failed{0};
    std::mutex mutex;
    std::set<std::string> folders;
    std::string first_mixed;
    const auto stop_at = Clock::now() + kReadFor;
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            const auto params = request_params("/Datos", "CODIGO=" + std::to_string(kDossier));
            while (Clock::now() < stop_at) {
                const ProcessResult result = pool.request(params, 30s);
                ++documents;
                if (result.out.rfind("Status: 200 OK\r\n", 0) != 0) {
                    ++failed;
                    continue;
                }
                const std::lock_guard lock(mutex);
                folders.insert(element_text(result.out, "CarpetaCliente"));
                if (mixes_states(result.out) && ++mixed == 1)
                    first_mixed = result.out;
            }
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_TRUE(writer.running()) << read_file(dir_.path() + "/writer.log");
    std::cout << GetParam() << ": " << documents << " documents, " << mixed
              << " mixing two changes, " << folders.size() << " states seen\n";
    EXPECT_EQ(mixed, 0) << "for example:\n" << first_mixed;
    EXPECT_EQ(failed, 0);
    // The writer must have changed the dossier while the documents were read.
    EXPECT_GE(folders.size(), 3U);
}

// SQLite's default journal: a read lock held by the document while it waits on the history
// service would keep the broker's program from committing until the wait ends.
TEST_P(OneStateTest, CommitsWhileADocumentWaitsOnTheHistoryService) {
    if (GetParam() != "sqlite")
        GTEST_SKIP() << "the file lock is SQLite's";
    add_broken_dossiers();
    auto slow_history = cleared_history();
    slow_history.delay = 2s;
    history_.set_answer(kHistoryPath, slow_history);
    stubs_.set_answer(kStubsPath, one_tax_stub());
    FastcgiProcess pool(DOSSIERXML_CGI_PATH, environment(services_settings()), {"--workers", "1"});
    // 200: numbered, of a broker with credentials; 300 the same, whose reads fail after the calls
    // have started (its answer waits on the history all the same).
    const struct {
        int dossier;
        std::string status, holds;
    } cases[] = {{200, "200 OK", "<Cumplido>"}, {300, "500 ", "grande"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dossier);
        const std::size_t calls = history_.requests().size();
        auto document = std::async(std::launch::async, [&] {
            return pool.request(request_params("/Datos", "CODIGO=" + std::to_string(c.dossier)),
                                30s);
        });
        const auto give_up = Clock::now() + 10s;
        while (history_.requests().size() == calls && Clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
        ASSERT_GT(history_.requests().size(), calls);
        // The few statements after the calls have started.
        std::this_thread::sleep_for(300ms);

        const auto started = Clock::now();
        run_shell("printf '%s\\n' \"" + change("W" + std::to_string(c.dossier)) + "\" | " +
                  world().engine->client_command(kDatabase));
        const auto took = Clock::now() - started;
        EXPECT_EQ(document.wait_for(0s), std::future_status::timeout)
            << "the document no longer waited on the history service";
        EXPECT_LT(took, 500ms) << "the commit waited "
                               << std::chrono::duration<double>(took).count() << " s";
        const ProcessResult answer = document.get();
        EXPECT_EQ(answer.out.rfind("Status: " + c.status, 0), 0U) << answer.out;
        EXPECT_NE(answer.out.find(c.holds), std::string::npos) << answer.out;
    }
}

// The outside answers are taken after the reads, yet the failure that wins is the one a document
// written section by section meets first: the history (taken in the header) before any read
// failure; a read failure before the taxes section before the stubs; the stubs before a read
// failure after them.
TEST_P(OneStateTest, TheFirstFailureInTheAnswersOrderWins) {
    if (GetParam() != "sqlite")
        GTEST_SKIP() << "the broken values are SQLite's (its columns take any text)";
    add_broken_dossiers();
    FastcgiProcess pool(DOSSIERXML_CGI_PATH, environment(services_settings()), {"--workers", "1"});
    const auto not_xml = xml_answer("Servicio no disponible");
    const struct {
        int dossier;
        bool history_fails, stubs_fail;
        std::string wins;  // a text of the failure that must be answered
    } cases[] = {
        {300, true, false, "XML parse error"},
        {300, false, true, "grande"},
        {301, false, true, "XML parse error"},
        {301, false, false, "primera"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dossier) + (c.history_fails ? " history" : "") +
                     (c.stubs_fail ? " stubs" : ""));
        history_.set_answer(kHistoryPath, c.history_fails ? not_xml : cleared_history());
        stubs_.set_answer(kStubsPath, c.stubs_fail ? not_xml : one_tax_stub());
        const std::string answer =
            pool.request(request_params("/Datos", "CODIGO=" + std::to_string(c.dossier))).out;
        EXPECT_EQ(answer.rfind("Status: 500 ", 0), 0U) << answer;
        EXPECT_NE(answer.find(c.wins), std::string::npos) << answer;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, OneStateTest, ::testing::ValuesIn(engine_names()));

}  // namespace
}  // namespace dossierxml::testing
