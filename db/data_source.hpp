// What unixODBC knows of a data source before connecting: its entries in odbc.ini (the folder
// named by ODBCSYSINI, or /etc), and failure texts that name the database a data source points
// at when the driver's own message does not.
#pragma once

#include <string>

namespace dossierxml {

// The value of `key` in the odbc.ini entry of data source `dsn` (user or system entry, as the
// driver manager finds it); empty text when the data source or the key is missing. Never throws.
std::string data_source_entry(const std::string& dsn, const std::string& key);

// `message` of a failed connection to `dsn`, followed by the database the data source names
// (its "Database" entry) when the message does not already mention it: SQLite says only
// "connect failed" for a missing file. Never throws.
std::string connect_failure_text(const std::string& dsn, const std::string& message);

// The folder unixODBC reads odbc.ini and odbcinst.ini from: ODBCSYSINI when set, else "/etc".
std::string odbc_ini_dir();

}  // namespace dossierxml
