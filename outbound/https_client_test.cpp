#include "outbound/https_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "tests/support/standin_server.hpp"
#include "tests/support/test_certs.hpp"
#include "util/encoding.hpp"

namespace dossierxml {
namespace {

using test_support::RawRecorder;
using test_support::StandinAnswer;
using test_support::StandinServer;
using test_support::test_certs;

// A fresh settings directory named by WINDIR for the life of the object.
struct ScopedSettingsDir {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("https_client_test_" + std::to_string(::getpid()));
    std::optional<std::string> saved;
    ScopedSettingsDir() {
        if (const char* old = std::getenv("WINDIR"))
            saved = old;
        std::filesystem::create_directories(dir);
        ::setenv("WINDIR", dir.c_str(), 1);
    }
    ~ScopedSettingsDir() {
        if (saved) {
            ::setenv("WINDIR", saved->c_str(), 1);
        } else {
            ::unsetenv("WINDIR");
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

HttpLimits trusting_test_ca() {
    HttpLimits limits;
    limits.ca_file = test_certs().ca_cert;
    return limits;
}

TEST(THttpsClient, AnswerWithAnotherStatusIsReturnedNotRaised) {
    const struct {
        int status;
        test_support::HeaderPairs headers;
    } cases[] = {{404, {}}, {500, {}}, {302, {{"Location", "/elsewhere"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        StandinServer server;
        server.set_answer("/page", {c.status, "text/html", "<html>no</html>", c.headers});
        server.set_answer("/elsewhere", {200, "text/plain", "followed"});
        THttpsClient client;
        EXPECT_EQ(client.Get(server.base_url() + "/page"), "<html>no</html>");
        EXPECT_EQ(client.httpRes, c.status);
        EXPECT_EQ(server.requests().size(), 1u);  // a redirection is not followed
    }
}

TEST(THttpsClient, EachCallReturnsOnlyItsOwnBody) {
    StandinServer server;
    server.set_answer("/long", {200, "text/plain", "a rather long first body"});
    server.set_answer("/short", {200, "text/plain", "2nd"});
    THttpsClient client;
    client.Get(server.base_url() + "/long");
    EXPECT_EQ(client.Get(server.base_url() + "/short"), "2nd");
    EXPECT_EQ(client.body_bytes(), "2nd");
}

TEST(THttpsClient, TextIsOneCharacterPerByteWhateverTheDeclaredCharset) {
    StandinServer server;
    const std::string utf8_a_acute = "\xC3\xA1";
    server.set_answer("/", {200, "text/plain; charset=utf-8", utf8_a_acute});
    THttpsClient client;
    std::string ms = "stale";
    const std::string text = client.Get(server.base_url() + "/", ms);
    EXPECT_EQ(ms, utf8_a_acute);
    EXPECT_EQ(client.body_bytes(), utf8_a_acute);
    EXPECT_EQ(text, "\xC3\x83\xC2\xA1");  // "Ã¡"
    EXPECT_EQ(utf16_length(text), 2u);
}

TEST(THttpsClient, SoapActionIsTheLastHeaderLineExactlyAsStored) {
    const std::string soap_line = "SOAPAction: \"urn:aduana#Consulta\"";
    const struct {
        const char* name;
        std::function<void(THttpsClient&, const std::string&)> call;
    } calls[] = {
        {"GET", [](THttpsClient& c, const std::string& url) { c.Get(url); }},
        {"POST", [](THttpsClient& c, const std::string& url) { c.Post(url, "<x/>"); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        RawRecorder recorder;
        THttpsClient client;
        call.call(client, recorder.base_url() + "/ws");
        client.SoapAction = soap_line;
        call.call(client, recorder.base_url() + "/ws");

        const auto requests = recorder.requests();
        ASSERT_EQ(requests.size(), 2u);
        auto expected = requests[0].head_lines;
        expected.push_back(soap_line);
        EXPECT_EQ(requests[1].head_lines, expected);
    }
}

TEST(THttpsClient, CertificateIsCheckedBeforeAnyRequestIsSent) {
    const auto& certs = test_certs();
    const struct {
        const char* name;
        std::string cert, key;
        HttpLimits limits;
        bool accepted;
    } cases[] = {
        {"trusted, right name", certs.server_cert, certs.server_key, trusting_test_ca(), true},
        {"trusted, other name", certs.other_cert, certs.other_key, trusting_test_ca(), false},
        {"untrusted authority", certs.server_cert, certs.server_key, HttpLimits{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinServer server(c.cert, c.key);
        server.set_answer("/", {200, "text/plain", "secure"});
        THttpsClient client(c.limits);
        if (c.accepted) {
            EXPECT_EQ(client.Get(server.base_url() + "/"), "secure");
            EXPECT_EQ(server.requests().size(), 1u);
        } else {
            EXPECT_THROW(client.Get(server.base_url() + "/"), HttpError);
            EXPECT_EQ(client.httpRes, 0);
            EXPECT_TRUE(server.requests().empty());
        }
    }
}

TEST(THttpsClient, ContentTypeAndBodyOfEachCall) {
    StandinServer server;
    server.set_answer("/in", {200, "text/plain", "ok"});
    const std::string xml_type = "text/xml;charset=ISO-8859-1";
    const struct {
        const char* name;
        std::function<void(THttpsClient&, const std::string&)> call;
        std::optional<std::string> content_type_start;  // nullopt: no Content-Type at all
        std::string body;
    } cases[] = {
        {"Get", [](THttpsClient& c, const std::string& url) { c.Get(url); }, std::nullopt, ""},
        {"Post bytes", [](THttpsClient& c, const std::string& url) { c.Post(url, "<a>\xF1</a>"); },
         xml_type, "<a>\xF1</a>"},
        {"Post lines",
         [](THttpsClient& c, const std::string& url) {
             c.Post(url, std::vector<std::string>{"<a>", "a\xC3\xB1o \xE2\x82\xAC \xE4\xB8\xAD"});
         },
         xml_type, "<a>\r\na\xF1o \x80 ?\r\n"},
        {"PostFile",
         [](THttpsClient& c, const std::string& url) {
             c.PostFile(url, std::string("bin\0ary", 7), "datos.xml");
         },
         "multipart/form-data; boundary=", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        THttpsClient client;
        c.call(client, server.base_url() + "/in");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& request = requests[0];
        EXPECT_EQ(request.header("Connection"), "Keep-Alive");
        if (c.content_type_start) {
            EXPECT_EQ(request.header("Content-Type").rfind(*c.content_type_start, 0), 0u)
                << request.header("Content-Type");
        } else {
            EXPECT_FALSE(request.has_header("Content-Type"));
        }
        EXPECT_EQ(request.body, c.body);
    }

    const auto form = server.requests().at(0).parts;
    ASSERT_EQ(form.size(), 2u);
    EXPECT_EQ(form[0].name, "upload");
    EXPECT_EQ(form[0].content, "Upload");
    EXPECT_EQ(form[1].name, "userfile");
    EXPECT_EQ(form[1].filename, "datos.xml");
    EXPECT_EQ(form[1].content_type, "application/octet-stream");
    EXPECT_EQ(form[1].content, std::string("bin\0ary", 7));
}

TEST(THttpsClient, BasicCredentialsGoWithTheFirstRequest) {
    const struct {
        std::string user, password, authorization;  // empty authorization: no header
    } cases[] = {
        {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"user", "", "Basic dXNlcjo="},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        StandinServer server;
        server.set_answer("/", {200, "text/plain", "ok"});
        THttpsClient client;
        client.Username = c.user;
        client.Password = c.password;
        client.Get(server.base_url() + "/");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].has_header("Authorization"), !c.authorization.empty());
        EXPECT_EQ(requests[0].header("Authorization"), c.authorization);
    }
}

TEST(THttpsClient, CookiesAreKeptPerClient) {
    StandinServer server;
    server.set_answer("/login", {200, "text/plain", "in", {{"Set-Cookie", "sid=abc123; Path=/"}}});
    server.set_answer("/next", {200, "text/plain", "next"});
    THttpsClient client;
    client.Get(server.base_url() + "/login");
    client.Get(server.base_url() + "/next");
    THttpsClient().Get(server.base_url() + "/next");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].has_header("Cookie"));
    EXPECT_EQ(requests[1].header("Cookie"), "sid=abc123");
    EXPECT_FALSE(requests[2].has_header("Cookie"));
}

TEST(THttpsClient, NoCompleteAnswerRaisesAndKeepsTheLastStatus) {
    const std::string big(5000, 'x');
    StandinAnswer slow(200, "text/plain", "late");
    slow.delay = std::chrono::seconds(30);
    StandinAnswer chunked(200, "text/plain", big);
    chunked.chunked = true;
    const struct {
        const char* name;
        StandinAnswer answer;
        CURLcode code;
    } cases[] = {
        {"slow", slow, CURLE_OPERATION_TIMEDOUT},
        {"too large", {200, "text/plain", big}, CURLE_FILESIZE_EXCEEDED},
        {"too large, chunked", chunked, CURLE_FILESIZE_EXCEEDED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinServer server;
        server.set_answer("/ok", {200, "text/plain", "fine"});
        server.set_answer("/bad", c.answer);
        HttpLimits limits;
        limits.timeout_s = 1;
        limits.max_body_bytes = 1000;
        THttpsClient client(limits);
        client.Username = "broker";
        client.Password = "s3cret-pass";
        client.Get(server.base_url() + "/ok");
        try {
            client.Get(server.base_url() + "/bad");
            ADD_FAILURE() << "no exception";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.code(), c.code) << e.what();
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
        }
        EXPECT_EQ(client.httpRes, 200);
    }
}

TEST(THttpsClient, SetDnaPassReadsAduanaIniInTheSettingsDirectory) {
    const ScopedSettingsDir settings;
    std::ofstream(settings.dir / "ADUANA.INI") << "[CONFIG]\r\nUSER=dna\r\nPASS=secret\r\n";
    StandinServer server;
    server.set_answer("/", {200, "text/plain", "ok"});
    THttpsClient client;
    client.SetDnaPass();
    client.Get(server.base_url() + "/");
    EXPECT_EQ(client.Username, "dna");
    EXPECT_EQ(client.Password, "secret");
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Basic ZG5hOnNlY3JldA==");
}

}  // namespace
}  // namespace dossierxml
