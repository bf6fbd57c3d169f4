/*
 * Looks up odbc.ini entries through odbcinst and uses the "Database" entry to complete the text of
 * a failed connection.
 */
#include "db/data_source.hpp"

#include <odbcinst.h>

#include <cstdlib>

namespace dossierxml {

std::string data_source_entry(const std::string& dsn, const std::string& key) {
    char value[1024] = {};
    // odbcinst reads the entry of the user's or the system's odbc.ini, as SQLConnect does.
    const int length = SQLGetPrivateProfileString(dsn.c_str(), key.c_str(), "", value,
                                                  static_cast<int>(sizeof value), "odbc.ini");
    if (length <= 0)
        return {};
    return std::string(value);
}

std::string connect_failure_text(const std::string& dsn, const std::string& message) {
    try {
        const std::string database = data_source_entry(dsn, "Database");
        // The search is by exact letter case; a message that already holds the name stays as the
        // driver gave it.
        if (database.empty() || message.find(database) != std::string::npos)
            return message;
        return message + " (data source " + dsn + ", database " + database + ")";
    } catch (...) {
        // Running out of memory while building the longer text must not replace the connection
        // error.
        return message;
    }
}

std::string odbc_ini_dir() {
    const char* dir = std::getenv("ODBCSYSINI");
    // ODBCSYSINI set to empty text counts as not set.
    return dir != nullptr && *dir != '\0' ? dir : "/etc";
}

}  // namespace dossierxml
