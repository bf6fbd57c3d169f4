// The web module's two outside-service lookups. Both call out only when the broker has
// credentials; the outside-service library is loaded then, not before.
#include "dossier/web_module.hpp"
#include "outbound/outbound_api.hpp"
#include "config/request_stage.hpp"

namespace dossierxml {

TWebModule1::HistoryFields TWebModule1::Datos_Hist(std::int32_t aduana, std::int32_t ano,
                                                  std::int32_t dua) {
    HistoryFields found;
    if (user_dna.empty())
        return found;
    enter_stage("history call");
    const HistoryAnswer answer =
        outbound_api().customs_history(aduana, ano, dua, user_dna, pass_dna);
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
    if (user_dna.empty())
        return;
    enter_stage("stub call");
    outbound_api().tax_stub_lines(dua, ano, user_dna, pass_dna, l);
}

}  // namespace dossierxml
