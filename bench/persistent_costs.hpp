// What the worker processes of a persistent program cost, read from /proc: the children of the
// process started (a pool's workers; the process itself when it has none), the CPU time they
// have used and their peak memory (VmHWM, the high-water mark of the resident set).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace dossierxml::bench {

// The pids of `pid`'s children, or `pid` alone when it has none.
inline std::vector<pid_t> workers_of(pid_t pid) {
    const std::set<pid_t> children = dossierxml::testing::children_of(pid);
    std::vector<pid_t> pids(children.begin(), children.end());
    if (pids.empty())
        pids.push_back(pid);
    return pids;
}

// User + system CPU seconds of `pid` so far.
inline double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i >= 14)
            ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The peak resident memory of `pid`, in MiB (VmHWM).
inline double peak_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

inline double total_cpu(const std::vector<pid_t>& pids) {
    double total = 0;
    for (const pid_t pid : pids)
        total += cpu_seconds(pid);
    return total;
}

inline double highest_peak(const std::vector<pid_t>& pids) {
    double highest = 0;
    for (const pid_t pid : pids)
        highest = std::max(highest, peak_mib(pid));
    return highest;
}

}  // namespace dossierxml::bench
