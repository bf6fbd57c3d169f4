/*
 * Sends GET, POST and multipart requests through one reused easy handle and returns each answer as
 * UTF-8 text decoded from Windows-1252. A call chooses the method and body, prepare() sets
 * headers, credentials and address, and send() then empties the buffer, runs the transfer and
 * passes its result to Complete(). PrepareGet() stops after prepare(), leaving the transfer and
 * the call to Complete() to its caller. The body, form and header list are members because libcurl
 * keeps pointers to them rather than copies.
 */
#include "outbound/https_client.hpp"

#include <new>
#include <utility>

#include "config/setting_numbers.hpp"
#include "config/settings.hpp"
#include "util/encoding.hpp"

namespace dossierxml {
namespace {

constexpr const char* kPostContentType = "text/xml;charset=ISO-8859-1";

// Turns libcurl's null on failed allocation into an exception, so callers can use the part
// unchecked.
curl_mimepart* add_part(curl_mime* form) {
    curl_mimepart* part = curl_mime_addpart(form);
    if (part == nullptr)
        throw std::bad_alloc();
    return part;
}

}  // namespace

THttpsClient::THttpsClient(const HttpLimits& limits) : easy_(limits) {
    easy_.set(CURLOPT_DEFAULT_PROTOCOL, "https");
    easy_.set(CURLOPT_COOKIEFILE, "");  // the in-memory cookie store of this client
}

std::string THttpsClient::send(const std::string& url, const char* content_type) {
    prepare(url, content_type);
    easy_.begin();
    return Complete(curl_easy_perform(easy_.handle()));
}

CurlEasy& THttpsClient::PrepareGet(const std::string& AUrl) {
    // Switches the handle back to GET, since an earlier POST on it would otherwise still decide
    // the method.
    easy_.set(CURLOPT_HTTPGET, 1L);
    prepare(AUrl, nullptr);
    return easy_;
}

std::string THttpsClient::Complete(CURLcode code) {
    // finish() throws on a failed transfer, so httpRes keeps the status of the previous answer.
    const long status = easy_.finish(code);
    httpRes = static_cast<std::int32_t>(status);
    return cp1252_to_utf8(easy_.body());
}

void THttpsClient::prepare(const std::string& url, const char* content_type) {
    CurlHeaderList headers;
    if (content_type != nullptr) {
        headers.append(std::string("Content-Type: ") + content_type);
        // Given here so that libcurl adds no length line of its own after SoapAction.
        headers.append("Content-Length: " + std::to_string(request_body_.size()));
    }
    headers.append("Connection: Keep-Alive");
    headers.append("Expect:");  // no "100-continue" round trip before a large body
    if (!SoapAction.empty())
        headers.append(SoapAction);
    easy_.set(CURLOPT_HTTPHEADER, headers.get());
    // The old list is freed here, after the handle has been pointed at the new one.
    headers_ = std::move(headers);

    // One non-empty value is enough. With both empty, the nulls below clear what an earlier
    // request left on the handle.
    const bool with_credentials = !Username.empty() || !Password.empty();
    easy_.set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    easy_.set(CURLOPT_USERNAME, with_credentials ? Username.c_str() : nullptr);
    easy_.set(CURLOPT_PASSWORD, with_credentials ? Password.c_str() : nullptr);

    easy_.set(CURLOPT_URL, url.c_str());
}

std::string THttpsClient::Get(const std::string& AUrl) {
    easy_.set(CURLOPT_HTTPGET, 1L);
    return send(AUrl, nullptr);
}

std::string THttpsClient::Get(const std::string& AUrl, std::string& Ms) {
    std::string text = Get(AUrl);
    Ms = easy_.body();
    return text;
}

std::string THttpsClient::Post(const std::string& AUrl, std::string_view ASource) {
    request_body_.assign(ASource);
    easy_.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
    // libcurl reads this buffer during the transfer without copying it, hence the member instead
    // of the caller's view. The size is set explicitly, so zero bytes in the body don't cut it
    // short.
    easy_.set(CURLOPT_POSTFIELDS, request_body_.data());
    return send(AUrl, kPostContentType);
}

std::string THttpsClient::Post(const std::string& AUrl, const std::vector<std::string>& ASource) {
    std::string text;
    for (const std::string& line : ASource) {
        text += line;
        // The last line gets its break too: "a" and "b" become "a\r\nb\r\n", six bytes.
        text += "\r\n";
    }
    return Post(AUrl, utf8_to_cp1252(text));
}

std::string THttpsClient::PostFile(const std::string& AUrl, std::string_view ASource,
                                   const std::string& FileName) {
    std::unique_ptr<curl_mime, MimeDeleter> form(curl_mime_init(easy_.handle()));
    if (form == nullptr)
        throw std::bad_alloc();
    curl_mimepart* field = add_part(form.get());
    check_curl(curl_mime_name(field, "upload"));
    check_curl(curl_mime_data(field, "Upload", CURL_ZERO_TERMINATED));
    curl_mimepart* file = add_part(form.get());
    check_curl(curl_mime_name(file, "userfile"));
    check_curl(curl_mime_filename(file, FileName.c_str()));
    check_curl(curl_mime_type(file, "application/octet-stream"));
    // An empty view may hold a null pointer, which libcurl would take as a part without data; ""
    // gives an empty file instead.
    check_curl(curl_mime_data(file, ASource.empty() ? "" : ASource.data(), ASource.size()));
    easy_.set(CURLOPT_MIMEPOST, form.get());
    // Replaces the previous form once the handle no longer refers to it; until here the local
    // owner frees the new form if a step throws.
    form_ = std::move(form);
    // libcurl derives the multipart Content-Type (with its boundary) and the length itself.
    return send(AUrl, nullptr);
}

void THttpsClient::SetDnaPass() {
    Username = setting_text(Setting::DnaUser);
    Password = setting_text(Setting::DnaPassword);
}

}  // namespace dossierxml
