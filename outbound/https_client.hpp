// THttpsClient: the service's one HTTP client, for both outside services and their checks. It
// fixes its connection settings once, collects every answer body in a buffer of its own and
// records the status of the last request; a GET is sent here (Get) or set up to run on the
// process's multi handle (PrepareGet, then Complete).
//
// Wire behaviour of every request: HTTP/1.1 GET; "https" addresses go over TLS 1.2 or later with
// the certificate checked against the trusted authorities and the host name, "http" addresses
// go without TLS; redirections are not followed; the header lines the caller added go after
// libcurl's own. The two services are asked in the ways they have always been asked (see
// RequestStyle). A client is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "outbound/http.hpp"

namespace dossierxml {

class THttpsClient {
  public:
    enum class RequestStyle {
        // The history service's: "Connection: Keep-Alive" on every request, an address without
        // a scheme goes over TLS, and cookies set by the server are sent back on later requests
        // of the same client.
        KeepAlive,
        // The stub service's: no header line but the caller's, no cookies, an address without a
        // scheme as libcurl reads it.
        Plain,
    };

    // A client with the given limits (trusted authorities, timeouts, body size). Throws HttpError
    // when libcurl cannot be set up.
    explicit THttpsClient(const HttpLimits& limits = HttpLimits{},
                          RequestStyle style = RequestStyle::KeepAlive);

    THttpsClient(THttpsClient&&) noexcept = default;
    THttpsClient& operator=(THttpsClient&&) noexcept = default;
    THttpsClient(const THttpsClient&) = delete;
    THttpsClient& operator=(const THttpsClient&) = delete;

    // HTTP Basic credentials on every request from the next one on, when either is not empty
    // (user name and password as UTF-8 bytes); none when both are.
    void SetCredentials(const std::string& user, const std::string& password);
    // Adds one whole header line ("Name: value") to every request from the next one on, sent
    // unchanged after the client's own.
    void AddHeaderLine(const std::string& line);

    // GET `AUrl`. Returns the answer body as text, one character per byte (the Windows-1252 view
    // of the bytes, whatever charset the answer declares), whatever the status (httpRes() holds
    // it). Throws HttpError when no answer arrives (host unreachable, TLS failure, timeout,
    // broken transfer) or the body exceeds the size limit; httpRes() then keeps its previous
    // value.
    std::string Get(const std::string& AUrl);

    // A GET of `AUrl` set up as Get sends it, but not sent: the caller runs the returned handle
    // (in a multi handle, having called begin() on it) and hands its result to Complete. The
    // handle stays owned here. Throws HttpError when libcurl refuses an option.
    CurlEasy& PrepareGet(const std::string& AUrl);
    // The body text of the request prepared by PrepareGet, whose transfer ended with `code`;
    // stores the status for httpRes(). Returns and throws as Get.
    std::string Complete(CURLcode code);

    // Status code of the latest request that got an answer; 0 before the first.
    std::int32_t httpRes() const noexcept { return status_; }
    // The raw bytes of the latest answer body (empty after a failure before any byte arrived).
    const std::string& body_bytes() const noexcept { return easy_.body(); }

  private:
    CurlEasy easy_;
    RequestStyle style_;
    std::string user_, password_;
    std::vector<std::string> header_lines_;
    // What the handle points to during a request: kept until the next request replaces it.
    CurlHeaderList headers_;
    std::int32_t status_ = 0;
};

// Throws HttpError (CURLE_HTTP_RETURNED_ERROR, with the status) when `status` is not a success
// (2xx): a redirection, which is never followed, is refused too. Nothing otherwise.
void require_success(long status);

}  // namespace dossierxml
