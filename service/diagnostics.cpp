/*
 * Delivers failure lines when Errors in section Log is 1. log_failure builds the line and
 * deliver_failure_line hands it to the current sink, or to standard error when none is set.
 * ScopedFailureSink replaces the sink and its context and puts the previous pair back when it
 * ends, so nested scopes must end in reverse order.
 */
#include "service/diagnostics.hpp"

#include <cstdio>

#include "service/settings.hpp"

namespace dossierxml {
namespace {

ScopedFailureSink::Sink current_sink = nullptr;
void* current_context = nullptr;

}  // namespace

bool diagnostics_enabled() {
    // Read at the first call and kept for the life of the process.
    static const bool enabled = own_setting("Log", "Errors") == "1";
    return enabled;
}

void log_failure(const std::string& what) noexcept {
    try {
        if (!diagnostics_enabled())
            return;
        std::string line = "dossierxml: " + what;
        // Line breaks inside the text become spaces, so that one failure stays one line.
        for (char& c : line) {
            if (c == '\r' || c == '\n')
                c = ' ';
        }
        line += '\n';
        deliver_failure_line(nullptr, line);
    } catch (...) {
        // Diagnostics must never change the answer.
    }
}

void deliver_failure_line(void*, const std::string& line) noexcept {
    try {
        if (current_sink != nullptr) {
            current_sink(current_context, line);
            return;
        }
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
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
