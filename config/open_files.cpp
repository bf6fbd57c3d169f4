/*
 * Reads the process's limit on open descriptors, raises it, and turns it into the number of web
 * server connections a pool can hold. The arithmetic rests on descriptors_beside_connections: the
 * room, the check of MaxConnections and the texts derive from it, so they agree with one another.
 * raise_open_files_limit changes the process; the other functions read or compute. The limit it
 * returns is what open_files_line expects, since raised_from decides whether a raise is told.
 */
#include "config/open_files.hpp"

#include <sys/resource.h>

#include "config/setting_table.hpp"

namespace dossierxml {
namespace {

// Standard input, output and error, and the listening socket.
constexpr unsigned long kOwnDescriptors = 4;
// The settings file, an upgrade's pipe to the new program's --version, the system's own files
// (time zone, /proc) opened now and then.
constexpr unsigned long kMargin = 32;

// RLIM_INFINITY becomes the greatest unsigned long, so "no limit" compares as more than a pool
// could need.
unsigned long limit_value(rlim_t value) noexcept {
    return value == RLIM_INFINITY ? ~0UL : static_cast<unsigned long>(value);
}

std::string room_text(unsigned long open_files, unsigned workers) {
    return "room for " + std::to_string(connection_room(open_files, workers)) +
           " web server connections beside " + std::to_string(workers) + " workers";
}

}  // namespace

OpenFilesLimit open_files_limit() noexcept {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0)
        return {};
    return {limit_value(now.rlim_cur), limit_value(now.rlim_max), 0};
}

OpenFilesLimit raise_open_files_limit() noexcept {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0)
        return {};
    // A second call ends here with raised_from 0, which open_files_line takes as "unchanged".
    if (now.rlim_cur == now.rlim_max)
        return {limit_value(now.rlim_cur), limit_value(now.rlim_max), 0};
    const rlimit raised{now.rlim_max, now.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
        return {limit_value(now.rlim_cur), limit_value(now.rlim_max), 0};
    return {limit_value(raised.rlim_cur), limit_value(raised.rlim_max), limit_value(now.rlim_cur)};
}

unsigned long descriptors_beside_connections(unsigned workers) noexcept {
    // For 8 workers: 4 + 2 * 8 + 32 = 52.
    return kOwnDescriptors + 2UL * workers + kMargin;
}

unsigned long connection_room(unsigned long open_files, unsigned workers) noexcept {
    const unsigned long beside = descriptors_beside_connections(workers);
    // Compared before subtracting, because the unsigned difference would wrap: 10 files with 8
    // workers give 0, 1024 files give 1024 - 52 = 972.
    return open_files > beside ? open_files - beside : 0;
}

std::optional<std::string> connection_room_problem(unsigned long open_files, unsigned workers,
                                                   unsigned long max_connections) {
    if (max_connections <= connection_room(open_files, workers))
        return std::nullopt;
    return setting_name(Setting::MaxConnections) + " " + std::to_string(max_connections) +
           " does not fit under the limit of " + std::to_string(open_files) + " open files (" +
           room_text(open_files, workers) + "; it needs " +
           std::to_string(max_connections + descriptors_beside_connections(workers)) + ")";
}

std::optional<std::string> open_files_line(const OpenFilesLimit& limit, unsigned workers,
                                           unsigned long max_connections) {
    // The shortfall comes first: a limit that was raised and is still too small is reported as too
    // small, not as a raise.
    if (const auto problem = connection_room_problem(limit.soft, workers, max_connections)) {
        return "open files: " + *problem +
               ": past that many connections accepting pauses until one closes; raise the hard "
               "limit (LimitNOFILE= of the service unit, ulimit -Hn) or lower " +
               setting_name(Setting::MaxConnections);
    }
    if (limit.raised_from == 0)
        return std::nullopt;
    return "open files: soft limit raised from " + std::to_string(limit.raised_from) +
           " to the hard limit " + std::to_string(limit.soft) + ": " +
           room_text(limit.soft, workers) + " (" + setting_name(Setting::MaxConnections) + " is " +
           std::to_string(max_connections) + ")";
}

}  // namespace dossierxml
