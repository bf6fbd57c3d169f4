// The customs authority's dossier-history lookup.
#include "service/web_module.hpp"

namespace dossierxml {

void TWebModule1::Datos_Hist(std::int32_t, std::int32_t, std::int32_t) {
    if (user_dna.empty()) return;
}

}  // namespace dossierxml
