/*
 * Two text rules without state: one joins the observations, the other turns a tariff position into
 * a number.
 */
#include "dossier/document_rules.hpp"

#include <algorithm>

#include "util/lenient_number.hpp"
#include "util/strings.hpp"

namespace dossierxml {

std::string join_observations(const std::string& obs1, const std::string& obs2,
                              const std::string& obs3, const std::string& obs4) {
    return trim(obs1 + " " + obs2 + " " + obs3 + " " + obs4);
}

std::int32_t tariff_position(const std::string& posicion) {
    std::string digits = posicion;
    // std::remove only moves the kept characters forward; erase then cuts off the leftover tail.
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    return lenient_int(digits);
}

}  // namespace dossierxml
