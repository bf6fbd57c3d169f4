// The open-files limit (RLIMIT_NOFILE) a pool runs at, and the web server connections it leaves
// room for beside what the pool's own processes hold: a pool started from a shell would otherwise
// run at the shell's soft limit (often 1024) and, past it, fail to accept without a word.
#pragma once

#include <optional>
#include <string>

namespace dossierxml {

struct OpenFilesLimit {
    unsigned long soft = 0;         // what the process may open now
    unsigned long hard = 0;         // what it may raise that to
    unsigned long raised_from = 0;  // the soft limit before raise_open_files_limit; 0: unchanged
};

// The process's limit as it is. Never throws.
OpenFilesLimit open_files_limit() noexcept;

// Raises the soft limit to the hard one (a service manager's LimitNOFILE sets both alike, so
// there it changes nothing) and returns the limit then in force. A refused raise leaves the soft
// limit as it was. Never throws.
OpenFilesLimit raise_open_files_limit() noexcept;

// The descriptors a pool of `workers` holds besides its web server connections: standard input,
// output and error, the listening socket, a handoff socket per worker of two generations (a
// reload overlaps them), and a margin for the settings file and an upgrade's check of the new
// program.
unsigned long descriptors_beside_connections(unsigned workers) noexcept;

// The web server connections `open_files` descriptors leave room for in a pool of `workers`
// (0 when none).
unsigned long connection_room(unsigned long open_files, unsigned workers) noexcept;

// The line a start writes about its limit, e.g. "open files: soft limit raised from 1024 to the
// hard limit 524288: room for 524236 web server connections beside 8 workers ([FastCGI]
// MaxConnections is 1024)"; nothing when the start changed nothing and `max_connections` fits.
// When it does not fit the line says what happens past it and what to change. Never throws but
// bad_alloc.
std::optional<std::string> open_files_line(const OpenFilesLimit& limit, unsigned workers,
                                           unsigned long max_connections);

// Why `max_connections` does not fit under `open_files` in a pool of `workers`; nothing when it
// fits. Never throws but bad_alloc.
std::optional<std::string> connection_room_problem(unsigned long open_files, unsigned workers,
                                                   unsigned long max_connections);

}  // namespace dossierxml
