// The entry point of libdossierxml_outbound. The library's settings and diagnostics are the
// program's own (config/exported.list): they resolve against the program when it is loaded.
#include "outbound/outbound_api.hpp"
#include "outbound/service_calls.hpp"
#include "util/build_stamp.hpp"

namespace dossierxml {

// Gathers the library's functions into one table of pointers, which the exported function at the
// end hands to the program. The lookups and probes are only declared here, while the paired calls
// are wrapped around a PendingCalls object. start_calls makes that object, each take function
// reads one answer from it, and end_calls frees it last.
HistoryAnswer customs_history(std::int32_t aduana, std::int32_t ano, std::int32_t dua,
                              const std::string& user, const std::string& password);
void tax_stub_lines(const std::string& dua, const std::string& ano, const std::string& user,
                    const std::string& password, LineList& l);
std::string library_versions();
long reach_service(OutsideService service);
ServiceProbe probe_service(OutsideService service);
ServiceProbe probe_document_call(OutsideService service, const DeclarationCalls& calls);

namespace {

PendingCalls* start_calls(const DeclarationCalls& calls) {
    auto pending = std::make_unique<PendingCalls>();
    // When this throws, the unique_ptr frees the object and the stub call never begins. A stub
    // call that cannot start is instead kept as failed, so the history answer can still be taken.
    pending->history.emplace(calls.aduana, calls.ano, calls.dua, calls.user, calls.password);
    pending->stubs.emplace(calls.sdua, calls.sano, calls.user, calls.password);
    return pending.release();
}

HistoryAnswer take_history(PendingCalls& calls) {
    return calls.history->take();
}

void take_tax_stub_lines(PendingCalls& calls, LineList& l) {
    calls.stubs->take(l);
}

void end_calls(PendingCalls* calls) noexcept {
    // Destroys stubs before history, and abandons a call whose answer was not taken.
    delete calls;
}

}  // namespace
}  // namespace dossierxml

extern "C" const dossierxml::OutboundApi* dossierxml_outbound_api() {
    // Built once, at the first call. Initialisers must follow the member order of OutboundApi; one
    // left out would be a null pointer.
    static const dossierxml::OutboundApi api{
        .customs_history = &dossierxml::customs_history,
        .tax_stub_lines = &dossierxml::tax_stub_lines,
        .library_versions = &dossierxml::library_versions,
        .start_calls = &dossierxml::start_calls,
        .take_history = &dossierxml::take_history,
        .take_tax_stub_lines = &dossierxml::take_tax_stub_lines,
        .end_calls = &dossierxml::end_calls,
        .reach_service = &dossierxml::reach_service,
        .set_call_hooks = &dossierxml::set_call_hooks,
        .probe_service = &dossierxml::probe_service,
        .probe_document_call = &dossierxml::probe_document_call,
        .build_id = &dossierxml::build_id,
    };
    return &api;
}
