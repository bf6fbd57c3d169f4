#include "outbound/https_client.hpp"

#include <utility>

#include "util/encoding.hpp"

namespace dossierxml {

THttpsClient::THttpsClient(const HttpLimits& limits, RequestStyle style)
    : easy_(limits), style_(style) {
    if (style_ == RequestStyle::KeepAlive) {
        easy_.set(CURLOPT_DEFAULT_PROTOCOL, "https");
        easy_.set(CURLOPT_COOKIEFILE, "");  // the in-memory cookie store of this client
    }
}

void THttpsClient::SetCredentials(const std::string& user, const std::string& password) {
    user_ = user;
    password_ = password;
}

void THttpsClient::AddHeaderLine(const std::string& line) {
    header_lines_.push_back(line);
}

CurlEasy& THttpsClient::PrepareGet(const std::string& AUrl) {
    easy_.set(CURLOPT_HTTPGET, 1L);
    CurlHeaderList headers;
    if (style_ == RequestStyle::KeepAlive) {
        headers.append("Connection: Keep-Alive");
        headers.append("Expect:");  // no "100-continue" round trip, whatever is sent
    }
    for (const std::string& line : header_lines_)
        headers.append(line);
    easy_.set(CURLOPT_HTTPHEADER, headers.get());
    headers_ = std::move(headers);

    const bool with_credentials = !user_.empty() || !password_.empty();
    easy_.set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    easy_.set(CURLOPT_USERNAME, with_credentials ? user_.c_str() : nullptr);
    easy_.set(CURLOPT_PASSWORD, with_credentials ? password_.c_str() : nullptr);

    easy_.set(CURLOPT_URL, AUrl.c_str());
    return easy_;
}

std::string THttpsClient::Complete(CURLcode code) {
    status_ = static_cast<std::int32_t>(easy_.finish(code));
    return cp1252_to_utf8(easy_.body());
}

std::string THttpsClient::Get(const std::string& AUrl) {
    CurlEasy& easy = PrepareGet(AUrl);
    easy.begin();
    return Complete(curl_easy_perform(easy.handle()));
}

void require_success(long status) {
    if (status < 200 || status > 299) {
        throw HttpError(CURLE_HTTP_RETURNED_ERROR,
                        "the server answered with status " + std::to_string(status), status);
    }
}

}  // namespace dossierxml
