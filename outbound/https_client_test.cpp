/*
 * Pins down what THttpsClient puts on the wire and what it reports back, using two local servers:
 * StandinServer, which gives canned answers and records parsed requests, and RawRecorder, whose
 * recorded header lines are compared whole and in order. Most tests make a client, send one or
 * more GETs and then compare the server's record with the client's text, raw bytes and status.
 * Cookies, credentials, added lines and the last status live in the client, so tests about what
 * carries over reuse one client, while the others start afresh.
 */
#include "outbound/https_client.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/standin_server.hpp"
#include "tests/support/test_certs.hpp"
#include "util/encoding.hpp"

namespace dossierxml {
namespace {

using test_support::RawRecorder;
using test_support::StandinAnswer;
using test_support::StandinServer;
using test_support::test_certs;

// Limits that trust the test certificates' own authority, which the system store does not hold;
// the timeouts and the body size keep their defaults.
HttpLimits trusting_test_ca() {
    HttpLimits limits;
    limits.ca_file = test_certs().ca_cert;
    return limits;
}

TEST(THttpsClient, AnswerWithAnotherStatusIsReturnedNotRaised) {
    const struct {
        int status;
        // The redirection names a page that would answer 200 "followed", so following it would
        // change the text, the status and the request count alike.
        test_support::HeaderPairs headers;
    } cases[] = {{404, {}}, {500, {}}, {302, {{"Location", "/elsewhere"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        StandinServer server;
        server.set_answer("/page", {c.status, "text/html", "<html>no</html>", c.headers});
        server.set_answer("/elsewhere", {200, "text/plain", "followed"});
        THttpsClient client;
        EXPECT_EQ(client.Get(server.base_url() + "/page"), "<html>no</html>");
        EXPECT_EQ(client.httpRes(), c.status);
        EXPECT_EQ(server.requests().size(), 1u);  // a redirection is not followed
    }
}

// The second body is shorter than the first on purpose: a buffer that was overwritten or appended
// to instead of emptied would still show part of the long one.
TEST(THttpsClient, EachCallReturnsOnlyItsOwnBody) {
    StandinServer server;
    server.set_answer("/long", {200, "text/plain", "a rather long first body"});
    server.set_answer("/short", {200, "text/plain", "2nd"});
    THttpsClient client;
    client.Get(server.base_url() + "/long");
    EXPECT_EQ(client.Get(server.base_url() + "/short"), "2nd");
    EXPECT_EQ(client.body_bytes(), "2nd");
}

// The two bytes of one UTF-8 letter are read as two Windows-1252 characters, and each is then
// written as UTF-8: 0xC3 becomes C3 83 and 0xA1 becomes C2 A1. So the text is four bytes long but
// counts two characters, while body_bytes() still holds the original two.
TEST(THttpsClient, TextIsOneCharacterPerByteWhateverTheDeclaredCharset) {
    StandinServer server;
    const std::string utf8_a_acute = "\xC3\xA1";
    server.set_answer("/", {200, "text/plain; charset=utf-8", utf8_a_acute});
    THttpsClient client;
    const std::string text = client.Get(server.base_url() + "/");
    EXPECT_EQ(client.body_bytes(), utf8_a_acute);
    EXPECT_EQ(text, "\xC3\x83\xC2\xA1");  // "Ã¡"
    EXPECT_EQ(utf16_length(text), 2u);
}

// The first request, sent before any line is added, serves as the baseline: the second must equal
// it plus the two lines, in the order added. This holds in both styles without spelling out what
// each one sends by itself.
TEST(THttpsClient, AddedHeaderLinesComeLastExactlyAsAdded) {
    const std::string soap_line = "SOAPAction: \"urn:aduana#Consulta\"";
    const std::string agent_line = "User-Agent: BASIC dTpw";
    for (const auto style :
         {THttpsClient::RequestStyle::KeepAlive, THttpsClient::RequestStyle::Plain}) {
        SCOPED_TRACE(static_cast<int>(style));
        RawRecorder recorder;
        THttpsClient client(HttpLimits{}, style);
        client.Get(recorder.base_url() + "/ws");
        client.AddHeaderLine(soap_line);
        client.AddHeaderLine(agent_line);
        client.Get(recorder.base_url() + "/ws");

        const auto requests = recorder.requests();
        ASSERT_EQ(requests.size(), 2u);
        auto expected = requests[0].head_lines;
        expected.push_back(soap_line);
        expected.push_back(agent_line);
        EXPECT_EQ(requests[1].head_lines, expected);
    }
}

// Each service is asked exactly as it always was: the history service with its keep-alive line
// and Basic credentials, the stub service with its own User-Agent line and nothing else.
TEST(THttpsClient, EachStyleSendsExactlyItsServicesRequest) {
    RawRecorder recorder;
    // The recorder's address without its scheme is host and port, which is what the Host line
    // carries.
    const std::string host = "Host: " + recorder.base_url().substr(std::string("http://").size());
    THttpsClient history(HttpLimits{}, THttpsClient::RequestStyle::KeepAlive);
    history.SetCredentials("u", "p");
    history.Get(recorder.base_url() + "/luciaws/afxmlhis.aspx?001,2019,000123");
    THttpsClient stubs(HttpLimits{}, THttpsClient::RequestStyle::Plain);
    stubs.AddHeaderLine("User-Agent: BASIC dTpw");
    stubs.Get(recorder.base_url() + "/ws/wstalonesdua.exe?dua=000123&ano=2019");
    // The self-check's probe of a service: no line of its own.
    THttpsClient(HttpLimits{}, THttpsClient::RequestStyle::Plain)
        .Get(recorder.base_url() + "/ws/wstalonesdua.exe");

    const auto requests = recorder.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Whole lists are compared, so an extra, missing or reordered line fails. The Basic value is
    // the base64 form of "u:p", from the credentials set above. Connection comes after libcurl's
    // own lines.
    EXPECT_EQ(requests[0].head_lines,
              (std::vector<std::string>{"GET /luciaws/afxmlhis.aspx?001,2019,000123 HTTP/1.1", host,
                                        "Authorization: Basic dTpw", "Accept: */*",
                                        "Connection: Keep-Alive"}));
    // The same token as above travels here in the caller's User-Agent line, and no Authorization
    // line appears, because this client was given no credentials.
    EXPECT_EQ(requests[1].head_lines,
              (std::vector<std::string>{"GET /ws/wstalonesdua.exe?dua=000123&ano=2019 HTTP/1.1",
                                        host, "Accept: */*", "User-Agent: BASIC dTpw"}));
    EXPECT_EQ(requests[2].head_lines,
              (std::vector<std::string>{"GET /ws/wstalonesdua.exe HTTP/1.1", host, "Accept: */*"}));
}

// Trust in the authority and a matching host name are both required, and each refused case breaks
// just one of them. The last case presents the good certificate to a client whose ca_file is
// empty, so the test authority is unknown to it.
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
            // The handshake fails before any HTTP is exchanged: the status keeps its initial 0 and
            // the server has no request on record.
            EXPECT_EQ(client.httpRes(), 0);
            EXPECT_TRUE(server.requests().empty());
        }
    }
}

TEST(THttpsClient, AGetCarriesTheKeepAliveLineAndNoBody) {
    StandinServer server;
    server.set_answer("/in", {200, "text/plain", "ok"});
    THttpsClient client;
    client.Get(server.base_url() + "/in");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Connection"), "Keep-Alive");
    EXPECT_FALSE(request.has_header("Content-Type"));
    EXPECT_EQ(request.body, "");
}

// One recorded request shows that the header is sent at once, not after a 401 challenge. An empty
// password still sends credentials, as "user:" in base64; the header is left out when both parts
// are empty.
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
        client.SetCredentials(c.user, c.password);
        client.Get(server.base_url() + "/");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // Presence is checked separately, since header() gives an empty string for a header that
        // is not there.
        EXPECT_EQ(requests[0].has_header("Authorization"), !c.authorization.empty());
        EXPECT_EQ(requests[0].header("Authorization"), c.authorization);
    }
}

TEST(THttpsClient, CookiesAreKeptPerClient) {
    StandinServer server;
    // Path=/ makes the cookie valid for /next as well, not just for the page that set it.
    server.set_answer("/login", {200, "text/plain", "in", {{"Set-Cookie", "sid=abc123; Path=/"}}});
    server.set_answer("/next", {200, "text/plain", "next"});
    THttpsClient client;
    client.Get(server.base_url() + "/login");
    client.Get(server.base_url() + "/next");
    // A new client has its own handle and so its own cookies: it must not send the sid that the
    // first one received.
    THttpsClient().Get(server.base_url() + "/next");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].has_header("Cookie"));
    EXPECT_EQ(requests[1].header("Cookie"), "sid=abc123");
    EXPECT_FALSE(requests[2].has_header("Cookie"));
}

// Covers a timeout and both ways of going over the size limit. The chunked answer announces no
// length, so its excess shows only as the bytes arrive, yet it must end with the same code as the
// one of known length.
TEST(THttpsClient, NoCompleteAnswerRaisesAndKeepsTheLastStatus) {
    const std::string big(5000, 'x');
    StandinAnswer slow(200, "text/plain", "late");
    // Far beyond the 1 second limit set below, so the client gives up long before this answer is
    // due.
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
        // The 5000-byte bodies exceed this, while the "fine" of the first request fits.
        limits.max_body_bytes = 1000;
        THttpsClient client(limits);
        client.SetCredentials("broker", "s3cret-pass");
        // A good request first, so that there is a status for the failed one to leave in place.
        client.Get(server.base_url() + "/ok");
        try {
            client.Get(server.base_url() + "/bad");
            ADD_FAILURE() << "no exception";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.code(), c.code) << e.what();
            // The message may be logged or shown, so the password set above must not turn up in
            // it.
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
        }
        EXPECT_EQ(client.httpRes(), 200);
    }
}

}  // namespace
}  // namespace dossierxml
