// The entry point of libdossierxml_outbound.
#include "clients/outbound.hpp"
#include "service/diagnostics.hpp"

namespace dossierxml {

HistoryAnswer customs_history(std::int32_t aduana, std::int32_t ano, std::int32_t dua,
                              const std::string& user, const std::string& password);
void tax_stub_lines(const std::string& dua, const std::string& ano, const std::string& user,
                    const std::string& password, LineList& l);

namespace {

// The library has its own copy of the diagnostics; its lines go where the program's go.
void route_failures(void (*program_sink)(void* context, const std::string& line) noexcept) {
    static const ScopedFailureSink routed(program_sink, nullptr);
}

}  // namespace
}  // namespace dossierxml

extern "C" const dossierxml::OutboundApi* dossierxml_outbound_api() {
    static const dossierxml::OutboundApi api{&dossierxml::customs_history,
                                             &dossierxml::tax_stub_lines,
                                             &dossierxml::route_failures};
    return &api;
}
