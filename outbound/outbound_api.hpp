// The two outside-service lookups, kept in their own shared library (libdossierxml_outbound)
// together with libcurl, OpenSSL and libxml2. The program loads it at the first lookup that
// really calls out, so that the listing and documents without credentials never pay for loading
// those libraries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/line_list.hpp"

namespace dossierxml {

// What the customs history service said about one declaration.
struct HistoryAnswer {
    std::int32_t http_status = 0;    // the answer's status; only a 200 answer is read
    std::optional<double> cumplido;  // the clearance date, when it converts
    std::string estado;
    std::string canal;
};

// The lookups themselves. Both need non-empty credentials and read the [Services] settings.
struct OutboundApi {
    // Asks the history service about declaration (aduana, ano, dua). Throws when the call cannot
    // be made (no address, unreachable, TLS refused, timeout, too large) or a 200 answer is not
    // well-formed XML.
    HistoryAnswer (*customs_history)(std::int32_t aduana, std::int32_t ano, std::int32_t dua,
                                     const std::string& user, const std::string& password);
    // Appends the taxes of the declaration's first payment stub to `l`. A call that cannot be
    // made or is refused, and an answer listing more than 1,000 taxes in that stub, add nothing;
    // a success answer that is not well-formed XML throws.
    void (*tax_stub_lines)(const std::string& dua, const std::string& ano, const std::string& user,
                           const std::string& password, LineList& l);
    // The versions of the libraries behind the lookups, one line each (no final line break):
    // "libcurl/7.88.1 OpenSSL/3.0.15 zlib/1.2.13 ..." and "libxml2 2.9.14".
    std::string (*library_versions)();
    // Reaches the service whose address is setting `key` of [Services] ("/" on that address)
    // with the settings' time limits and TLS checks and without credentials, and returns the
    // status it answered, whatever it is. Throws when no answer arrives or the setting is empty.
    long (*reach_service)(const std::string& key);
};

// The lookups, loading the library on first use. Throws std::runtime_error when it cannot be
// loaded.
const OutboundApi& outbound_api();

}  // namespace dossierxml

// The library's one exported entry point.
extern "C" const dossierxml::OutboundApi* dossierxml_outbound_api();
