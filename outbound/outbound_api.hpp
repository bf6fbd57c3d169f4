// The two outside-service lookups, kept in their own shared library (libdossierxml_outbound)
// together with libcurl, OpenSSL and libxml2. The program loads it at the first lookup that
// really calls out, so that the listing and documents without credentials never pay for loading
// those libraries.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/line_list.hpp"

namespace dossierxml {

// What the customs history service said about one declaration.
struct HistoryAnswer {
    std::int32_t http_status = 0;    // the answer's status; only a 200 answer is read
    std::optional<double> cumplido;  // the clearance date, when it converts
    std::string estado;
    std::string canal;
    // Which of PRDFRECTI, EST_DUA and TIPO_AFORO a 200 answer holds, in that order.
    std::vector<std::string> fields_found;
};

// The outside services, for limits that count calls per service.
enum class OutsideService : int { History = 0, TaxStubs = 1 };

// How an outside call ended, for the host's figures: the service answered (whatever its status),
// the call failed without an answer (no connection, time limit, TLS, too large), or it was
// refused before or while waiting (paused, or no place: see below).
enum class OutsideCallOutcome : int { Answered = 0, Failed = 1, Refused = 2 };

// The host's hooks on the outside calls: a limit on the calls waiting for one service at the same
// time, across the processes that serve requests, and the end of each call. A service is marked
// slow when one of its calls is still unanswered after "[Services] SlowAfterMs"; a call that gets
// an answer within that time clears the mark. A call counts against the limit once its service is
// marked slow: from its start when the mark is set then, else from the moment it passes that time
// itself. try_begin_wait takes one of the service's places (false when every place is taken: the
// call then fails at once as a call that cannot connect does), end_wait gives back a place taken.
// call_ended follows once every call that got an answer, failed or was refused, with the seconds
// from its start (a call that its request abandoned before taking the answer has no outcome). The
// functions are called on the thread that makes the call and must not throw.
//
// pause_record gives the record of one service's pause (service_guard.hpp) that the processes
// share, so that the failures of every process count towards one pause and a pause holds for
// them all; null keeps the pauses the calling process's own, one per service address.
struct SharedPauseRecord {
    std::atomic<long> failures_in_a_row;
    // When the pause ends, in nanoseconds of the monotonic clock (steady_clock, which every process
    // of the system shares); 0 while calls are not paused.
    std::atomic<std::int64_t> paused_until_ns;
};
static_assert(std::atomic<long>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free,
              "a pause record may live in memory shared between processes");

class OutsideCallHooks {
  public:
    // Every call may go, no service is slow, no figures are kept, each process pauses alone.
    virtual bool try_begin_wait(OutsideService /*service*/) noexcept { return true; }
    virtual void end_wait(OutsideService /*service*/) noexcept {}
    virtual bool is_slow(OutsideService /*service*/) noexcept { return false; }
    virtual void mark_slow(OutsideService /*service*/, bool /*slow*/) noexcept {}
    virtual void call_ended(OutsideService /*service*/, OutsideCallOutcome /*outcome*/,
                            double /*seconds*/) noexcept {}
    virtual SharedPauseRecord* pause_record(OutsideService /*service*/) noexcept { return nullptr; }

  protected:
    ~OutsideCallHooks() = default;
};

// What one call of the self-check got from a service.
struct ServiceProbe {
    std::string url;         // the address asked, without credentials
    long status = 0;         // the answer's status
    long milliseconds = 0;   // from the start of the call to the whole answer
    std::size_t bytes = 0;   // of the answer body
    std::string wrong_kind;  // empty when the answer is one that service gives; else what it was
    std::vector<std::string> fields_found;  // the expected parts the answer holds (see below)
};

// The document's two calls under way together; defined inside the library, owned through
// PendingCallsOwner.
struct PendingCalls;

// What the document's two calls ask about: the declaration (history: aduana, ano, dua; stubs: the
// texts dua and ano as the answer writes them) and the broker's credentials.
struct DeclarationCalls {
    std::int32_t aduana = 0;
    std::int32_t ano = 0;
    std::int32_t dua = 0;
    std::string sdua;
    std::string sano;
    std::string user;
    std::string password;
};

// The lookups themselves. Both need non-empty credentials and read the [Services] settings.
struct OutboundApi {
    // Asks the history service about declaration (aduana, ano, dua). Throws when the call cannot
    // be made (no address, unreachable, TLS refused, timeout, too large) or a 200 answer is not
    // well-formed XML.
    HistoryAnswer (*customs_history)(std::int32_t aduana, std::int32_t ano, std::int32_t dua,
                                     const std::string& user, const std::string& password);
    // Appends the taxes of the declaration's first payment stub to `l`. A call that cannot be
    // made or is refused, and an answer listing more than 1,000 taxes in that stub, add nothing;
    // a success answer that is not well-formed XML throws.
    void (*tax_stub_lines)(const std::string& dua, const std::string& ano, const std::string& user,
                           const std::string& password, LineList& l);
    // The versions of the libraries behind the lookups, one line each (no final line break):
    // "libcurl/7.88.1 OpenSSL/3.0.15 zlib/1.2.13 ..." and "libxml2 2.9.14".
    std::string (*library_versions)();
    // The two lookups above started together, so that they wait for their answers at the same
    // time: the history call, then the stub call. Both progress (on this thread) only while an
    // answer is awaited, and each one's time limits run from here. Throws as customs_history
    // when the history call cannot be started (no address, paused); the stub call is then not
    // started. Never returns null.
    PendingCalls* (*start_calls)(const DeclarationCalls& calls);
    // Waits for the history answer of `calls` and returns and throws as customs_history. Once.
    HistoryAnswer (*take_history)(PendingCalls& calls);
    // Waits for the stub answer of `calls` and adds and throws as tax_stub_lines. Once.
    void (*take_tax_stub_lines)(PendingCalls& calls, LineList& l);
    // Abandons what has not been taken and frees `calls` (null is allowed). Never throws.
    void (*end_calls)(PendingCalls* calls) noexcept;
    // Reaches `service` ("/" on the address its setting gives)
    // with the settings' time limits and TLS checks and without credentials, and returns the
    // status it answered, whatever it is. Throws when no answer arrives or the setting is empty.
    long (*reach_service)(OutsideService service);
    // Puts `hooks` in force for the calls made from now on, in place of the default that allows
    // every call and keeps no figures (null: that default again). `hooks` must stay until it is
    // replaced. Never throws.
    void (*set_call_hooks)(OutsideCallHooks* hooks) noexcept;
    // Asks `service` at its fixed path, without credentials and with the settings' time limits
    // and TLS checks, and judges the answer: a 401 challenge, or a 2xx answer that is an XML
    // document other than an HTML page or one of this program's own answers, is the right kind
    // (wrong_kind empty). Throws HttpError when no answer arrives or the address is empty.
    ServiceProbe (*probe_service)(OutsideService service);
    // Makes the document's call to `service` for `calls` exactly as the document does, and
    // lists in fields_found what its answer holds: for the history, which of PRDFRECTI, EST_DUA
    // and TIPO_AFORO; for the stubs, "Talones", "stub 1" and "<n> taxes" (n of the first stub).
    // wrong_kind is set when a 2xx answer is not XML. Throws HttpError when no answer arrives or
    // the address is empty.
    ServiceProbe (*probe_document_call)(OutsideService service, const DeclarationCalls& calls);
    // The id of the build the library belongs to (util/build_stamp.hpp). Never throws.
    const char* (*build_id)() noexcept;
};

// A library file of another build than the program's (util/build_stamp.hpp): never loaded.
class LibraryOfAnotherBuild : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The lookups, loading the library on first use: the file the program's search path finds (its
// run path: the build folder, or ../dossierxml beside the program once installed), and only when
// that file carries the program's own build id. Throws LibraryOfAnotherBuild when it carries
// another (or none), std::runtime_error when it cannot be found or loaded; the next call tries
// again.
const OutboundApi& outbound_api();

// Why the library file that outbound_api() would load now is not this program's to run: it
// cannot be found or read, or it is of another build (one line, naming the file and both ids,
// as outbound_api's refusal says it after "Cannot load the outside-service library: "); nothing
// when it is the program's own. Loads nothing. Throws std::bad_alloc only.
std::optional<std::string> outbound_library_problem();

// Puts `hooks` on this process's outside calls (null: the default again): at once when the
// library is loaded already, otherwise as soon as outbound_api() loads it, so that a process that
// never calls out never loads it for this. `hooks` must stay until it is replaced. Never throws.
void hook_outside_calls(OutsideCallHooks* hooks) noexcept;

// Frees PendingCalls through the library that made them.
struct PendingCallsDeleter {
    void operator()(PendingCalls* calls) const noexcept;
};
using PendingCallsOwner = std::unique_ptr<PendingCalls, PendingCallsDeleter>;

}  // namespace dossierxml

// The library's one exported entry point.
extern "C" const dossierxml::OutboundApi* dossierxml_outbound_api();
