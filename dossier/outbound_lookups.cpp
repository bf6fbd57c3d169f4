// The web module's two outside-service lookups. Both call out only when the broker has
// credentials; the outside-service library is loaded then, not before.
#include "dossier/web_module.hpp"
#include "outbound/outbound_api.hpp"
#include "config/request_stage.hpp"
#include "util/datetime.hpp"
#include "util/lenient_number.hpp"
#include "util/number_format.hpp"

namespace dossierxml {

void TWebModule1::start_outside_calls(std::int32_t aduana, std::int32_t ano, std::int32_t dua,
                                      const std::string& sdua, const std::string& sano) {
    if (user_dna.empty())
        return;
    // Both calls start now, so that their answers are on their way while the databases are
    // read; Datos_Hist and cargo_impuestos take them once the reads have ended.
    pending_calls.reset(
        outbound_api().start_calls({aduana, ano, dua, sdua, sano, user_dna, pass_dna}));
}

TWebModule1::HistoryFields TWebModule1::Datos_Hist() {
    HistoryFields found;
    if (pending_calls == nullptr)
        return found;
    enter_stage("history call");
    const HistoryAnswer answer = outbound_api().take_history(*pending_calls);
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
        // The stub's answer may have come while the history was awaited; what is left of its
        // wait is the stub's, not the stage before.
        enter_stage("stub call");
        outbound_api().take_tax_stub_lines(*pending_calls, l);
        return;
    }
    // A dossier without a numbering date asks no history: the stub call starts only now.
    if (user_dna.empty())
        return;
    enter_stage("stub call");
    outbound_api().tax_stub_lines(dua, ano, user_dna, pass_dna, l);
}

std::optional<TWebModule1::DocumentCalls> TWebModule1::document_calls(std::int32_t cod) {
    // Read as WebModule1DatosAction and write_declaration_dates read them.
    const Credentials credentials = Cargo_user_Pass(cod);
    cons.set_statement({"select * from d0000006", "where cod=?"});
    cons.bind_int(cod);
    cons.open();
    if (cons.eof())
        return std::nullopt;
    const HeaderRow row = read_header_row(cons);
    DocumentCalls found;
    found.numbered = date_present(row.numerado);
    const std::string sano = found.numbered ? year_text(row.numerado) : std::string();
    found.calls = {row.aduana, lenient_int(sano), row.dua, zero_padded(row.dua, 6),
                   sano, credentials.user, credentials.password};
    return found;
}

}  // namespace dossierxml
