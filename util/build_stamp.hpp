// The stamp of the build this code belongs to: an id made from the contents of every source of
// the program and its outside-service library and from how they were compiled, and the time the
// stamp was made (UTC). Both change whenever a source changes and the program is built again; the
// program and its library carry the same stamp, so that one can tell whether a library file is
// its program's own (file_build_id). The stamp is written at each such build into a generated
// source (util/build_stamp.cmake), which only these functions read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dossierxml {

// What precedes the id in a built file, and the id's length (lowercase hexadecimal digits).
inline constexpr std::string_view kBuildIdMark = "dossierxml build id ";
inline constexpr std::size_t kBuildIdLength = 16;

// This build's id (kBuildIdLength hexadecimal digits) and the time its stamp was made
// ("YYYY-MM-DDTHH:MM:SSZ"). Never throw.
const char* build_id() noexcept;
const char* build_time() noexcept;

// The build id that the program or library file at `path` carries: the digits after the first
// kBuildIdMark followed by kBuildIdLength of them; nothing when the file holds none. Throws
// std::system_error when the file cannot be opened or read.
std::optional<std::string> file_build_id(const std::string& path);

}  // namespace dossierxml
