// The pool's readiness check of its data sources (pool/readiness.hpp): each check connects to
// "DUA" and "ADUANA" afresh and asks each a statement that reads no row of a table the answers
// read, with 2 s for the connection and 2 s for the statement, so that a database that stopped,
// refuses new sessions or lost its table is seen within a check.
#pragma once

#include <optional>
#include <string>

namespace dossierxml {

// One check: nothing when both data sources answered, else why the first that failed did not
// ("data source DUA: cannot connect: ..." or "data source ADUANA: ..."). Never throws.
std::optional<std::string> check_data_sources_ready() noexcept;

}  // namespace dossierxml
