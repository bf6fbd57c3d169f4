/*
 * Calls describe_run with word lists and made-up surroundings, so neither the environment nor
 * standard input decides a result. One table checks the mode each accepted command line gives,
 * single descriptions check the fields filled beside it, and a second table checks that refused
 * words raise UsageError with a fitting message. The limit handed in for --workers is 128
 * throughout.
 */
#include "service/run_description.hpp"

#include <gtest/gtest.h>

namespace dossierxml {
namespace {

using Mode = RunDescription::Mode;

// Both flags are plain bools, so their order matters to callers: the CGI request first, the
// listening socket second.
RunSurroundings around(bool cgi, bool socket) {
    RunSurroundings facts;
    facts.cgi_request = cgi;
    facts.listening_stdin = socket;
    return facts;
}

// Every way to run, read from the words and the surroundings once.
TEST(RunDescription, EachWayToRunFromTheWordsAndTheSurroundings) {
    const struct {
        std::vector<std::string> args;
        bool cgi, socket;
        Mode mode;
    } cases[] = {
        {{}, true, false, Mode::Cgi},
        {{"--help"}, true, true, Mode::Cgi},  // a CGI request's words never choose the mode
        {{}, false, true, Mode::FastCgiPool},
        {{"--workers", "1"}, false, true, Mode::FastCgiPool},
        {{"--fastcgi", "127.0.0.1:9000"}, false, false, Mode::FastCgiPool},
        {{"--fastcgi", "/run/x.sock", "--workers", "1"}, false, false, Mode::FastCgiPool},
        {{"--allow-root", "--fastcgi", "[::1]:9000"}, false, false, Mode::FastCgiPool},
        {{"--help"}, false, false, Mode::Help},
        {{"-h"}, false, true, Mode::Help},
        {{"--version"}, false, false, Mode::Version},
        {{"--check"}, false, false, Mode::Check},
        {{"--services", "--check"}, false, false, Mode::Check},
        {{"--check", "--document", "200"}, false, false, Mode::DocumentCheck},
    };
    for (const auto& c : cases) {
        std::string words;
        for (const std::string& arg : c.args)
            words += arg + " ";
        // Several rows expect the same mode, so a failure is told apart by its words and
        // surroundings. CGI is looked at before the socket, the order in which the expected modes
        // rank them.
        SCOPED_TRACE(words + (c.cgi ? "(CGI)" : c.socket ? "(socket)" : "(shell)"));
        EXPECT_EQ(describe_run(c.args, around(c.cgi, c.socket), 128).mode, c.mode);
    }
}

TEST(RunDescription, TheFastcgiWordsAreReadIntoTheDescription) {
    const RunDescription run =
        describe_run({"--workers", "4", "--fastcgi", "[::1]:9001", "--allow-root"},
                     around(false, false), 128);
    ASSERT_TRUE(run.address);
    EXPECT_EQ(run.address->host, "::1");
    EXPECT_EQ(run.address->port, "9001");
    EXPECT_EQ(run.workers, 4u);
    EXPECT_TRUE(run.allow_root);

    // Leading zeros count as digits but not as octal: "000200" is six digits and gives 200, not
    // 128.
    const RunDescription document =
        describe_run({"--check", "--document", "000200"}, around(false, false), 128);
    EXPECT_EQ(document.dossier, 200);
    EXPECT_TRUE(describe_run({"--check", "--services"}, around(false, false), 128).check_services);
}

TEST(RunDescription, WhatDoesNotReadIsAUsageErrorNamingIt) {
    // Rows with a listening socket get past the demand for one, so their own fault is what is
    // reported. 0 and 129 lie just outside 1 to 128; "1234567890" would fit an int32_t and is
    // refused for its ten digits.
    const struct {
        std::vector<std::string> args;
        bool socket;
        std::string message;
    } cases[] = {
        {{"--workers", "2"}, false, "--workers without --fastcgi ADDRESS needs a listening socket"},
        {{"--fastcgi"}, false, "--fastcgi takes one ADDRESS"},
        {{"--fastcgi=127.0.0.1:9000"}, false, "write the address after a space"},
        {{"--fastcgi", "a:1", "--fastcgi", "b:2"}, false, "--fastcgi is given twice"},
        {{"--workers", "0"}, true, "--workers takes one whole number from 1 to 128"},
        {{"--workers", "129"}, true, "--workers takes one whole number from 1 to 128"},
        {{"--allow-root", "--allow-root"}, true, "--allow-root is given twice"},
        {{"--workers", "2", "--check"}, true, "unknown option '--check'"},
        {{"--check", "--document", "12a"}, false, "'12a' is not a dossier code"},
        {{"--check", "--document", "1234567890"}, false, "'1234567890' is not a dossier code"},
        {{"--frobnicate"}, false, "unknown option '--frobnicate'"},
        {{"--check", "--version"}, false, "these options do not go together"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            describe_run(c.args, around(false, c.socket), 128);
            ADD_FAILURE() << "read without a complaint";
        } catch (const NothingAsked&) {
            // NothingAsked derives from UsageError, so its handler has to stand first or the
            // general one would take it.
            ADD_FAILURE() << "nothing asked";
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(describe_run({}, around(false, false), 128), NothingAsked);
}

}  // namespace
}  // namespace dossierxml
