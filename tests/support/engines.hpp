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
    // The odbc.ini lines of a data source for database `db` on a server at 127.0.0.1:`port`
    // (a stand-in in front of the real server); empty for an engine without a network.
    virtual std::string dsn_entry_on_port(const std::string& db, int port) const {
        (void)db, (void)port;
        return {};
    }
    // The port of the engine's server; 0 for an engine without a network.
    virtual int server_port() const { return 0; }
    // DSN lines that make the driver read a result a few rows at a time as it is fetched,
    // instead of whole at execution; empty when the driver has no such setting.
    virtual std::string streaming_dsn_options() const { return {}; }
    // A shell command line that locks `table` of database `db` against every reader from another
    // connection, creates `ready_file` once it holds the lock, and keeps it for about a minute or
    // until it is killed (the client waits, not the server, so the lock goes with the client).
    virtual std::string hold_lock_command(const std::string& db, const std::string& table,
                                          const std::string& ready_file) const = 0;
    // A shell command line of the engine's own client on database `db`, another connection that
    // runs the statements it reads on its standard input as they come (SQLite: waiting up to 20 s
    // on a locked file).
    virtual std::string client_command(const std::string& db) const = 0;
    // The engine's reference schema file of database `kind` ("dua" or "aduana").
    std::string schema_file(const std::string& kind) const;
};

// The engine called `name`; throws when it is unknown or its server is not running.
std::unique_ptr<Engine> make_engine(const std::string& name, const std::string& work_dir);

// Writes odbcinst.ini (every driver) and odbc.ini (the given data sources) into `dir`, so that
// ODBCSYSINI=dir makes them visible.
void write_data_sources(const std::string& dir, const std::map<std::string, std::string>& dsns);

// The folder of the data sources for tests that connect in their own process (the unit tests on
// a real driver), with ODBCSYSINI set to it: one for the whole process, because the driver
// manager reads where its configuration lives once, at the first handle. Each test writes its
// data sources there with write_data_sources (its own odbc.ini, read again at each connect).
const std::string& in_process_odbc_dir();

// The source tree root.
std::string source_dir();

}  // namespace dossierxml::testing
