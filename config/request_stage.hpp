// The stage a request has reached (connecting, a statement, an outside-service call, writing the
// answer), announced by the code that enters it and observed by whoever wants to know: a worker
// of the FastCGI pool puts it on the scoreboard, so that a request killed for taking too long or
// logged as slow says where its time went. A CGI run observes nothing and pays one test per stage.
#pragma once

#include <cstddef>

namespace dossierxml {

// The stages, in no particular order. Their names are the slow log's and the scoreboard's.
enum class RequestStage : unsigned char {
    Start,        // the request was taken; nothing else yet
    Connect,      // connecting the databases
    Statement,    // a statement, any number of them in a row
    HistoryCall,  // waiting for the customs history service
    StubCall,     // waiting for the tax stub service
    Writing,      // the answer is ready and being written
};
inline constexpr std::size_t kRequestStages = 6;

// The stage's name: "start", "connect", "statement", "history call", "stub call", "writing".
const char* stage_name(RequestStage stage) noexcept;

// True for the stages whose time is the database's (Connect and Statement).
constexpr bool is_database_stage(RequestStage stage) noexcept {
    return stage == RequestStage::Connect || stage == RequestStage::Statement;
}

// Whoever wants to know the stages of the requests of this process.
class StageObserver {
  public:
    // The request in progress enters `stage`; it lasts until the next one. Must not throw.
    virtual void stage_entered(RequestStage stage) noexcept = 0;

  protected:
    ~StageObserver() = default;
};

// Sets the observer of this process (nullptr: none) and returns the previous one. Set it before
// the first request, not while one is answered; the observer must outlive its time as such.
StageObserver* set_stage_observer(StageObserver* observer) noexcept;

// Announces that the request in progress enters `stage` to the observer, if any. Never throws.
void enter_stage(RequestStage stage) noexcept;

}  // namespace dossierxml
