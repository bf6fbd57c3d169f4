/*
 * Probes the data sources one after the other and turns the first failure into a line of text. The
 * probes share one Environment, but each opens a Connection of its own, and the second source is
 * not tried once the first has failed.
 */
#include "service/data_source_readiness.hpp"

#include <chrono>
#include <exception>

#include "config/setting_numbers.hpp"
#include "db/data_source.hpp"
#include "db/odbc.hpp"
#include "dossier/tables_read.hpp"

namespace dossierxml {
namespace {

// Short, so that one check ends well within a balancer's probe interval.
constexpr DatabaseTimeLimits kCheckLimits{std::chrono::seconds(2), std::chrono::seconds(2)};

// "select 1 from TABLE where 1=0" on the first table the answers read of `dsn`.
std::string trivial_statement(const std::string& dsn) {
    for (const TableRead& table : tables_read()) {
        if (table.data_source == dsn)
            return "select 1 from " + table.table + " where 1=0";
    }
    // Reached when tables_read() lists no table for `dsn`; the check then shows only that the
    // session answers a statement, not that a table exists.
    return "select 1";
}

std::optional<std::string> check_one(Environment& environment, const std::string& dsn) {
    Connection connection(environment);
    try {
        const DataSourceLogin login = data_source_login(dsn);
        connection.connect(dsn, login.user, login.password, kCheckLimits);
    } catch (const std::exception& e) {
        return "data source " + dsn + ": cannot connect: " + connect_failure_text(dsn, e.what());
    }
    // A second try block keeps the stages apart: a failure from here on comes after the connection
    // was made, so its text leaves out "cannot connect".
    try {
        Query query(connection);
        query.set_statement({trivial_statement(dsn)});
        query.open();
        return std::nullopt;
    } catch (const std::exception& e) {
        return "data source " + dsn + ": " + e.what();
    }
}

}  // namespace

std::optional<std::string> check_data_sources_ready() noexcept {
    try {
        Environment environment;
        for (const char* dsn : {"DUA", "ADUANA"}) {
            if (auto problem = check_one(environment, dsn))
                return problem;
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        // Catches what check_one does not turn into text itself, such as a failure to set up the
        // shared Environment.
        return std::string("the data sources cannot be checked: ") + e.what();
    }
}

}  // namespace dossierxml
