// Whether the service's settings file may be taken as it is: every declared key of it judged by
// the table of settings (value_problem), and the file itself readable. A persistent process asks
// before it starts and at each reload, and refuses a file that does not pass as a whole, while a
// CGI run, which cannot refuse, takes the default of a value that does not read.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dossierxml {

// One line for each declared key of the service's settings file whose value does not read:
// "[FastCGI] Workers: "abc" is not a whole number above 0" (each reason quotes the value, or the
// part of it, that does not read). Empty when all read (or the file is missing). Never throws but
// bad_alloc.
std::vector<std::string> settings_problems();

// Why the service's settings file exists but cannot be read ("the settings file PATH cannot be
// read (Permission denied)"); nullopt when it can be read or does not exist. Never throws but
// bad_alloc.
std::optional<std::string> settings_file_problem();

// Why a persistent process may not start with the settings file as it is: settings_file_problem
// alone when it has one, else settings_problems. Empty when the start may go ahead. Never throws
// but bad_alloc.
std::vector<std::string> start_problems();

// A reload's reading of the settings: freezes them afresh (freeze_settings) when the file can be
// read and settings_problems finds nothing in it; otherwise the settings in force stay as they
// were and the result holds one line per reason. Empty when the new settings are in force. Never
// throws but bad_alloc.
std::vector<std::string> freeze_settings_if_they_read();

}  // namespace dossierxml
