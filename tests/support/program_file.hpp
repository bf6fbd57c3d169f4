// Test side of an upgrade: a program file replaced as a package replaces it, and which file the
// processes of a pool run, as /proc shows them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace dossierxml::testing {

// Replaces `path` by a new file holding `content`, mode 0755, as a package does: written under a
// temporary name beside it, then renamed over it (the processes running the old file keep it).
// Throws std::runtime_error when it cannot.
void replace_file(const std::string& path, const std::string& content);

// Makes the symbolic link `link` point to `target`, as an operator re-points a `current` link to
// a new release folder: a new link under a temporary name beside it, renamed over the old one (a
// process starting from `link` meanwhile finds one or the other). Throws std::runtime_error when
// it cannot.
void point_link(const std::string& link, const std::string& target);

// The inode of the file that /proc/`pid`/exe names; 0 when the process is gone.
ino_t running_inode(pid_t pid);

// True when the process `pid` and every child of it run the file that `path` names now (none of
// them a replaced, deleted file).
bool pool_runs(pid_t pid, const std::string& path);

// Seconds until pool_runs(`pid`, `path`) holds, looking every 10 ms; -1 when `limit` passed first.
double seconds_until_pool_runs(pid_t pid, const std::string& path, std::chrono::milliseconds limit);

}  // namespace dossierxml::testing
