/*
 * Pins down the exact bytes and texts of the request and response helpers. The first tests follow
 * a query string from single escapes through url_decode to the field lookup of CgiRequest. The
 * later ones compare whole header blocks, converted bodies and error pages, so a change of one
 * line break or one escape fails them.
 */
#include "dossier/web_request.hpp"

#include <gtest/gtest.h>

namespace dossierxml {
namespace {

TEST(UrlDecode, DecodesPlusEscapesAndDoublePercent) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"a+b", "a b"},
        {"%41%62", "Ab"},
        {"100%%", "100%"},
        {"%%41", "%41"},
        {"%C3%B1", "ñ"},          // bytes read as UTF-8
        {"%F1", "\xEF\xBF\xBD"},  // a lone Latin-1 byte is not UTF-8
        {"x%3D1", "x=1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_decode(c.in), c.out) << c.in;
}

// Positions count from 1 and point at the "%": in "ab%4g" it has index 2 and is reported as 3. An
// escape cut short by the end of the text gets the other message, without the characters.
TEST(UrlDecode, MalformedEscapesNameTheEscapeAndItsPosition) {
    const struct {
        const char* in;
        const char* message;
    } cases[] = {
        {"%zz", "Invalid URL encoded character (%zz) at position 1"},
        {"ab%4g", "Invalid URL encoded character (%4g) at position 3"},
        {"%", "Error decoding URL style (%XX) encoded string at position 1"},
        {"abc%4", "Error decoding URL style (%XX) encoded string at position 4"},
    };
    for (const auto& c : cases) {
        try {
            url_decode(c.in);
            // Reached only when url_decode returns normally, so a missing exception fails the
            // test.
            ADD_FAILURE() << "no failure for " << c.in;
        } catch (const UrlDecodeError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(CgiRequest, FieldsMatchWithoutCaseAndTheFirstWins) {
    // The query holds a repeated name in two letter cases, an encoded "=", a name without "=" and
    // a value with its own "="; only the first "=" of a piece separates.
    const CgiRequest request("/listar", "DESDE=5&desde=9&ID=a%3Db&flag&x=1=2");
    EXPECT_EQ(request.field("DESDE"), "5");
    EXPECT_EQ(request.field("Desde"), "5");
    EXPECT_EQ(request.field("ID"), "a=b");
    EXPECT_EQ(request.field("flag"), "");
    EXPECT_EQ(request.field("x"), "1=2");
    EXPECT_EQ(request.field("missing"), "");
}

// The bad escape sits in another field, after the one asked for, and still fails the read. The
// second call shows that a failed decoding leaves no partial fields behind.
TEST(CgiRequest, AMalformedPieceFailsEveryFieldRead) {
    const CgiRequest request("/", "CODIGO=1&junk=%q1");
    EXPECT_THROW(request.field("CODIGO"), UrlDecodeError);
    EXPECT_THROW(request.field("CODIGO"), UrlDecodeError);
}

TEST(CgiOutput, WritesTheHeaderBlockAndTheWindows1252Body) {
    CgiResponse response;
    response.content_type = "text/xml";
    response.set_text("<Root>\r\nÑ€中\r\n</Root>\r\n");
    // The length is 8 + 5 + 9 = 22 bytes: each of the three middle characters becomes one byte,
    // the last of them "?" because Windows-1252 lacks it.
    EXPECT_EQ(cgi_header(response),
              "Status: 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 22\r\nContent:\r\n\r\n");
    EXPECT_EQ(response.body.view(), "<Root>\r\n\xD1\x80?\r\n</Root>\r\n");
}

TEST(CgiOutput, LeavesOutTheLengthOfAnEmptyBodyAndKeepsHeadersOnTheirLines) {
    CgiResponse response;
    // Only the line break is dropped, so the rest joins the same header line.
    response.content_type = "text/html\r\nX-Injected: 1";
    EXPECT_EQ(cgi_header(response),
              "Status: 200 OK\r\nContent-Type: text/htmlX-Injected: 1\r\nContent:\r\n\r\n");
}

TEST(ErrorPage, EscapesTheMessageAndThePath) {
    CgiResponse response;
    set_error_page(response, "bad <thing> & more", "/a<b>");
    EXPECT_EQ(response.status_code, 500);
    EXPECT_EQ(response.reason, "Internal Server Error");
    EXPECT_EQ(response.content_type, "text/html");
    EXPECT_EQ(response.body.view(),
              "<html><body><h1>Internal Application Error</h1>\r\n"
              "<p>bad &lt;thing&gt; &amp; more\r\n"
              "<p><hr width=\"100%\"><i>/a&lt;b&gt;</i></body></html>");
}

TEST(LastResort, WritesStatusLengthAndTheFourBodyLines) {
    const std::string body =
        "<html><title>Internal Server Error 500</title>\r\n"
        "<h1>Internal Server Error 500</h1><hr>\r\n"
        "Exception: std::bad_alloc<br>\r\n"
        "Message: out of\r\nmemory &amp; more<br></html>\r\n";
    // The two words join as "ofmemory" in the status line only.
    EXPECT_EQ(last_resort_output("std::bad_alloc", "out of\r\nmemory & more"),
              "Status: 500 out ofmemory & more\r\nContent-Type: text/html\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace
}  // namespace dossierxml
