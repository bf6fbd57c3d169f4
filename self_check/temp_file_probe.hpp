// Whether the service can make the temporary file of a long listing in [Answers] TempFolder: one
// is made and removed there the way an answer makes it, as the account the service runs as.
#pragma once

#include <optional>
#include <string>

namespace dossierxml {

// Makes a temporary file in `folder` as a listing past [Answers] MemoryBytes makes one (an
// unnamed file, else a named one removed at once), writes a byte to it and removes it. Started
// as root with `account` set, it does so in a child process that has given root up for
// `account` ([FastCGI] User), as the persistent mode does; otherwise as this process's own
// account. Returns why it could not ("cannot make a temporary file for the answer in FOLDER: No
// such file or directory"); nothing when it could. Never throws but bad_alloc.
std::optional<std::string> temp_file_problem(const std::string& folder, const std::string& account);

// The account temp_file_problem(`folder`, `account`) makes the file as: `account` when this
// process runs as root and `account` is set, else this process's own account's name (its number
// when the system has no name for it). Never throws but bad_alloc.
std::string temp_file_account(const std::string& account);

}  // namespace dossierxml
