// THttpsClient: the service's HTTPS client. It fixes its connection settings once, collects every
// answer body in a buffer of its own, records the status of the last request, and offers GET and
// POST calls that return the answer body as text, one character per byte (the Windows-1252 view
// of the bytes, whatever charset the answer declares).
//
// Wire behaviour of every request: HTTP/1.1; "https" addresses and addresses without a scheme go
// over TLS 1.2 or later with the certificate checked against the trusted authorities and the host
// name, "http" addresses go without TLS; the header "Connection: Keep-Alive"; cookies set by a
// server are sent back on later requests of the same client; redirections are not followed.
// A client is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/http.hpp"

namespace dossierxml {

class THttpsClient {
  public:
    // A client with the given limits (trusted authorities, timeouts, body size). Throws HttpError
    // when libcurl cannot be set up.
    explicit THttpsClient(const HttpLimits& limits = HttpLimits{});

    THttpsClient(THttpsClient&&) noexcept = default;
    THttpsClient& operator=(THttpsClient&&) noexcept = default;
    THttpsClient(const THttpsClient&) = delete;
    THttpsClient& operator=(const THttpsClient&) = delete;

    // Credentials: when either is not empty, every request carries HTTP Basic credentials from
    // the first request on (user name and password as UTF-8 bytes).
    std::string Username;
    std::string Password;
    // One whole extra header line ("Name: value"), sent unchanged after all other header lines
    // when not empty. (For PostFile, libcurl writes the multipart Content-Type and
    // Content-Length lines after it.)
    std::string SoapAction;
    // Status code of the latest request that got an answer; 0 before the first.
    std::int32_t httpRes = 0;

    // GET `AUrl`. Returns the answer body as text whatever the status (httpRes holds it).
    // Throws HttpError when no answer arrives (host unreachable, TLS failure, timeout, broken
    // transfer) or the body exceeds the size limit; httpRes then keeps its previous value.
    std::string Get(const std::string& AUrl);

    // As Get(AUrl); `Ms` receives a copy of the raw body bytes.
    std::string Get(const std::string& AUrl, std::string& Ms);

    // POST `ASource` (bytes, sent unchanged) to `AUrl` with the Content-Type
    // "text/xml;charset=ISO-8859-1". Returns and throws as Get.
    std::string Post(const std::string& AUrl, std::string_view ASource);

    // POST the lines of `ASource` (UTF-8), each followed by CR LF, encoded as Windows-1252 (a
    // character the code page lacks becomes "?"). Returns and throws as Get.
    std::string Post(const std::string& AUrl, const std::vector<std::string>& ASource);

    // POST a "multipart/form-data" form: field "upload" with the value "Upload" and the file
    // part "userfile" named `FileName`, holding `ASource`, typed "application/octet-stream".
    // Returns and throws as Get.
    std::string PostFile(const std::string& AUrl, std::string_view ASource,
                         const std::string& FileName);

    // A GET of `AUrl` set up as Get sends it, but not sent: the caller runs the returned handle
    // (in a multi handle, having called begin() on it) and hands its result to Complete. The
    // handle stays owned here. Throws HttpError when libcurl refuses an option.
    CurlEasy& PrepareGet(const std::string& AUrl);
    // The body text of the request prepared by PrepareGet, whose transfer ended with `code`;
    // stores the status in httpRes. Returns and throws as Get.
    std::string Complete(CURLcode code);

    // Sets Username and Password from keys "USER" and "PASS" of section "CONFIG" of the
    // settings file "ADUANA.INI"; missing values give empty texts. Never throws.
    void SetDnaPass();

    // The raw bytes of the latest answer body (empty after a failure before any byte arrived).
    const std::string& body_bytes() const noexcept { return easy_.body(); }

  private:
    struct MimeDeleter {
        void operator()(curl_mime* mime) const noexcept { curl_mime_free(mime); }
    };

    // Sets the header lines and credentials of the request about to be sent, sends it, stores
    // the status in httpRes and returns the body text.
    std::string send(const std::string& url, const char* content_type);
    // send() without the sending.
    void prepare(const std::string& url, const char* content_type);

    CurlEasy easy_;
    // What the handle points to during a request: kept until the next request replaces it.
    CurlHeaderList headers_;
    std::string request_body_;
    std::unique_ptr<curl_mime, MimeDeleter> form_;
};

}  // namespace dossierxml
