#include "outbound/http.hpp"
#include "outbound/https_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "config/setting_table.hpp"
#include "config/settings.hpp"
#include "tests/support/standin_server.hpp"

namespace dossierxml {
namespace {

using test_support::StandinServer;

// The stub service's GET: the raw body bytes, the given header line and no credentials.
TEST(HttpLimits, StartFromTheTablesDefaults) {
    // The defaults exist twice, as member initialisers of HttpLimits and in the settings table;
    // these checks fail when one is changed without the other.
    const HttpLimits limits;
    EXPECT_EQ(limits.connect_timeout_s,
              declaration(Setting::ServicesConnectTimeout).default_number);
    EXPECT_EQ(limits.timeout_s, declaration(Setting::ServicesTimeout).default_number);
    EXPECT_EQ(limits.ca_file, "");
}

TEST(HttpGet, ReturnsTheRawBodyAndSendsTheGivenHeaders) {
    StandinServer server;
    // Valid UTF-8 for one letter followed by a lone 0xF1, which is not valid UTF-8: any decoding
    // on the way would change these bytes.
    const std::string bytes = "<r>\xC3\xA1\xF1</r>";
    server.set_answer("/ws/wstalonesdua.exe", {200, "text/xml", bytes});
    THttpsClient client(HttpLimits{}, THttpsClient::RequestStyle::Plain);
    client.AddHeaderLine("User-Agent: BASIC dTpw");
    client.Get(server.base_url() + "/ws/wstalonesdua.exe?dua=000123&ano=");
    EXPECT_EQ(client.httpRes(), 200);
    EXPECT_EQ(client.body_bytes(), bytes);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].query, "dua=000123&ano=");
    EXPECT_EQ(requests[0].header("User-Agent"), "BASIC dTpw");
    EXPECT_FALSE(requests[0].has_header("Authorization"));
}

// Get itself returns normally for these statuses; the exception comes from require_success. The
// 302 points at a page that answers 200, so a client that followed it would raise nothing and
// record two requests.
TEST(HttpGet, StatusOtherThanSuccessRaises) {
    const struct {
        int status;
        test_support::HeaderPairs headers;
    } cases[] = {{401, {}}, {500, {}}, {302, {{"Location", "/target"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        StandinServer server;
        server.set_answer("/source", {c.status, "text/plain", "refused", c.headers});
        server.set_answer("/target", {200, "text/plain", "moved here"});
        THttpsClient client(HttpLimits{}, THttpsClient::RequestStyle::Plain);
        try {
            client.Get(server.base_url() + "/source");
            require_success(client.httpRes());
            ADD_FAILURE() << "no exception";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status(), c.status);
        }
        EXPECT_EQ(server.requests().size(), 1u);  // the redirection was not followed
    }
}

TEST(HttpGet, UnreachableServerRaises) {
    StandinServer server;
    const std::string url = server.base_url() + "/";
    // The address is taken while the server runs and used after it stops, so the connection is
    // refused and no status exists.
    server.stop();
    try {
        THttpsClient(HttpLimits{}, THttpsClient::RequestStyle::Plain).Get(url);
        ADD_FAILURE() << "no exception";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.code(), CURLE_COULDNT_CONNECT) << e.what();
        EXPECT_EQ(e.status(), 0);
    }
}

TEST(HttpLimits, LoadedFromTheServiceSettings) {
    const struct {
        const char* name;
        std::optional<std::string> file;  // nullopt: no settings file
        // Quotes and spaces around a value are dropped, so Timeout = "7" gives 7. A zero or
        // non-numeric value leaves the default, as does a missing file.
        HttpLimits expected;
    } cases[] = {
        {"all set",
         "[Services]\nCAFile=/etc/ssl/aduana.pem\nConnectTimeout=3\nTimeout = \"7\"\n",
         {"/etc/ssl/aduana.pem", 3, 7}},
        {"unusable numbers", "[services]\ntimeout=abc\nconnecttimeout=0\n", {}},
        {"no file", std::nullopt, {}},
    };
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("http_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Stays nullopt when WINDIR was not set, which the restore below must tell apart from an empty
    // value.
    std::optional<std::string> saved;
    if (const char* old = std::getenv("WINDIR"))
        saved = old;
    ::setenv("WINDIR", dir.c_str(), 1);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's file, so that "no file" really finds none; removing a missing
        // file is not an error.
        std::filesystem::remove(settings_path(""));
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the settings are read.
        if (c.file)
            std::ofstream(settings_path("")) << *c.file;
        const HttpLimits limits = http_limits_from_settings();
        EXPECT_EQ(limits.ca_file, c.expected.ca_file);
        EXPECT_EQ(limits.connect_timeout_s, c.expected.connect_timeout_s);
        EXPECT_EQ(limits.timeout_s, c.expected.timeout_s);
        EXPECT_EQ(limits.max_body_bytes, c.expected.max_body_bytes);
    }

    if (saved) {
        ::setenv("WINDIR", saved->c_str(), 1);
    } else {
        ::unsetenv("WINDIR");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dossierxml
