// The tax payment stub lookup.
#include "service/web_module.hpp"

namespace dossierxml {

void TWebModule1::cargo_impuestos(const std::string&, const std::string&, LineList&) {
    if (user_dna.empty()) return;
}

}  // namespace dossierxml
