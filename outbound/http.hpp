// A small layer over libcurl under the service's HTTP client (https_client.hpp): one error type,
// owners for the easy handle and header lists, and the time and size limits of a request.
//
// Every request made through this layer: HTTP/1.1 over "http" or "https" only, TLS 1.2 at least
// with the peer's certificate and host name verified, no redirections followed, no proxy, and the
// answer body held in memory up to a size limit.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "config/setting_table.hpp"

namespace dossierxml {

// The one failure of the outbound HTTP layer: no answer arrived (host unreachable, TLS handshake
// refused, timeout, broken transfer), the answer was larger than allowed, or - where a caller
// asks for one (require_success) - the answer's status was not a success. The message never holds
// credentials.
class HttpError : public std::runtime_error {
  public:
    HttpError(CURLcode code, const std::string& message, long status = 0);

    // The libcurl code of the failure; CURLE_HTTP_RETURNED_ERROR for a refused status.
    CURLcode code() const noexcept { return code_; }
    // The answer's status for a refused status, otherwise 0.
    long status() const noexcept { return status_; }

  private:
    CURLcode code_;
    long status_;
};

// Throws HttpError when `code` is not CURLE_OK; `detail` (libcurl's error buffer) is added to the
// message when not empty. Every curl_easy_setopt and curl_easy_perform result goes through it.
void check_curl(CURLcode code, const char* detail = nullptr);

// Time and size limits of a request and the certificate authorities to trust.
struct HttpLimits {
    std::string ca_file;  // PEM file of authorities trusted besides the system store
    long connect_timeout_s = 10;
    long timeout_s = 30;  // whole request, connection included
    std::size_t max_body_bytes = 16 * 1024 * 1024;
};

// The limits from the service's own settings, section "Services": "CAFile", "ConnectTimeout" and
// "Timeout" (seconds); each missing or unusable value keeps its default. Never throws.
HttpLimits http_limits_from_settings();

// The scheme and host of an outside service, from `setting` (HistoryUrl or TaxStubUrl), without
// a trailing "/" (the fixed paths bring their own). Throws HttpError naming the setting when it
// is empty: without an address there is nothing to ask.
std::string service_address(Setting setting);

// Owner of one curl_slist of header lines.
class CurlHeaderList {
  public:
    CurlHeaderList() = default;
    CurlHeaderList(CurlHeaderList&& other) noexcept;
    CurlHeaderList& operator=(CurlHeaderList&& other) noexcept;
    CurlHeaderList(const CurlHeaderList&) = delete;
    CurlHeaderList& operator=(const CurlHeaderList&) = delete;
    ~CurlHeaderList();

    // Adds one whole header line ("Name: value"). Throws std::bad_alloc when libcurl cannot.
    void append(const std::string& line);
    // The list for CURLOPT_HTTPHEADER; null while empty.
    curl_slist* get() const noexcept { return list_; }

  private:
    curl_slist* list_ = nullptr;
};

// The answer buffer of a CurlEasy and its size limit; defined in http.cpp.
struct CurlBodyReceiver;

// Owner of one libcurl easy handle, set up with the settings every request of the service shares
// (see the top of this file) and with `limits`, and of the buffer that receives answer bodies.
// Connections and cookies (when enabled) are kept between requests of the same handle.
class CurlEasy {
  public:
    // Initialises libcurl on first use in the process. Throws HttpError when libcurl cannot be
    // initialised or an option is refused.
    explicit CurlEasy(const HttpLimits& limits);
    CurlEasy(CurlEasy&& other) noexcept;
    CurlEasy& operator=(CurlEasy&& other) noexcept;
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;
    ~CurlEasy();

    // curl_easy_setopt through check_curl. Long options need a `long` argument.
    template <typename Value>
    void set(CURLoption option, Value value) {
        check_curl(curl_easy_setopt(handle_, option, value));
    }

    // Empties the body buffer, runs the request as set up and returns the answer's status code,
    // whatever it is. Throws HttpError when no complete answer arrives, or when the body
    // exceeds the size limit; the buffer then holds nothing or part of the body.
    long perform();

    // perform() in two halves, for a transfer that a multi handle runs: begin() empties the body
    // buffer before the transfer starts; finish() takes the transfer's result and returns the
    // status or throws, as perform() does.
    void begin() noexcept;
    long finish(CURLcode code);

    // The raw body bytes of the latest answer.
    const std::string& body() const noexcept;

    // The handle itself, for the libcurl calls that take it (a multi handle adding it, the
    // options a caller sets); stays owned here.
    CURL* handle() const noexcept { return handle_; }

  private:
    CURL* handle_ = nullptr;
    std::unique_ptr<CurlBodyReceiver> receiver_;
};

}  // namespace dossierxml
