// The web module's two outside-service lookups. Both call out only when the broker has
// credentials; the outside-service library is loaded then, not before.
#include "dossier/web_module.hpp"
#include "outbound/outbound_api.hpp"

namespace dossierxml {

TWebModule1::HistoryFields TWebModule1::Datos_Hist(std::int32_t aduana, std::int32_t ano,
                                                  std::int32_t dua, const std::string& sdua,
                                                  const std::string& sano) {
    HistoryFields found;
    if (user_dna.empty())
        return found;
    // The stub call starts now as well, so that its answer is on its way while the header and
    // the first detail sections are written; cargo_impuestos takes it.
    const OutboundApi& api = outbound_api();
    pending_calls.reset(api.start_calls({aduana, ano, dua, sdua, sano, user_dna, pass_dna}));
    const HistoryAnswer answer = api.take_history(*pending_calls);
    if (answer.http_status != 200) {
        found.status = answer.http_status;
        return found;
    }
    if (answer.cumplido)
        found.cumplido = *answer.cumplido;
    found.estado = answer.estado;
    found.canal = answer.canal;
    return found;
}

void TWebModule1::cargo_impuestos(const std::string& dua, const std::string& ano, LineList& l) {
    if (pending_calls != nullptr) {
        outbound_api().take_tax_stub_lines(*pending_calls, l);
        return;
    }
    // A dossier without a numbering date asks no history: the stub call starts only now.
    if (user_dna.empty())
        return;
    outbound_api().tax_stub_lines(dua, ano, user_dna, pass_dna, l);
}

}  // namespace dossierxml
