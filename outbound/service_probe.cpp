// What the operator's self-check asks of the outside-service side: the versions of the libraries
// it is built on, and whether a service answers at all.
#include <libxml/parser.h>

#include <cstdlib>
#include <string>

#include "outbound/http.hpp"

namespace dossierxml {

std::string library_versions() {
    // xmlParserVersion is "20914" for 2.9.14.
    const long xml = std::strtol(xmlParserVersion, nullptr, 10);
    return std::string(curl_version()) + "\nlibxml2 " + std::to_string(xml / 10000) + "." +
           std::to_string(xml / 100 % 100) + "." + std::to_string(xml % 100);
}

long reach_service(const std::string& key) {
    CurlEasy easy(http_limits_from_settings());
    // Any answer, whatever its status, proves the address, the route and the TLS certificate
    // within the time limits. libcurl copies the address.
    easy.set(CURLOPT_URL, (service_address(key) + "/").c_str());
    return easy.perform();
}

}  // namespace dossierxml
