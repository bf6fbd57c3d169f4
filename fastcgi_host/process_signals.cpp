/*
 * Arranges for the handled signals to arrive only during a wait. They are blocked first and their
 * handlers installed after, so one that comes early stays pending until the caller waits with
 * `waiting`; `original` is the mask from before.
 */
#include "fastcgi_host/process_signals.hpp"

#include <csignal>
#include <utility>

namespace dossierxml {

SignalMasks take_signals(const SignalHandlers& handlers) noexcept {
    const std::pair<int, SignalHandler> handled[] = {{SIGTERM, handlers.stop},
                                                     {SIGINT, handlers.stop},
                                                     {SIGHUP, handlers.reload},
                                                     {SIGCHLD, handlers.child}};
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const auto& [signal, handler] : handled) {
        if (handler != nullptr)
            sigaddset(&blocked, signal);
    }
    SignalMasks masks{};
    ::sigprocmask(SIG_BLOCK, &blocked, &masks.original);
    masks.waiting = masks.original;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait must end
    for (const auto& [signal, handler] : handled) {
        if (handler == nullptr)
            continue;
        // Removed even if the inherited mask blocked it; otherwise the wait would never be
        // interrupted by it.
        sigdelset(&masks.waiting, signal);
        action.sa_handler = handler;
        ::sigaction(signal, &action, nullptr);
    }
    // The default action of SIGHUP ends the process, so without a reload handler it is ignored.
    if (handlers.reload == nullptr)
        std::signal(SIGHUP, SIG_IGN);
    for (const int ignored : {SIGPIPE, SIGUSR1, SIGUSR2})
        std::signal(ignored, SIG_IGN);
    return masks;
}

}  // namespace dossierxml
