// The entry point of libdossierxml_outbound. The library's settings and diagnostics are the
// program's own (config/exported.list): they resolve against the program when it is loaded.
#include "outbound/outbound_api.hpp"

namespace dossierxml {

HistoryAnswer customs_history(std::int32_t aduana, std::int32_t ano, std::int32_t dua,
                              const std::string& user, const std::string& password);
void tax_stub_lines(const std::string& dua, const std::string& ano, const std::string& user,
                    const std::string& password, LineList& l);
std::string library_versions();
long reach_service(const std::string& key);

}  // namespace dossierxml

extern "C" const dossierxml::OutboundApi* dossierxml_outbound_api() {
    static const dossierxml::OutboundApi api{&dossierxml::customs_history,
                                             &dossierxml::tax_stub_lines,
                                             &dossierxml::library_versions,
                                             &dossierxml::reach_service};
    return &api;
}
