// The two outside calls of the dossier document as objects that start at construction and give
// their answer when taken, so that both can be under way at once on the process's multi handle
// (outbound/call_engine.hpp): the header takes the history answer, and the taxes section, later,
// the stub answer. Each call sends exactly the request that customs_history and tax_stub_lines
// send (they are built on these), and an object destroyed before its answer is taken abandons
// its call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/call_engine.hpp"
#include "outbound/https_client.hpp"
#include "outbound/outbound_api.hpp"
#include "outbound/service_guard.hpp"
#include "util/line_list.hpp"

namespace dossierxml {

// The services' fixed paths, after the address of setting [Services] HistoryUrl or TaxStubUrl.
inline constexpr const char* kHistoryPath = "/luciaws/afxmlhis.aspx";
inline constexpr const char* kTaxStubPath = "/ws/wstalonesdua.exe";

// The address of the history question about declaration (aduana, ano, dua) at `address`.
std::string history_url(const std::string& address, std::int32_t aduana, std::int32_t ano,
                        std::int32_t dua);
// The address of the stub question about declaration (dua, ano) at `address`.
std::string stub_url(const std::string& address, const std::string& dua, const std::string& ano);
// The header line that carries the broker's credentials to the stub service.
std::string stub_user_agent(const std::string& user, const std::string& password);
// What a stub answer holds of what the document reads: "Talones", then "stub 1" (a stub
// numbered 1 in it), then "<n> taxes" (the children of that stub's Tributos, counted up to
// kMaxTaxesPerStub + 1). Throws XmlError when `body` is not well-formed XML.
std::vector<std::string> stub_fields_found(std::string_view body);

// The history service's question about declaration (aduana, ano, dua).
class HistoryCall {
  public:
    // Starts the call with the broker's credentials. Throws HttpError when it cannot be started
    // (no address, calls there paused or refused by the host's limit, libcurl refuses).
    HistoryCall(std::int32_t aduana, std::int32_t ano, std::int32_t dua, const std::string& user,
                const std::string& password);
    HistoryCall(const HistoryCall&) = delete;
    HistoryCall& operator=(const HistoryCall&) = delete;

    // Waits for the answer and reads it: returns and throws as OutboundApi::customs_history.
    // Once only.
    HistoryAnswer take();

  private:
    std::string address_;
    std::optional<CallPermit> permit_;  // first: ends after the transfer
    THttpsClient client_;
    std::optional<RunningTransfer> transfer_;  // after client_: taken off before the handle goes
};

// The stub service's question about the payment stubs of declaration (dua, ano).
class TaxStubCall {
  public:
    // Starts the call with the broker's credentials. A call that cannot be started (no address,
    // calls there paused or refused by the host's limit, libcurl refuses, out of memory) is kept as
    // failed, for take() to report. Never throws but bad_alloc.
    TaxStubCall(const std::string& dua, const std::string& ano, const std::string& user,
                const std::string& password);
    TaxStubCall(const TaxStubCall&) = delete;
    TaxStubCall& operator=(const TaxStubCall&) = delete;

    // Waits for the answer and appends the taxes of the first stub to `l`: adds and throws as
    // OutboundApi::tax_stub_lines. Once only.
    void take(LineList& l);

  private:
    std::optional<CallPermit> permit_;  // first: ends after the transfer
    std::optional<THttpsClient> client_;
    std::optional<RunningTransfer> transfer_;  // after client_: taken off before the handle goes
    std::string failure_;                      // why the call could not start; empty when it did
};

// What the library hands out as PendingCalls: the document's two calls, started together.
struct PendingCalls {
    std::optional<HistoryCall> history;
    std::optional<TaxStubCall> stubs;
};

}  // namespace dossierxml
