// What the operator's self-check asks of the outside-service side: the versions of the libraries
// it is built on, whether a service answers at all, whether the service at an address is the
// right kind of service, and what one dossier's calls get.
#include <libxml/parser.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "outbound/answer_readers.hpp"
#include "outbound/http.hpp"
#include "outbound/https_client.hpp"
#include "outbound/outbound_api.hpp"
#include "outbound/service_calls.hpp"
#include "outbound/xml_node.hpp"
#include "util/strings.hpp"

namespace dossierxml {
namespace {

using Clock = std::chrono::steady_clock;

long milliseconds_since(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Why the 2xx body `bytes` is not an answer of an outside service; empty when it may be one.
std::string kind_of_answer(std::string_view bytes) {
    const std::string start = trim(std::string(bytes.substr(0, 512)));
    // This program's own answers (the listing and the dossier document) open with "<Root>" and
    // carry no declaration of their Windows-1252 bytes, so they are told apart before parsing.
    if (start.rfind("<Root>", 0) == 0)
        return "one of this program's own answers (root element Root)";
    XmlDocument xml;
    try {
        xml = XmlDocument::parse(bytes);
    } catch (const std::exception&) {
        const bool html = start.find("<html") != std::string::npos ||
                          start.find("<HTML") != std::string::npos ||
                          start.find("<!DOCTYPE") != std::string::npos ||
                          start.find("<!doctype") != std::string::npos;
        return html ? "an HTML page" : "an answer that is not XML";
    }
    if (equals_ignoring_ascii_case(dom_node_name(xml.document_element()), "html"))
        return "an HTML page";
    return {};
}

}  // namespace

std::string library_versions() {
    // xmlParserVersion is "20914" for 2.9.14.
    const long xml = std::strtol(xmlParserVersion, nullptr, 10);
    return std::string(curl_version()) + "\nlibxml2 " + std::to_string(xml / 10000) + "." +
           std::to_string(xml / 100 % 100) + "." + std::to_string(xml % 100);
}

long reach_service(OutsideService service) {
    const Setting address =
        service == OutsideService::History ? Setting::HistoryUrl : Setting::TaxStubUrl;
    THttpsClient client(http_limits_from_settings(), THttpsClient::RequestStyle::Plain);
    // Any answer, whatever its status, proves the address, the route and the TLS certificate
    // within the time limits.
    client.Get(service_address(address) + "/");
    return client.httpRes();
}

ServiceProbe probe_service(OutsideService service) {
    const bool history = service == OutsideService::History;
    ServiceProbe probe;
    probe.url = service_address(history ? Setting::HistoryUrl : Setting::TaxStubUrl) +
                (history ? kHistoryPath : kTaxStubPath);
    THttpsClient client(http_limits_from_settings(), THttpsClient::RequestStyle::Plain);
    const auto start = Clock::now();
    client.Get(probe.url);
    probe.status = client.httpRes();
    probe.milliseconds = milliseconds_since(start);
    probe.bytes = client.body_bytes().size();
    if (probe.status == 401)
        return probe;  // asks for credentials, as both services do without them
    if (probe.status < 200 || probe.status > 299) {
        probe.wrong_kind = "status " + std::to_string(probe.status);
        return probe;
    }
    probe.wrong_kind = kind_of_answer(client.body_bytes());
    return probe;
}

ServiceProbe probe_document_call(OutsideService service, const DeclarationCalls& calls) {
    ServiceProbe probe;
    std::string body;
    const auto start = Clock::now();
    if (service == OutsideService::History) {
        probe.url =
            history_url(service_address(Setting::HistoryUrl), calls.aduana, calls.ano, calls.dua);
        THttpsClient client(http_limits_from_settings());
        client.SetCredentials(calls.user, calls.password);
        client.Get(probe.url);
        probe.status = client.httpRes();
        body = client.body_bytes();
    } else {
        probe.url = stub_url(service_address(Setting::TaxStubUrl), calls.sdua, calls.sano);
        THttpsClient client(http_limits_from_settings(), THttpsClient::RequestStyle::Plain);
        client.AddHeaderLine(stub_user_agent(calls.user, calls.password));
        client.Get(probe.url);
        probe.status = client.httpRes();
        body = client.body_bytes();
    }
    probe.milliseconds = milliseconds_since(start);
    probe.bytes = body.size();
    if (probe.status < 200 || probe.status > 299)
        return probe;
    try {
        probe.fields_found = service == OutsideService::History
                                 ? read_history_answer(body).fields_found
                                 : stub_fields_found(body);
    } catch (const std::exception&) {
        probe.wrong_kind = kind_of_answer(body);
    }
    return probe;
}

}  // namespace dossierxml
