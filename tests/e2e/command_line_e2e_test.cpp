// The program from a shell: --help, --version and the self-check --check [--services], end to
// end against real databases, the stand-in services and an installed copy of the program. Every
// broken set-up must give its own FAIL line and exit code 2; a working one passes whole.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/standin_server.hpp"
#include "tests/support/test_certs.hpp"

namespace dossierxml::testing {
namespace {

using test_support::StandinAnswer;
using test_support::StandinServer;
using test_support::test_certs;
using namespace std::chrono_literals;

// Gives the failing lines in the order printed, which one test compares as a whole. rfind at
// position 0 matches only at the start of a line, so the word FAIL further along does not count.
std::vector<std::string> fail_lines(const std::string& out) {
    std::vector<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("FAIL", 0) == 0)
            found.push_back(line);
    }
    return found;
}

// The newline put before `start` ties the match to the beginning of a line; the second test covers
// the very first line, which has no newline before it. A `start` that itself ends in a newline
// therefore has to match a whole line.
bool has_line_starting(const std::string& out, const std::string& start) {
    return out.find("\n" + start) != std::string::npos || out.rfind(start, 0) == 0;
}

constexpr const char* kHistoryPath = "/luciaws/afxmlhis.aspx";
constexpr const char* kStubsPath = "/ws/wstalonesdua.exe";

class CheckTest : public EngineTest {
  protected:
    CheckTest() : history_(test_certs().server_cert, test_certs().server_key) {}

    // The world's settings file with working [Services] lines and `more`.
    void write_settings(const std::string& more = "", const std::string& services = "") {
        // `services` replaces the three working lines as a whole, so a test that passes it must
        // repeat the ones it still needs. `more` comes straight after them: unless it opens with a
        // section header, its keys belong to [Services].
        write_file(settings_file(),
                   read_file(world().settings_dir + "/dossierxml.ini") + "\n[Services]\n" +
                       (services.empty() ? "HistoryUrl=" + history_.base_url() +
                                               "\nTaxStubUrl=" + stubs_.base_url() +
                                               "\nCAFile=" + test_certs().ca_cert + "\n"
                                         : services) +
                       more);
    }
    std::string settings_file() const { return settings_.path() + "/dossierxml.ini"; }

    // The options go after all of `argv`, so a test can put a wrapper such as prlimit before the
    // program, or name another copy of it, and the options still reach the program. `sources`
    // picks the folder the ODBC driver manager reads its data sources from.
    ProcessResult check(const std::vector<std::string>& options, Sources sources = Sources::Normal,
                        std::vector<std::string> argv = {DOSSIERXML_CGI_PATH}) {
        argv.insert(argv.end(), options.begin(), options.end());
        return run_process(argv, {{"ODBCSYSINI", world().odbc_dirs.at(sources)},
                                  {"WINDIR", settings_.path()},
                                  {"PATH", "/usr/bin:/bin"}});
    }

    // Expects exit code 2 and a FAIL line starting with `start`.
    void expect_fail(const ProcessResult& result, const std::string& start) {
        // One failing check is enough for exit code 2, so several calls can look at different
        // lines of the same run. `start` leaves out the word FAIL and its two blanks, and may stop
        // where the text begins to depend on the engine.
        EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
        EXPECT_TRUE(has_line_starting(result.out, "FAIL  " + start))
            << "no line starting with FAIL  " << start << " in\n"
            << result.out;
    }

    StandinServer history_;
    StandinServer stubs_;
    // Empty until write_settings is called; a test that skips the call runs the program without a
    // settings file.
    TempDir settings_;
};

TEST_P(CheckTest, AWorkingSetUpPassesEveryCheck) {
    // Status 401 with a challenge passes: the check sends no credentials, and a demand for them
    // shows that the service is there.
    history_.set_answer(kHistoryPath, StandinAnswer(401, "text/html", "<html>No</html>",
                                                    {{"WWW-Authenticate", "Basic realm=\"dua\""}}));
    stubs_.set_answer(kStubsPath, StandinAnswer(200, "text/xml", "<TalonesDua/>"));
    write_settings("[Services]\nTimeout=20\nKeepAlive=0\nPauseSeconds=5\n[Log]\nErrors=on\n");
    for (const auto& options :
         {std::vector<std::string>{"--check"}, std::vector<std::string>{"--check", "--services"}}) {
        const ProcessResult result = check(options);
        SCOPED_TRACE(options.back());
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_EQ(result.out.rfind("settings file " + settings_file() + "\n", 0), 0) << result.out;
        EXPECT_EQ(fail_lines(result.out), std::vector<std::string>{});
        EXPECT_TRUE(has_line_starting(result.out, "ok    data source DUA: driver ")) << result.out;
        EXPECT_TRUE(has_line_starting(result.out, "ok    data source ADUANA: driver "));
        EXPECT_TRUE(has_line_starting(result.out, "ok    table d0000006 of DUA: 24 columns"));
        EXPECT_TRUE(has_line_starting(result.out, "ok    table dua00078 of ADUANA: 2 columns"));
        EXPECT_TRUE(has_line_starting(result.out, "ok    [Log] Errors: on"));
        // What the command line decides is said where the file cannot: --workers wins.
        EXPECT_TRUE(has_line_starting(result.out,
                                      "ok    [FastCGI] Workers: not set, 8 applies; a pool started "
                                      "with --workers N runs N instead, also after a reload\n"))
            << result.out;
        EXPECT_TRUE(has_line_starting(result.out, "ok    outside-service library: "));
        // Comparing with options.size() == 2 checks both directions: the line must be there with
        // --services and must be missing with --check alone.
        EXPECT_EQ(has_line_starting(result.out,
                                    "ok    service [Services] HistoryUrl: " + history_.base_url() +
                                        " answered status 401 on " + kHistoryPath + " in "),
                  options.size() == 2)
            << result.out;
        EXPECT_EQ(has_line_starting(result.out,
                                    "ok    service [Services] TaxStubUrl: " + stubs_.base_url() +
                                        " answered status 200 on " + kStubsPath + " in "),
                  options.size() == 2)
            << result.out;
        // Looks at the first four characters of the last line. The search starts at size - 2 to
        // step over the final newline: in "x\nall 9\n", 8 characters long, it starts at 6, finds
        // the newline at 1, and the last line begins at 2.
        EXPECT_EQ(result.out.substr(result.out.rfind('\n', result.out.size() - 2) + 1, 4), "all ");
        EXPECT_EQ(result.err, "");
    }
    // The services were reached once each, without credentials.
    ASSERT_EQ(history_.requests().size(), 1u);
    // Asserted rather than expected, because the lines below index the first request. One request
    // after two runs also shows that --check without --services contacts nobody.
    ASSERT_EQ(stubs_.requests().size(), 1u);
    EXPECT_FALSE(history_.requests()[0].has_header("Authorization"));
    EXPECT_FALSE(stubs_.requests()[0].has_header("Authorization"));
    EXPECT_EQ(stubs_.requests()[0].header("User-Agent").find("BASIC"), std::string::npos);
}

TEST_P(CheckTest, ShowsSettingsWithPasswordsMaskedAndNamesWhatItCannotRead) {
    // The file mixes the kinds of mistake the check tells apart: values that are no number or out
    // of range, a switch that is neither on nor off, names that do not exist on the machine, a
    // misspelt section and an unknown key.
    write_settings(
        "[ADUANA]\nPassword=s3cret-pw\n[Servics]\nTimeout=5\n[Log]\nErrors=maybe\n"
        "[FastCGI]\nWorkers=abc\nMaxParams=0\nThreads=4\nAllowedClients=127.0.0.1, localhost\n"
        "SocketGroup=no-such-group-dossierxml\nUser=no-such-account-dossierxml\n",
        "HistoryUrl=" + history_.base_url() + "\nTaxStubUrl=" + stubs_.base_url() +
            "\nCAFile=" + test_certs().ca_cert + "\nTimeout=-5\nConnectTimeout=abc\n");
    const ProcessResult result = check({"--check"});
    EXPECT_EQ(result.exit_code, 2);
    // Searches for the beginning of the password only, so a line that masks just its end fails
    // too.
    EXPECT_EQ(result.out.find("s3cret"), std::string::npos) << result.out;
    EXPECT_TRUE(has_line_starting(result.out, "ok    [DUA] User: not set"));
    EXPECT_TRUE(has_line_starting(result.out,
                                  "ok    [Services] HistoryUrl: " + history_.base_url() + "\n"));
    // What the persistent mode does with such a file, as a start and a reload do it.
    const std::string kRefused =
        "so a persistent start refuses the file (exit code 2) and a reload keeps the settings in "
        "force; a CGI request takes ";
    // The persistent mode's own settings, which no CGI request reads.
    const std::string kRefusedByThePersistentMode =
        "so a persistent start refuses the file (exit code 2) and a reload keeps the settings in "
        "force. Fix: ";
    const std::string kNoSuchKey =
        "(the manual lists every key: man 8 dossierxml.cgi, FILES) or remove it";
    // The order is the program's, not the file's: ConnectTimeout comes before Timeout though the
    // file has them the other way round, and the names it does not know come last. After kRefused
    // each entry goes on with the default a CGI request takes. MaxParams=0 is reported as outside
    // its limits, while -5 and abc are not whole numbers above 0.
    const std::vector<std::string> expected = {
        "FAIL  [Services] ConnectTimeout: \"abc\" is not a whole number above 0, " + kRefused +
            "10. "
            "Fix: write a whole number of seconds from 1 to 3600",
        "FAIL  [Services] Timeout: \"-5\" is not a whole number above 0, " + kRefused +
            "30. Fix: "
            "write a whole number of seconds from 1 to 3600",
        "FAIL  [Log] Errors: \"maybe\" is neither on nor off, " + kRefused +
            "0 (off). Fix: "
            "write 1, true, yes or on (0, false, no or off to switch it off)",
        "FAIL  [FastCGI] MaxParams: 0 is out of its limits 1 to 67108864, " + kRefused +
            "1048576. "
            "Fix: write a whole number of bytes from 1 to 67108864",
        "FAIL  [FastCGI] Workers: \"abc\" is not a whole number above 0, " + kRefused +
            "8. Fix: "
            "write a whole number from 1 to 128",
        "FAIL  [FastCGI] AllowedClients: \"localhost\" is not a numeric IPv4 or IPv6 address (nor "
        "\"any\"), " +
            kRefusedByThePersistentMode + "write numeric addresses separated by commas, or any",
        "FAIL  [FastCGI] SocketGroup: no group named \"no-such-group-dossierxml\", " +
            kRefusedByThePersistentMode + "name an existing group",
        "FAIL  [FastCGI] User: no account named \"no-such-account-dossierxml\", " +
            kRefusedByThePersistentMode + "name an existing account",
        "FAIL  [Servics] Timeout: not a setting the program reads, so it has no effect. Fix: "
        "check the section and key names " +
            kNoSuchKey,
        "FAIL  [FastCGI] Threads: not a setting the program reads, so it has no effect. Fix: "
        "check the section and key names " +
            kNoSuchKey,
    };
    std::vector<std::string> setting_failures;
    // Keeps only the lines about settings, which have a bracket right after the two blanks. A data
    // source line starts with other words and is left out, as it may or may not appear depending
    // on the engine.
    for (const std::string& line : fail_lines(result.out)) {
        if (line.rfind("FAIL  [", 0) == 0)
            setting_failures.push_back(line);
    }
    EXPECT_EQ(setting_failures, expected) << result.out;
    // Whether the data source takes the password depends on the engine's own set-up (SQLite
    // ignores it, the test PostgreSQL trusts loopback, the test MariaDB refuses it); its line,
    // when there is one, never shows it (checked above).
}

TEST_P(CheckTest, UnreadableSettingsFile) {
    // The folder is opened to everyone and the file closed to everyone, so the refusal comes from
    // the file itself and the message names it.
    write_settings();
    // Owned by root with mode 600, as a careless installation leaves it for the web server.
    run_shell("chmod 755 '" + settings_.path() + "' && chmod 000 '" + settings_file() + "'");
    TempDir bin;
    // Root reads a file whatever its mode, so the program is started through unprivileged_program;
    // run directly by root, the check would find nothing wrong with the file.
    const ProcessResult result = check({"--check"}, Sources::Normal, unprivileged_program(bin));
    expect_fail(result,
                "settings file: cannot read " + settings_file() +
                    ": Permission denied, so a persistent start refuses it (exit code 2), a "
                    "reload keeps the settings in force and a CGI request takes every "
                    "default. Fix: ");
}

// A pool started from where --check runs raises its soft limit of open files to the hard one, so
// the hard one says how many web server connections fit; a MaxConnections past them fails, with
// the numbers to change.
TEST_P(CheckTest, SaysHowManyConnectionsTheOpenFilesLimitLeavesRoomFor) {
    // The number of workers is fixed because the room for connections depends on it. With 8
    // workers both rows set 52 files aside: 4096 - 52 = 4044, 512 - 52 = 460, and 1024 connections
    // need 1024 + 52 = 1076.
    write_settings("[FastCGI]\nWorkers=8\n");
    const struct {
        const char* limits;  // soft:hard
        int exit_code;
        std::string line;
    } cases[] = {
        {"256:4096", 0,
         "ok    open files: a pool started from here runs with 4096 (the hard limit): room for "
         "4044 web server connections beside 8 workers; [FastCGI] MaxConnections 1024 fits\n"},
        {"512:512", 2,
         "FAIL  open files: a pool started from here: [FastCGI] MaxConnections 1024 does not fit "
         "under the limit of 512 open files (room for 460 web server connections beside 8 "
         "workers; it needs 1076). Fix: raise the hard limit (LimitNOFILE= of the service unit, "
         "ulimit -Hn, limits.conf) to 1076 or more, or lower [FastCGI] MaxConnections to 460\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limits);
        // prlimit sets the limits and then runs the program under them. The first row's soft limit
        // of 256 would be far too low for 1024 connections, so its ok line shows that the hard
        // limit is the one counted.
        const ProcessResult result = check(
            {"--check"}, Sources::Normal,
            {"/usr/bin/prlimit", std::string("--nofile=") + c.limits, "--", DOSSIERXML_CGI_PATH});
        EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
        EXPECT_NE(result.out.find("\n" + c.line), std::string::npos) << result.out;
    }
}

TEST_P(CheckTest, MissingSettingsFileAndEmptyServiceAddresses) {
    // Without write_settings the folder has no file. The check does not stop there: it goes on
    // with the defaults and still says what each empty address leads to.
    const ProcessResult result = check({"--check"});
    expect_fail(result, "settings file: " + settings_file() + " does not exist");
    expect_fail(result,
                "[Services] HistoryUrl: empty: a numbered dossier whose broker has "
                "credentials answers the error page. Fix: ");
    expect_fail(result,
                "[Services] TaxStubUrl: empty: the document of a dossier whose broker "
                "has credentials answers with an empty <Impuestos>. Fix: ");
}

// The sample settings file the package installs names no real service; neither does an address on
// a domain kept for examples. Each is a FAIL that says how to set it and how to try it.
TEST_P(CheckTest, TheSampleFileAndExampleAddressesAreNotSet) {
    // Shared by the empty and the example addresses: both mean that the service is not set yet, so
    // both get the same advice.
    const std::string fix =
        "Fix: set it to the service's scheme and host, e.g. https://host:port, "
        "then run --check --services to reach it";
    write_file(settings_file(), read_file(source_dir() + "/examples/dossierxml.ini"));
    ProcessResult result = check({"--check"});
    expect_fail(result,
                "[Services] HistoryUrl: empty: a numbered dossier whose broker has "
                "credentials answers the error page. " +
                    fix);
    expect_fail(result,
                "[Services] TaxStubUrl: empty: the document of a dossier whose broker "
                "has credentials answers with an empty <Impuestos>. " +
                    fix);

    // The host alone decides, whatever its letter case, port, user part or closing dot. It must be
    // an example domain or end in one at a dot: myexample.net merely ends in the same letters, and
    // example.net.broker.test has the name at its front.
    const struct {
        std::string address;
        bool example;
    } cases[] = {
        {"https://history.example.net", true},           {"http://stubs.EXAMPLE.org:8081", true},
        {"https://user:pw@example.com/", true},          {"https://customs.example", true},
        {"https://history.example.net.", true},          {"https://myexample.net", false},
        {"https://example.net.broker.test:8443", false}, {"http://127.0.0.1:8081", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // CAFile is left out, since --check without --services does not contact the address and
        // needs no certificate.
        write_settings("", "HistoryUrl=" + c.address + "\nTaxStubUrl=" + stubs_.base_url() + "\n");
        result = check({"--check"});
        const std::string start = "[Services] HistoryUrl: \"" + c.address +
                                  "\" is an example address: not set yet. " + fix;
        // Each address is checked both ways, so it cannot get both lines or neither. The FAIL line
        // puts the address in quotes, the ok line does not.
        EXPECT_EQ(has_line_starting(result.out, "FAIL  " + start), c.example) << result.out;
        EXPECT_EQ(has_line_starting(result.out, "ok    [Services] HistoryUrl: " + c.address),
                  !c.example)
            << result.out;
    }
}

// TempFolder is judged by a temporary file made and removed in it, as a long listing makes one,
// as the account the service runs as: [FastCGI] User, which a root start switches to. Run as
// root, the check switches to it too; run as another account, it makes the file as itself.
TEST_P(CheckTest, TempFolderIsCheckedByMakingATemporaryFileInItAsTheServicesAccount) {
    TempDir folders;
    const std::string missing = folders.path() + "/missing";
    const std::string unwritable = folders.path() + "/root-only";
    const std::string writable = folders.path() + "/open";
    // The parent gets mode 755 so that another account can reach the folders inside it. Mode 555
    // gives nobody the right to write, and 1777 lets any account make files, as /tmp does.
    run_shell("chmod 755 '" + folders.path() + "' && mkdir -m 555 '" + unwritable +
              "' && mkdir -m 1777 '" + writable + "'");
    // As root the test has to name an account to switch to, because root could write into the mode
    // 555 folder and the second case would not fail. As another account no User is written and the
    // messages name the account running the test.
    const std::string account = ::geteuid() == 0 ? "nobody" : "";
    const std::string who = account.empty() ? ::getpwuid(::geteuid())->pw_name : account;
    struct Case {
        std::string folder;
        const char* reason;  // nothing: the line is ok
    };
    for (const Case& c : {Case{missing, "No such file or directory"},
                          Case{unwritable, "Permission denied"}, Case{writable, nullptr}}) {
        SCOPED_TRACE(c.folder);
        write_settings("[Answers]\nTempFolder=" + c.folder + "\n" +
                       (account.empty() ? "" : "[FastCGI]\nUser=" + account + "\n"));
        const ProcessResult result = check({"--check"});
        // A failing folder needs the system's reason and the account in its line; the working one
        // must match to the end of the line, account included.
        if (c.reason != nullptr) {
            expect_fail(result,
                        "[Answers] TempFolder: cannot make a temporary file for the "
                        "answer in " +
                            c.folder + ": " + c.reason + " (as " + who + ")" +
                            ", so a listing longer than [Answers] MemoryBytes answers the "
                            "error page. Fix: ");
        } else {
            EXPECT_TRUE(has_line_starting(
                result.out, "ok    [Answers] TempFolder: " + c.folder +
                                "; a temporary file made and removed in it as " + who + "\n"))
                << result.out;
        }
    }
    // Nothing is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(writable));
}

TEST_P(CheckTest, MissingTables) {
    write_settings();
    const ProcessResult result = check({"--check"}, Sources::EmptyDua);
    // The data source itself connects, so the fault is reported for each table. The text stops
    // after the first column name, which leaves the rest of the list free to change.
    expect_fail(result, "table d0000006 of DUA: missing, or lacks a column the answers read (cod,");
    expect_fail(result, "table dua00004 of DUA: missing");
    // Tables missing from DUA do not keep the check from going on to ADUANA.
    EXPECT_TRUE(has_line_starting(result.out, "ok    table dua00014 of ADUANA"));
}

TEST_P(CheckTest, WrongOrMissingDataSource) {
    write_settings();
    const ProcessResult down = check({"--check"}, Sources::DuaDown);
    // Stops at the bracket that opens the driver's state code, because the code and the text after
    // it differ between engines.
    expect_fail(down, "data source DUA: cannot connect: [");
    EXPECT_TRUE(has_line_starting(down.out, "ok    data source ADUANA"));
    if (GetParam() == "sqlite") {
        // The driver says only "connect failed": the line names the file it could not open.
        EXPECT_NE(down.out.find("connect failed (data source DUA, database "), std::string::npos)
            << down.out;
    }
    TempDir no_sources;
    // Calls run_process directly, since check can only choose among the prepared ODBC folders and
    // this case needs an empty one. Without a definition the driver manager itself answers with
    // IM002, so the expected text is the same for each engine.
    const ProcessResult undefined =
        run_process({DOSSIERXML_CGI_PATH, "--check"},
                    {{"ODBCSYSINI", no_sources.path()}, {"WINDIR", settings_.path()}});
    expect_fail(undefined, "data source DUA: cannot connect: [IM002] ");
    // The advice names the odbc.ini in the folder ODBCSYSINI points to, not a fixed path.
    EXPECT_NE(
        undefined.out.find("Fix: define the data source DUA in " + no_sources.path() + "/odbc.ini"),
        std::string::npos)
        << undefined.out;
}

TEST_P(CheckTest, LibraryFolderNotCopiedAlong) {
    write_settings();
    // An installed copy finds the library in ../dossierxml from its own folder.
    TempDir prefix;
    // Installs from the build folder, which must therefore be built already. The copy keeps the
    // name dossierxml.cgi, so it still looks for dossierxml.ini in the settings folder.
    run_shell("cmake --install '" + std::string(DOSSIERXML_BUILD_DIR) + "' --prefix '" +
              prefix.path() + "' >/dev/null");
    const std::string program = prefix.path() + "/lib/cgi-bin/dossierxml.cgi";
    // The untouched copy has to pass first; only then can the later failure be put down to the
    // folder removed below.
    EXPECT_EQ(check({"--check"}, Sources::Normal, {program}).exit_code, 0);
    // An installation on the machine writes no settings file (the program would not read one
    // under the prefix, and an edited /etc/dossierxml/dossierxml.ini stays as it is); a staging
    // one, as cpack makes for the package, holds the sample there, for root and the group only.
    EXPECT_FALSE(std::filesystem::exists(prefix.path() + "/etc"));
    TempDir staging;
    // DESTDIR is put before the final paths, so this install stays inside the staging folder
    // although its prefix is /usr. The settings file lands in etc at the top of it, not under usr.
    const ProcessResult staged =
        run_process({"/usr/bin/cmake", "--install", DOSSIERXML_BUILD_DIR, "--prefix", "/usr"},
                    {{"DESTDIR", staging.path()}, {"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(staged.exit_code, 0) << staged.err;
    const std::string staged_settings = staging.path() + "/etc/dossierxml/dossierxml.ini";
    EXPECT_EQ(read_file(staged_settings), read_file(source_dir() + "/examples/dossierxml.ini"));
    // Compares the whole mode, 640: one bit more or less fails, for instance a file others could
    // read.
    EXPECT_EQ(std::filesystem::status(staged_settings).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    // Takes away only the library folder and leaves the program in place. The program must still
    // start, run its checks and report the library as one failure among them.
    run_shell("rm -r '" + prefix.path() + "/lib/dossierxml'");
    const ProcessResult result = check({"--check"}, Sources::Normal, {program});
    expect_fail(result, "outside-service library: Cannot load the outside-service library: ");
    EXPECT_NE(result.out.find("Fix: install the folder lib/dossierxml beside lib/cgi-bin"),
              std::string::npos);
}

TEST_P(CheckTest, UnreachableUntrustedOrSilentServices) {
    // Started and stopped again to get an address on which nothing listens. The URL is kept before
    // the stop.
    StandinServer closed;
    const std::string closed_url = closed.base_url();
    closed.stop();
    StandinAnswer silent(200, "text/plain", "late");
    // Far longer than the one second Timeout below, so the stub service accepts the request but
    // cannot answer in time.
    silent.delay = 20s;
    stubs_.set_answer(kStubsPath, silent);
    // History: nothing listens. Stubs: answers too late for the time limit.
    write_settings(
        "", "HistoryUrl=" + closed_url + "\nTaxStubUrl=" + stubs_.base_url() + "\nTimeout=1\n");
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult result = check({"--check", "--services"});
    // The bound lies between the limit of 1 second and the delay of 20, so a check that ignored
    // Timeout and waited for the answer would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    expect_fail(result, "service [Services] HistoryUrl: " + closed_url + " cannot be reached: ");
    expect_fail(result, "service [Services] TaxStubUrl: " + stubs_.base_url() +
                            " cannot be reached: Timeout was reached");

    // HTTPS without the test authority: the certificate is refused.
    write_settings("", "HistoryUrl=" + history_.base_url() + "\nTaxStubUrl=" + closed_url + "\n");
    const ProcessResult untrusted = check({"--services", "--check"});
    expect_fail(untrusted, "service [Services] HistoryUrl: " + history_.base_url() +
                               " cannot be reached: SSL peer certificate or SSH remote key was "
                               "not OK");
    EXPECT_TRUE(history_.requests().empty());
}

TEST_P(CheckTest, AnswersOnlyTheRightKindOfServiceIsAccepted) {
    // A real document from the program serves as one of the wrong answers: what comes back when an
    // address points at this program instead of the service. The 4 skips the blank line's
    // "\r\n\r\n" and leaves the body without its headers.
    const std::string dossier = get("/Datos", "CODIGO=100").out;
    const std::string own_answer = dossier.substr(dossier.find("\r\n\r\n") + 4);
    // Statuses 200 and 401 can pass, but a 200 must also carry XML of the right kind. Being well
    // formed is not enough: the XHTML page and this program's own document both parse and are
    // refused by their root element. The redirection is reported as status 302 instead of being
    // followed.
    const struct {
        std::string name;
        StandinAnswer answer;  // both services give it
        std::string wrong;     // empty: accepted
    } cases[] = {
        {"XML", StandinAnswer(200, "application/xml", "<?xml version=\"1.0\"?><DUA/>"), ""},
        {"a challenge", StandinAnswer(401, "text/plain", "no"), ""},
        {"an HTML page", StandinAnswer(200, "text/html", "<!DOCTYPE html><html><p>Hola<br></html>"),
         "an HTML page"},
        {"an XHTML page", StandinAnswer(200, "text/html", "<html><body/></html>"), "an HTML page"},
        {"not found", StandinAnswer(404, "text/plain", "no"), "status 404"},
        {"a redirection", StandinAnswer(302, "text/plain", "", {{"Location", "/"}}), "status 302"},
        {"plain text", StandinAnswer(200, "text/plain", "ok"), "an answer that is not XML"},
        {"this program's document", StandinAnswer(200, "text/xml", own_answer),
         "one of this program's own answers (root element Root)"},
    };
    write_settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        history_.set_answer(kHistoryPath, c.answer);
        stubs_.set_answer(kStubsPath, c.answer);
        const ProcessResult result = check({"--check", "--services"});
        // An accepted answer has no FAIL line to look for: exit code 0 says it all, since a
        // failure anywhere would make it 2.
        if (c.wrong.empty()) {
            EXPECT_EQ(result.exit_code, 0) << result.out;
            continue;
        }
        expect_fail(result, "service [Services] HistoryUrl: " + history_.base_url() + " answered " +
                                c.wrong + " on " + kHistoryPath +
                                ", which the customs history service does not. Fix: set "
                                "[Services] HistoryUrl to the address");
        expect_fail(result, "service [Services] TaxStubUrl: " + stubs_.base_url() + " answered " +
                                c.wrong + " on " + kStubsPath +
                                ", which the tax payment stub service does not. Fix: set "
                                "[Services] TaxStubUrl to the address");
    }
}

// Repeats the CheckTest tests for each engine engine_names() gives; the engine's name ends the
// test's name and is what GetParam() returns.
INSTANTIATE_TEST_SUITE_P(Engines, CheckTest, ::testing::ValuesIn(engine_names()),
                         [](const auto& info) { return info.param; });

// ---- Options other than the self-check ---------------------------------------------------------

ProcessResult run_program(const std::vector<std::string>& argv,
                          std::map<std::string, std::string> env = {}) {
    // emplace adds PATH only when the caller gave none. `env` is a copy, so the caller's map stays
    // as it was.
    env.emplace("PATH", "/usr/bin:/bin");
    return run_process(argv, env);
}

// Both options end with exit code 0 and write to standard output. The settings folder is empty, so
// the usage names the file the program would read whether or not it exists.
TEST(CommandLine, HelpAndVersionFromAShell) {
    TempDir settings;
    const ProcessResult help =
        run_program({DOSSIERXML_CGI_PATH, "--help"}, {{"WINDIR", settings.path()}});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind("Usage: dossierxml.cgi [OPTION]\n", 0), 0) << help.out;
    EXPECT_NE(help.out.find("Settings file: " + settings.path() + "/dossierxml.ini\n"),
              std::string::npos)
        << help.out;
    // The persistent mode and the exit codes are part of the usage.
    for (const char* text : {"  --fastcgi ADDRESS   persistent mode", "Exit codes: 0 done; 1 "})
        EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;

    const ProcessResult version = run_program({DOSSIERXML_CGI_PATH, "--version"});
    EXPECT_EQ(version.exit_code, 0);
    // The program's version is joined into the pattern at build time, while the libraries'
    // versions are matched by form only, so an update of one of them does not fail the test. In
    // the build time, [0-9:]{8} stands for a text such as 12:34:56.
    EXPECT_TRUE(std::regex_search(
        version.out,
        std::regex("^dossierxml.cgi " DOSSIERXML_VERSION
                   " \\(built [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z, build "
                   "[0-9a-f]{16}\\)\nunixODBC [0-9]+\\.[0-9]+ \\(ODBC "
                   "3\\.[0-9]+\\)\nlibcurl/[0-9.]+ [^\n]*\nlibxml2 2\\.[0-9]+\\.[0-9]+\n$")))
        << version.out;
}

// The --fastcgi rows cover a missing address, one joined on with "=", one without a port, a port
// above 65535 and a word too many. All have to be refused before anything listens.
TEST(CommandLine, UnknownOptionsAreUsageErrors) {
    // Nothing at all from a shell (standard input is no listening socket, no CGI variables) is
    // a usage error too: the program must not answer a request nobody made.
    for (const auto& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--bogus"},
          std::vector<std::string>{"--services"}, std::vector<std::string>{"--check", "--version"},
          std::vector<std::string>{"--fastcgi"},
          std::vector<std::string>{"--fastcgi=127.0.0.1:9000"},
          std::vector<std::string>{"--fastcgi", "127.0.0.1"},
          std::vector<std::string>{"--fastcgi", "127.0.0.1:70000"},
          std::vector<std::string>{"--fastcgi", "127.0.0.1:9000", "extra"}}) {
        std::vector<std::string> argv = {DOSSIERXML_CGI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProcessResult result = run_program(argv);
        // back() on an empty list is undefined, so the row without arguments gets a name of its
        // own.
        const std::string shown = args.empty() ? "(none)" : args.back();
        EXPECT_EQ(result.exit_code, 2) << shown;
        // Standard output stays empty because it belongs to the answers; the complaint and the
        // hint go to standard error.
        EXPECT_EQ(result.out, "") << shown;
        EXPECT_NE(result.err.find("Try 'dossierxml.cgi --help'."), std::string::npos) << shown;
        // A bare start gets the whole usage on standard error, besides the hint the other rows
        // get.
        if (args.empty()) {
            EXPECT_EQ(result.err.rfind("Usage: dossierxml.cgi [OPTION]\n", 0), 0) << result.err;
        }
    }
}

TEST(CommandLine, AFastCgiAddressThatCannotBeListenedOnFailsTheStart) {
    TempDir dir;
    // The address reads well, as a socket path, but its folder does not exist. That is a failure
    // to listen, with exit code 1, and not a usage error, which would give 2; the message has to
    // name the path.
    const ProcessResult result = run_program(
        {DOSSIERXML_CGI_PATH, "--fastcgi", dir.path() + "/missing-folder/fastcgi.sock"});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("missing-folder/fastcgi.sock"), std::string::npos) << result.err;
}

TEST(CommandLine, ACgiRequestIsNeverACommand) {
    // One engine is enough here: the choice between a request and a command is made without the
    // database.
    EngineWorld& world = engine_world(engine_names().front());
    const std::string listing = run_cgi(world, "/listar", "DESDE=0").out;
    // Stops the test unless the reference is a real listing; otherwise two equal error pages would
    // pass the comparison below.
    ASSERT_EQ(listing.rfind("Status: 200 OK\r\n", 0), 0) << listing;
    // Either variable alone makes the run a CGI request, even with an empty value. The words
    // --version --check would be a usage error from a shell, so the same bytes as the reference
    // show that they were not read.
    for (const char* variable : {"GATEWAY_INTERFACE", "REQUEST_METHOD"}) {
        const ProcessResult result =
            run_program({DOSSIERXML_CGI_PATH, "--version", "--check"},
                        {{variable, ""},
                         {"PATH_INFO", "/listar"},
                         {"QUERY_STRING", "DESDE=0"},
                         {"ODBCSYSINI", world.odbc_dirs.at(Sources::Normal)},
                         {"WINDIR", world.settings_dir}});
        EXPECT_EQ(result.out, listing) << variable;
        EXPECT_EQ(result.exit_code, 0);
    }
}

TEST(CommandLine, SettingsFileFollowsTheProgramsName) {
    TempDir dir;
    // Only the last extension is replaced: dossierxml.v2.cgi reads dossierxml.v2.ini, and the .v2
    // stays.
    const std::string renamed = dir.path() + "/dossierxml.v2.cgi";
    run_shell("cp '" DOSSIERXML_CGI_PATH "' '" + renamed + "'");
    // The folder holds no such file and the exit code is not looked at: the first line names the
    // settings file the program looks for even when it is missing.
    const ProcessResult result = run_program({renamed, "--check"}, {{"WINDIR", dir.path()}});
    EXPECT_EQ(result.out.rfind("settings file " + dir.path() + "/dossierxml.v2.ini\n", 0), 0)
        << result.out;
}

}  // namespace
}  // namespace dossierxml::testing
