#include "config/diagnostics.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "config/setting_numbers.hpp"
#include "config/settings.hpp"
#include "util/datetime.hpp"

namespace dossierxml {
namespace {

constexpr std::size_t kMaxRequestPart = 1024;
constexpr std::size_t kMaxWhat = 4096;

struct RequestNames {
    bool set = false;
    std::string path;
    std::string query;
};

thread_local RequestNames current_request;

ScopedFailureSink::Sink current_sink = nullptr;
void* current_context = nullptr;

// `text` cut at `limit` bytes, never inside a UTF-8 sequence, with a mark saying how long it was.
std::string cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return std::string(text);
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end)) + "...[cut, " + std::to_string(text.size()) +
           " bytes in all]";
}

void write_line(const std::string& what) noexcept {
    try {
        const std::string line =
            diagnostic_line(std::time(nullptr), ::getpid(), current_request.set,
                            current_request.path, current_request.query, what);
        if (current_sink != nullptr) {
            current_sink(current_context, line);
            return;
        }
        write_to_standard_error(line);
    } catch (...) {
        // Diagnostics must never change the answer.
    }
}

}  // namespace

std::string diagnostic_line(std::time_t when, pid_t pid, bool in_request, std::string_view path,
                            std::string_view query, std::string_view what) {
    std::string line = utc_time_stamp(when) + " dossierxml[" + std::to_string(pid) + "]";
    if (in_request) {
        line += " " + cut(path, kMaxRequestPart);
        if (!query.empty())
            line += "?" + cut(query, kMaxRequestPart);
    }
    line += ": " + cut(what, kMaxWhat);
    for (char& c : line) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    line += '\n';
    return line;
}

DiagnosticRequestScope::DiagnosticRequestScope(std::string_view path, std::string_view query) {
    current_request = {true, std::string(path), std::string(query)};
}

DiagnosticRequestScope::~DiagnosticRequestScope() {
    current_request = {};
}

bool diagnostics_enabled() {
    // Read once per generation of the settings: a reload that freezes new settings switches the
    // diagnostics with them, and a process reading its file at each use reads it here only once.
    static std::mutex mutex;
    static unsigned long read_in = ~0ul;
    static bool enabled = false;
    const std::lock_guard lock(mutex);
    const unsigned long generation = settings_generation();
    if (read_in != generation) {
        enabled = on_off_switch(setting_text(Setting::LogErrors)).value_or(false);
        read_in = generation;
    }
    return enabled;
}

void log_failure(const std::string& what) noexcept {
    try {
        if (diagnostics_enabled())
            write_line(what);
    } catch (...) {
        // Diagnostics must never change the answer.
    }
}

void log_always(const std::string& what) noexcept {
    write_line(what);
}

void log_event(std::string_view what, std::string_view path, std::string_view query) noexcept {
    try {
        write_to_standard_error(
            diagnostic_line(std::time(nullptr), ::getpid(), !path.empty(), path, query, what));
    } catch (...) {
        // An event that cannot be written (no memory) is lost; the service goes on.
    }
}

void write_to_standard_error(std::string_view line) noexcept {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void report_unreadable_settings() noexcept {
    try {
        if (const auto reason = own_settings_problem()) {
            const std::string path = settings_path("");
            write_line("cannot read the settings file " + path + ": " + *reason +
                       "; every setting takes its default (let the web server's account read it)");
        }
    } catch (...) {
        // Diagnostics must never change the answer.
    }
}

ScopedFailureSink::ScopedFailureSink(Sink sink, void* context) noexcept
    : previous_sink_(current_sink), previous_context_(current_context) {
    current_sink = sink;
    current_context = context;
}

ScopedFailureSink::~ScopedFailureSink() {
    current_sink = previous_sink_;
    current_context = previous_context_;
}

}  // namespace dossierxml
