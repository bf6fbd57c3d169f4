// Database engines for the end-to-end tests: each makes throwaway databases from the reference
// schema plus fixture data, and names them as ODBC data sources.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dossierxml::testing {

class Engine {
  public:
    virtual ~Engine() = default;
    // "sqlite", "postgresql", ...
    virtual std::string name() const = 0;
    // Makes an empty database `db` (dropping any earlier one) and runs the SQL files in it.
    virtual void create_database(const std::string& db,
                                 const std::vector<std::string>& sql_files) = 0;
    // The odbc.ini lines (without the [section] line) of a data source for database `db`.
    virtual std::string dsn_entry(const std::string& db) const = 0;
    // The odbc.ini lines of a data source that cannot connect.
    virtual std::string unreachable_dsn_entry() const = 0;
    // The engine's reference schema file of database `kind` ("dua" or "aduana").
    std::string schema_file(const std::string& kind) const;
};

// The engine called `name`; throws when it is unknown or its server is not running.
std::unique_ptr<Engine> make_engine(const std::string& name, const std::string& work_dir);

// Writes odbcinst.ini (every driver) and odbc.ini (the given data sources) into `dir`, so that
// ODBCSYSINI=dir makes them visible.
void write_data_sources(const std::string& dir, const std::map<std::string, std::string>& dsns);

// The source tree root.
std::string source_dir();

}  // namespace dossierxml::testing
