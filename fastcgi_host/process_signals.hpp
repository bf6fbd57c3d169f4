// The signal dispositions of the service's processes, the supervisor's and a worker's in one
// place, so that what each signal means can be read together:
//
//   signal           supervisor                          worker
//   SIGTERM, SIGINT  stop: handled, blocked but in waits  stop after the request: the same
//   SIGHUP           reload: handled the same way         ignored (a reload is the supervisor's)
//   SIGCHLD          a worker ended: handled the same way as inherited (the default)
//   SIGPIPE          ignored: writes use MSG_NOSIGNAL, and a web server that drops a connection
//                    must not end the process
//   SIGUSR1, SIGUSR2 ignored: they mean nothing to the service and must not end it
//
// A handled signal is blocked except while the process waits (ppoll with the waiting mask), so
// that a request or a step of the supervisor is never interrupted; its handler only sets a flag.
#pragma once

#include <signal.h>

namespace dossierxml {

using SignalHandler = void (*)(int);

struct SignalHandlers {
    SignalHandler stop = nullptr;    // SIGTERM and SIGINT
    SignalHandler reload = nullptr;  // SIGHUP; null: ignored
    SignalHandler child = nullptr;   // SIGCHLD; null: left as it is
};

struct SignalMasks {
    sigset_t original;  // the mask before (the handled signals in it if they were blocked)
    sigset_t waiting;   // the mask to wait with: the original without the handled signals
};

// Blocks the signals `handlers` handles, installs the handlers (without SA_RESTART, so that a
// wait ends), ignores the others of the table above, and returns the masks. Never throws.
SignalMasks take_signals(const SignalHandlers& handlers) noexcept;

}  // namespace dossierxml
