// The stage a request has reached (connecting, a statement, an outside-service call, writing the
// answer), announced by the code that enters it and observed by whoever wants to know: a worker
// of the FastCGI pool puts it on the scoreboard, so that a request killed for taking too long or
// logged as slow says where its time went. A CGI run observes nothing and pays one test per stage.
#pragma once

namespace dossierxml {

// Called with the name of each stage entered (a string literal: it outlives every request).
using StageObserver = void (*)(const char* stage) noexcept;

// Sets the observer of this process (nullptr: none) and returns the previous one. Set it before
// the first request, not while one is answered.
StageObserver set_stage_observer(StageObserver observer) noexcept;

// Announces that the request in progress enters `stage`, a string literal such as "connect",
// "statement", "history call", "stub call" or "writing"; it lasts until the next one. Never throws.
void enter_stage(const char* stage) noexcept;

}  // namespace dossierxml
