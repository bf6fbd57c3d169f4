// The data-source part of the self-check: each data source is opened as a request opens it, its
// driver and database are named, and each table the answers read is asked for the columns they
// read with a statement that returns no row.
#include <string>

#include "config/setting_numbers.hpp"
#include "config/settings.hpp"
#include "db/data_source.hpp"
#include "db/odbc.hpp"
#include "dossier/tables_read.hpp"
#include "self_check/self_check.hpp"

namespace dossierxml {
namespace {

// What to do about a failed connection, by its SQLSTATE.
std::string connect_remedy(const std::string& dsn, const std::string& sqlstate) {
    // SQLSTATE picks the remedy, from the most specific cause to the general one: IM002 is a data
    // source name not found, the next group a driver that cannot be loaded, the 28 class a refused
    // login. A state outside these gets the last text, which names all that is left to look at.
    const std::string ini = odbc_ini_dir();
    if (sqlstate == "IM002") {
        return "define the data source " + dsn + " in " + ini +
               "/odbc.ini (the folder is ODBCSYSINI when set, else /etc; the web server must pass "
               "ODBCSYSINI to the program)";
    }
    if (sqlstate == "01000" || sqlstate == "IM003" || sqlstate == "IM004") {
        return "check the Driver line of " + dsn + " in " + ini + "/odbc.ini and " + ini +
               "/odbcinst.ini, and that the driver's package is installed";
    }
    if (sqlstate == "28000" || sqlstate == "28P01") {
        return "check User and Password in [" + dsn + "] of the settings file";
    }
    return "check the entry of " + dsn + " in " + ini +
           "/odbc.ini (Database, server, port), that the database exists and its server runs, "
           "and [" +
           dsn + "] User and Password in the settings file";
}

std::string describe(const Connection& connection) {
    const auto item = [&](SQLUSMALLINT type) {
        // A driver may refuse one of these items; it is then shown empty, so that describing a
        // working connection cannot make its check fail.
        try {
            return connection.info_text(type);
        } catch (const OdbcError&) {
            return std::string();
        }
    };
    std::string text = "driver " + item(SQL_DRIVER_NAME) + " " + item(SQL_DRIVER_VER);
    const std::string database = item(SQL_DATABASE_NAME);
    text += ", " + item(SQL_DBMS_NAME) + " " + item(SQL_DBMS_VER);
    if (!database.empty())
        text += ", database " + database;
    return text;
}

// The ANSI flavour of the PostgreSQL driver converts text through the server's code page and
// loses characters that the Unicode flavour keeps.
bool is_ansi_postgresql_driver(const Connection& connection) {
    try {
        // The name tells the two flavours apart: "psqlodbca.so" matches, "psqlodbcw.so" does not.
        return connection.info_text(SQL_DRIVER_NAME).find("psqlodbca") != std::string::npos;
    } catch (const OdbcError&) {
        // A driver that does not give its name is taken as not being the ANSI one, and the check
        // goes on.
        return false;
    }
}

void check_tables(CheckReport& report, Connection& connection, const std::string& dsn) {
    for (const TableRead& table : tables_read()) {
        if (table.data_source != dsn)
            continue;
        // Columns "a" and "b" of table "t" give "select a,b from t where 1=0": the database has to
        // resolve the table and each column, yet has no row to send. One missing column therefore
        // fails the whole table.
        std::string columns;
        for (const std::string& column : table.columns)
            columns += (columns.empty() ? "" : ",") + column;
        const std::string subject = "table " + table.table + " of " + dsn;
        // Caught inside the loop, so a table that fails does not keep the following ones from
        // being checked.
        try {
            Query query(connection);
            query.set_statement({"select " + columns + " from " + table.table + " where 1=0"});
            query.open();
            report.ok(subject, std::to_string(table.columns.size()) + " columns");
        } catch (const OdbcError& e) {
            report.fail(subject,
                        std::string("missing, or lacks a column the answers read (") + columns +
                            "): " + e.what(),
                        "create the table from the reference schema (share/dossierxml/schema, "
                        "file " +
                            std::string(dsn == "DUA" ? "dua.sql" : "aduana.sql") +
                            ") or give the data source's user the right to read it");
        }
    }
}

void check_data_source(CheckReport& report, Environment& environment, const std::string& dsn) {
    const std::string subject = "data source " + dsn;
    // Built outside the try: an OdbcError thrown here goes up to check_data_sources, which reports
    // it under "ODBC" and not as a failed connection.
    Connection connection(environment);
    try {
        const DataSourceLogin login = data_source_login(dsn);
        connection.connect(dsn, login.user, login.password, database_time_limits());
    } catch (const OdbcError& e) {
        report.fail(subject, "cannot connect: " + connect_failure_text(dsn, e.what()),
                    connect_remedy(dsn, e.sqlstate()));
        // Without a connection each table would fail for this same cause, so the tables are not
        // asked.
        return;
    }
    if (is_ansi_postgresql_driver(connection)) {
        report.fail(subject, "uses the ANSI PostgreSQL driver (" + describe(connection) + ")",
                    "point its Driver at the Unicode one, psqlodbcw.so (\"PostgreSQL Unicode\")");
    } else {
        report.ok(subject, describe(connection));
    }
    // Reached with the ANSI driver too: its connection works, so missing tables show in the same
    // run.
    check_tables(report, connection, dsn);
}

}  // namespace

void check_data_sources(CheckReport& report) {
    try {
        // One environment serves both connections and outlives them. A failed connection to DUA is
        // handled in check_data_source, so ADUANA is still checked; an OdbcError that comes up to
        // here skips what is left.
        Environment environment;
        check_data_source(report, environment, "DUA");
        check_data_source(report, environment, "ADUANA");
    } catch (const OdbcError& e) {
        report.fail("ODBC", std::string("the driver manager cannot start: ") + e.what(),
                    "install unixODBC (package unixodbc)");
    }
}

}  // namespace dossierxml
