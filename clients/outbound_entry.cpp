// The entry point of libdossierxml_outbound.
#include "clients/outbound.hpp"
#include "service/diagnostics.hpp"

namespace dossierxml {

HistoryAnswer customs_history(std::int32_t aduana, std::int32_t ano, std::int32_t dua,
                              const std::string& user, const std::string& password);
void tax_stub_lines(const std::string& dua, const std::string& ano, const std::string& user,
                    const std::string& password, LineList& l);
std::string library_versions();
long reach_service(const std::string& key);

namespace {

// The library has its own copy of the diagnostics; its failures are the program's to write.
void route_failures(void (*program_log)(const std::string& what) noexcept) {
    forward_failures(program_log);
}

}  // namespace
}  // namespace dossierxml

extern "C" const dossierxml::OutboundApi* dossierxml_outbound_api() {
    static const dossierxml::OutboundApi api{
        &dossierxml::customs_history, &dossierxml::tax_stub_lines, &dossierxml::library_versions,
        &dossierxml::reach_service, &dossierxml::route_failures};
    return &api;
}
