// The check of one dossier's outside calls (dossierxml.cgi --check --document CODE): reads the
// dossier's declaration and its broker's credentials as the document does, makes the document's
// calls with them, and prints per service the address asked, the status, the time, the size and
// which of the parts the document reads the answer holds. Credentials are never printed.
#include <exception>
#include <string>
#include <vector>

#include "config/setting_table.hpp"
#include "config/settings.hpp"
#include "dossier/web_module.hpp"
#include "outbound/outbound_api.hpp"
#include "self_check/self_check.hpp"

namespace dossierxml {
namespace {

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : ", ") + part;
    return text;
}

// One service's line: ok when the answer holds any of `expected`, FAIL otherwise.
void check_call(CheckReport& report, const OutboundApi& api, OutsideService service,
                const DeclarationCalls& calls) {
    const bool history = service == OutsideService::History;
    const std::string subject = history ? "history" : "tax stubs";
    const std::string address = setting_name(history ? Setting::HistoryUrl : Setting::TaxStubUrl);
    const std::string expected =
        history ? "PRDFRECTI, EST_DUA, TIPO_AFORO" : "Talones, stub 1, its taxes";
    ServiceProbe probe;
    try {
        probe = api.probe_document_call(service, calls);
    } catch (const std::exception& e) {
        report.fail(subject, "no answer: " + std::string(e.what()),
                    "run --check --services, then check " + address);
        return;
    }
    const std::string measured = probe.url + ": status " + std::to_string(probe.status) + " in " +
                                 std::to_string(probe.milliseconds) + " ms, " +
                                 std::to_string(probe.bytes) + " bytes";
    if (!probe.fields_found.empty()) {
        report.ok(subject, measured + "; found " + joined(probe.fields_found));
        return;
    }
    const std::string cause = measured + "; found none of " + expected +
                              (probe.wrong_kind.empty() ? "" : " (" + probe.wrong_kind + ")");
    if (probe.status == 401 || probe.status == 403) {
        report.fail(subject, cause,
                    "the service refused the broker's credentials: check them in the broker's "
                    "row of the DUA data source");
    } else {
        report.fail(subject, cause,
                    "check that " + address + " is the address of the " +
                        (history ? "customs history" : "tax payment stub") +
                        " service (--check --services)");
    }
}

// The dossier's calls as its document makes them; reported, and nullopt, when there are none.
std::optional<TWebModule1::DocumentCalls> read_dossier(CheckReport& report, std::int32_t cod) {
    const std::string subject = "dossier " + std::to_string(cod);
    try {
        ModuleConnections connections;
        TWebModule1 module(connections);
        module.WebModuleCreate();
        auto found = module.document_calls(cod);
        if (!found) {
            report.fail(subject, "no such dossier in the DUA data source", "give another code");
        } else if (found->calls.user.empty()) {
            report.fail(subject,
                        "its broker has no credentials, so its document asks neither "
                        "service",
                        "give a dossier whose broker has credentials");
            found.reset();
        } else {
            report.ok(subject, found->numbered
                                   ? "numbered in " + found->calls.sano + ", broker credentials set"
                                   : "not numbered (no history call; the stub call has an empty "
                                     "year), broker credentials set");
        }
        return found;
    } catch (const std::exception& e) {
        report.fail(subject, std::string("cannot be read: ") + e.what(),
                    "run --check to find the cause");
        return std::nullopt;
    }
}

}  // namespace

int run_document_check(std::ostream& out, std::int32_t cod) {
    return run_report(out, [cod](CheckReport& report) {
        if (const auto found = read_dossier(report, cod)) {
            const OutboundApi& api = outbound_api();
            if (found->numbered)
                check_call(report, api, OutsideService::History, found->calls);
            check_call(report, api, OutsideService::TaxStubs, found->calls);
        }
    });
}

}  // namespace dossierxml
