#include "outbound/ca_store.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <memory>
#include <string>

#include "config/setting_numbers.hpp"
#include "config/settings.hpp"

namespace dossierxml {
namespace {

using Clock = std::chrono::steady_clock;

struct StoreDeleter {
    void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
using StoreOwner = std::unique_ptr<X509_STORE, StoreDeleter>;

// libcurl's built-in default bundle or folder (CURLINFO_CAINFO, CURLINFO_CAPATH); empty when
// it has none.
std::string libcurl_default(CURL* handle, CURLINFO info) {
    char* path = nullptr;
    if (curl_easy_getinfo(handle, info, &path) != CURLE_OK || path == nullptr)
        return {};
    return path;
}

// The authorities libcurl would load for a request: `ca_file` (else the default bundle) and the
// default folder, whose certificates OpenSSL reads when a chain needs them. Null when a file or
// folder named cannot be loaded.
StoreOwner build_store(CURL* handle, const std::string& ca_file) {
    StoreOwner store(X509_STORE_new());
    if (store == nullptr)
        return nullptr;
    const std::string file = ca_file.empty() ? libcurl_default(handle, CURLINFO_CAINFO) : ca_file;
    const std::string folder = libcurl_default(handle, CURLINFO_CAPATH);
    if (!file.empty() && X509_STORE_load_file(store.get(), file.c_str()) != 1)
        return nullptr;
    if (!folder.empty() && X509_STORE_load_path(store.get(), folder.c_str()) != 1)
        return nullptr;
    // As libcurl sets its own store: an authority in the store ends the chain even when it is
    // not self-signed.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

// The process's store, for the CAFile it was built with and the settings then in force.
struct ProcessStore {
    StoreOwner store;
    std::string ca_file;
    unsigned long settings_generation = 0;
    Clock::time_point built;
};

X509_STORE* process_store(CURL* handle, const std::string& ca_file) {
    static ProcessStore kept;
    // A reload reads the file again even when its name stays: it may have been replaced.
    const unsigned long generation = settings_generation();
    const bool fresh = kept.store != nullptr && kept.ca_file == ca_file &&
                       kept.settings_generation == generation &&
                       Clock::now() - kept.built < std::chrono::hours(24);
    if (!fresh) {
        kept.store = build_store(handle, ca_file);
        kept.ca_file = ca_file;
        kept.settings_generation = generation;
        kept.built = Clock::now();
    }
    return kept.store.get();
}

}  // namespace

// Called by libcurl for each new TLS connection, after it has set up the connection's context.
extern "C" CURLcode dossierxml_install_ca_store(CURL* /*handle*/, void* ssl_ctx,
                                                void* store) noexcept {
    // The context takes its own reference: the store may be replaced while it lives.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

void use_process_ca_store(CurlEasy& easy) {
    X509_STORE* store = process_store(easy.handle(), setting_text(Setting::CaFile));
    if (store == nullptr)
        return;
    // libcurl loads nothing itself; the connection's context gets the process's store.
    easy.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    easy.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    easy.set(CURLOPT_SSL_CTX_FUNCTION, &dossierxml_install_ca_store);
    easy.set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(store));
}

}  // namespace dossierxml
