// The tables and columns that the answers read, per data source: what a database must hold for
// the service to answer. The reference schema (schema/) creates exactly these.
#pragma once

#include <string>
#include <vector>

namespace dossierxml {

struct TableRead {
    std::string data_source;  // "DUA" or "ADUANA"
    std::string table;
    std::vector<std::string> columns;
};

// Every table the listing and the dossier document read, with the columns they read, in the order
// of the reference schema.
const std::vector<TableRead>& tables_read();

}  // namespace dossierxml
