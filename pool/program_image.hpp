// The program a pool runs and the file it came from, so that a reload can tell when the file was
// replaced (an upgrade), check the new one before the pool gives up the running image, and say
// which program each generation runs (the status page, the event lines).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace dossierxml {

// Which file a path names, and when it was last written: a file replaced by another (a package
// writes a new file and renames it over the old) has another identity.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    bool operator==(const FileIdentity& other) const;
};

// The identity of the file `path` names now; nothing when it cannot be read.
std::optional<FileIdentity> file_identity(const std::string& path);

struct ProgramImage {
    std::string path;               // the path it was started from (links kept), made absolute
    FileIdentity identity;          // that file as it was at the start
    std::vector<std::string> args;  // the arguments the program was started with
    std::string version;            // DOSSIERXML_VERSION
    std::string built;              // the build's stamp: "TIME, build ID" (program_build_stamp)
};

// The version compiled into this program, and its build's stamp: "TIME, build ID", the time the
// stamp was made (UTC) and the build's id (util/build_stamp.hpp), which its outside-service
// library carries too.
const char* program_version();
std::string program_build_stamp();

// The program this process runs: read the first time, before the file can be replaced. Its path
// is the one its exec named, made absolute, links not followed (a reload that finds that path
// naming another file, a replaced one or a re-pointed link, upgrades); the file /proc/self/exe
// names when that path does not name the running file. Throws std::runtime_error when /proc
// cannot tell the running file or its arguments.
const ProgramImage& running_program();

// "PATH VERSION (built TIME, build ID)": how the status page and the event lines name a program.
std::string program_text(const std::string& path, const std::string& version,
                         const std::string& built);

// program_text of the running program; without its path when /proc cannot tell it. Never throws.
std::string running_program_text() noexcept;

// The version line a program prints first with --version, for `version` and `built`.
std::string version_line(const std::string& version, const std::string& built);

// What a new program file says of itself before the pool runs it.
struct ProgramCheck {
    std::optional<std::string> refusal;  // why it cannot run the pool; nothing when it can
    std::string version, built;          // from its --version line, when it printed one
};

// Runs `path --version` with an empty standard input, waiting `limit` at most: refused when it
// cannot be started, is killed past the limit, exits other than 0 or prints no version line.
// Never throws.
ProgramCheck check_program(const std::string& path, std::chrono::milliseconds limit) noexcept;

}  // namespace dossierxml
