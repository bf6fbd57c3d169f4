/*
 * Owns one libcurl easy handle and a request's header list, and turns libcurl's result codes into
 * HttpError. A request goes through begin(), the transfer and finish(): perform() runs all three,
 * while RunningTransfer calls begin() itself and leaves finish() to whoever waited for the result.
 * During the transfer the write callback fills the receiver it shares with the CurlEasy, and
 * whatever made it stop is kept there until finish() throws it. The body is therefore known to be
 * complete only once finish() has returned.
 */
#include "outbound/http.hpp"

#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include "config/setting_numbers.hpp"
#include "config/settings.hpp"

namespace dossierxml {

// What the write callback needs; lives on the heap so that the addresses handed to libcurl stay
// valid when the CurlEasy that owns it is moved.
struct CurlBodyReceiver {
    std::string body;
    std::size_t limit = 0;
    bool over_limit = false;
    std::exception_ptr failure;  // thrown while storing a chunk; rethrown after the transfer
    char error[CURL_ERROR_SIZE] = {};
};

namespace {

void init_libcurl_once() {
    static std::once_flag once;
    // A failed initialisation throws out of call_once, so the next client tries again.
    std::call_once(once, [] { check_curl(curl_global_init(CURL_GLOBAL_DEFAULT)); });
}

}  // namespace

HttpError::HttpError(CURLcode code, const std::string& message, long status)
    : std::runtime_error(message), code_(code), status_(status) {}

// Appends `detail` only when it adds something, since libcurl's error buffer may be empty or
// repeat the general text: "Timeout was reached" with a more exact detail becomes "Timeout was
// reached: <detail>".
void check_curl(CURLcode code, const char* detail) {
    if (code == CURLE_OK)
        return;
    std::string message = curl_easy_strerror(code);
    if (detail != nullptr && *detail != '\0' && message != detail) {
        message += ": ";
        message += detail;
    }
    throw HttpError(code, message);
}

// The body size limit is not a setting here; it stays as HttpLimits initialises it.
HttpLimits http_limits_from_settings() {
    HttpLimits limits;
    limits.ca_file = setting_text(Setting::CaFile);
    limits.connect_timeout_s = setting_number(Setting::ServicesConnectTimeout);
    limits.timeout_s = setting_number(Setting::ServicesTimeout);
    return limits;
}

std::string service_address(Setting setting) {
    std::string address = setting_text(setting);
    // Callers append a path directly to the result. "a//" becomes "a", and a value of slashes
    // alone becomes empty and is refused like an unset one.
    while (!address.empty() && address.back() == '/')
        address.pop_back();
    if (address.empty())
        throw HttpError(CURLE_URL_MALFORMAT, "The setting " + setting_name(setting) + " is empty");
    return address;
}

CurlHeaderList::CurlHeaderList(CurlHeaderList&& other) noexcept
    : list_(std::exchange(other.list_, nullptr)) {}

CurlHeaderList& CurlHeaderList::operator=(CurlHeaderList&& other) noexcept {
    if (this != &other) {
        curl_slist_free_all(list_);
        list_ = std::exchange(other.list_, nullptr);
    }
    return *this;
}

CurlHeaderList::~CurlHeaderList() {
    curl_slist_free_all(list_);
}

void CurlHeaderList::append(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact, so list_ is
    // replaced only after the check and still frees what it owns.
    curl_slist* longer = curl_slist_append(list_, line.c_str());
    if (longer == nullptr)
        throw std::bad_alloc();
    list_ = longer;
}

// Called by libcurl with each piece of the answer body. It must not throw: a failure is stored
// and the transfer stopped by taking fewer bytes than offered.
extern "C" std::size_t dossierxml_receive_body(char* data, std::size_t size, std::size_t count,
                                               void* user) noexcept;

CurlEasy::CurlEasy(const HttpLimits& limits) : receiver_(std::make_unique<CurlBodyReceiver>()) {
    init_libcurl_once();
    handle_ = curl_easy_init();
    if (handle_ == nullptr) {
        throw HttpError(CURLE_FAILED_INIT, "libcurl could not create a transfer handle");
    }
    receiver_->limit = limits.max_body_bytes;
    try {
        set(CURLOPT_ERRORBUFFER, receiver_->error);
        set(CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM, safe with threads
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        set(CURLOPT_FOLLOWLOCATION, 0L);
        // The process environment (a CGI environment among others) must not redirect requests.
        set(CURLOPT_PROXY, "");
        set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        if (!limits.ca_file.empty())
            set(CURLOPT_CAINFO, limits.ca_file.c_str());
        set(CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_s);
        set(CURLOPT_TIMEOUT, limits.timeout_s);
        // Refuses an announced oversized body before it is read; the callback catches the rest.
        set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
        set(CURLOPT_WRITEFUNCTION, &dossierxml_receive_body);
        set(CURLOPT_WRITEDATA, static_cast<void*>(receiver_.get()));
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the handle is
        // released here.
        curl_easy_cleanup(handle_);
        throw;
    }
}

// The moved-from object has no receiver: it may only be destroyed or assigned to, because begin(),
// finish() and body() dereference receiver_ unchecked.
CurlEasy::CurlEasy(CurlEasy&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), receiver_(std::move(other.receiver_)) {}

CurlEasy& CurlEasy::operator=(CurlEasy&& other) noexcept {
    if (this != &other) {
        // The old handle goes before its receiver, whose error buffer and address it still holds.
        curl_easy_cleanup(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        receiver_ = std::move(other.receiver_);
    }
    return *this;
}

CurlEasy::~CurlEasy() {
    curl_easy_cleanup(handle_);
}

long CurlEasy::perform() {
    begin();
    return finish(curl_easy_perform(handle_));
}

// Options stay set for the next request. An old body left here would count against the limit, and
// old error text could be attached to a new failure.
void CurlEasy::begin() noexcept {
    CurlBodyReceiver& receiver = *receiver_;
    receiver.body.clear();
    receiver.over_limit = false;
    receiver.failure = nullptr;
    receiver.error[0] = '\0';
}

long CurlEasy::finish(CURLcode code) {
    CurlBodyReceiver& receiver = *receiver_;
    // When the callback stops a transfer, libcurl reports just a write error, so the stored causes
    // are examined before `code`.
    if (receiver.failure)
        std::rethrow_exception(receiver.failure);
    if (receiver.over_limit || code == CURLE_FILESIZE_EXCEEDED) {
        throw HttpError(CURLE_FILESIZE_EXCEEDED, "the answer exceeded the size limit of " +
                                                     std::to_string(receiver.limit) + " bytes");
    }
    check_curl(code, receiver.error);

    // An HTTP status such as 404 is returned, not thrown; callers judge it themselves.
    long status = 0;
    check_curl(curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status));
    return status;
}

const std::string& CurlEasy::body() const noexcept {
    return receiver_->body;
}

extern "C" std::size_t dossierxml_receive_body(char* data, std::size_t size, std::size_t count,
                                               void* user) noexcept {
    auto& receiver = *static_cast<CurlBodyReceiver*>(user);
    const std::size_t bytes = size * count;
    // The stored body never exceeds the limit, so the subtraction cannot wrap. With a limit of 10
    // and 8 bytes stored, 2 more are taken and 3 are refused whole.
    if (bytes > receiver.limit - receiver.body.size()) {
        receiver.over_limit = true;
        return 0;
    }
    try {
        receiver.body.append(data, bytes);
    } catch (...) {
        receiver.failure = std::current_exception();
        return 0;
    }
    return bytes;
}

}  // namespace dossierxml
