// The web module's two outside-service lookups. Both call out only when the broker has
// credentials; the outside-service library is loaded then, not before.
#include "clients/outbound.hpp"
#include "service/web_module.hpp"

namespace dossierxml {

void TWebModule1::Datos_Hist(std::int32_t aduana, std::int32_t ano, std::int32_t dua) {
    if (user_dna.empty())
        return;
    const HistoryAnswer answer =
        outbound_api().customs_history(aduana, ano, dua, user_dna, pass_dna);
    if (answer.http_status != 200) {
        status = answer.http_status;
        return;
    }
    if (answer.cumplido)
        cumplido = *answer.cumplido;
    estado = answer.estado;
    canal = answer.canal;
}

void TWebModule1::cargo_impuestos(const std::string& dua, const std::string& ano, LineList& l) {
    if (user_dna.empty())
        return;
    outbound_api().tax_stub_lines(dua, ano, user_dna, pass_dna, l);
}

}  // namespace dossierxml
