// The line every benchmark prints first: when and on what machine it ran, so that a figure copied
// from its output into the documents carries its date and machine with it (docs/benchmarks.md
// quotes none without them). Header only: each benchmark is one program.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

namespace dossierxml::bench {

// "Run on 2026-12-18 on HOST: 2 cores (CPU MODEL), load average 3.10". Parts the system does not
// tell are left out. Never throws but bad_alloc.
inline std::string run_line() {
    char date[16] = "?";
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (::gmtime_r(&now, &parts) != nullptr)
        std::strftime(date, sizeof date, "%Y-%m-%d", &parts);
    char host[256] = "?";
    ::gethostname(host, sizeof host - 1);
    std::string model;
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; model.empty() && std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0 && line.find(": ") != std::string::npos)
            model = line.substr(line.find(": ") + 2);
    }
    std::string load;
    std::ifstream("/proc/loadavg") >> load;
    std::string text = std::string("Run on ") + date + " on " + host + ": " +
                       std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores";
    if (!model.empty())
        text += " (" + model + ")";
    if (!load.empty())
        text += ", load average " + load;
    return text;
}

// Prints run_line() and an empty line on standard output.
inline void print_run_line() {
    std::printf("%s\n\n", run_line().c_str());
    std::fflush(stdout);
}

}  // namespace dossierxml::bench
