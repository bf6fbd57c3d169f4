// Small value rules of the dossier document, kept apart so that they can be checked alone.
#pragma once

#include <cstdint>
#include <string>

namespace dossierxml {

// The four observation texts joined by single blanks (always three), trimmed at both ends.
std::string join_observations(const std::string& obs1, const std::string& obs2,
                              const std::string& obs3, const std::string& obs4);

// The tariff position as a number: its points removed, then read by the lenient integer
// reading (leading zeros are lost; an empty position is 0).
std::int32_t tariff_position(const std::string& posicion);

}  // namespace dossierxml
