// The databases of the big-answer benchmark, as the data sources "DUA" and "ADUANA" in a folder
// (ODBCSYSINI): on SQLite, the demo data and a generated number of dossiers
// (bench/generate_dossiers.sh, made once); on PostgreSQL or MariaDB, the running throwaway server
// of the end-to-end suites (DOSSIERXML_PG_DIR, DOSSIERXML_MARIADB_DIR) with the 100,000 dossiers
// of the huge-listing fixture, optionally read with the driver's streaming options.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/engines.hpp"
#include "tests/support/process.hpp"

namespace dossierxml::bench {

// Writes the data sources into `dir` (made when needed) and returns the records of the listing
// from code 0. Throws std::runtime_error when the data cannot be made.
inline long prepare_listing_data(const std::string& engine_name, long dossiers,
                                 const std::string& dir, bool streaming) {
    using namespace dossierxml::testing;
    if (engine_name == "sqlite") {
        if (::access((dir + "/dua.db").c_str(), R_OK) != 0) {
            std::fprintf(stderr, "generating %ld dossiers in %s\n", dossiers, dir.c_str());
            run_shell("bash " + source_dir() + "/bench/generate_dossiers.sh " +
                      std::to_string(dossiers) + " " + dir);
        }
        write_data_sources(
            dir, {{"DUA", "Driver=SQLite3\nDatabase=" + dir + "/dua.db\nNoCreat=1\n"},
                  {"ADUANA", "Driver=SQLite3\nDatabase=" + dir + "/aduana.db\nNoCreat=1\n"}});
        return dossiers + 3;  // and the demo's three
    }
    run_shell("mkdir -p '" + dir + "'");
    const auto engine = make_engine(engine_name, dir);
    std::fprintf(stderr, "making 100,000 dossiers on %s\n", engine_name.c_str());
    engine->create_database("bxdua", {engine->schema_file("dua"),
                                      source_dir() + "/tests/e2e/fixture_huge_listing.sql"});
    engine->create_database("bxaduana", {engine->schema_file("aduana")});
    write_data_sources(dir, {{"DUA", engine->dsn_entry("bxdua") +
                                         (streaming ? engine->streaming_dsn_options() : "")},
                             {"ADUANA", engine->dsn_entry("bxaduana")}});
    return 100000;
}

}  // namespace dossierxml::bench
