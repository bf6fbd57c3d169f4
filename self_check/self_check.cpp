/*
 * Turns a series of checks into printed lines and an exit code. run_self_check hands run_report a
 * function that runs the checks in order; they report to a CheckReport, which prints each outcome
 * at once and counts it, and run_report then reads the counts to choose between 0 and 2. The
 * library check comes before the service checks because they probe through the pointer it returns.
 * A failure a check handles becomes a FAIL line and the run goes on; an exception that leaves a
 * check ends the run.
 */
#include "self_check/self_check.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "config/setting_numbers.hpp"
#include "config/settings.hpp"
#include "outbound/outbound_api.hpp"

namespace dossierxml {
namespace {

// Where the loaded outside-service library lives.
std::string library_file(const OutboundApi& api) {
    // dladdr maps a function's address back to the file it was loaded from, so the path shown is
    // that of the copy in use; it returns 0 when it finds no such file.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(api.library_versions), &info) != 0 &&
        info.dli_fname != nullptr) {
        // Found through the run path as ".../cgi-bin/../dossierxml/...": shown without the "..".
        std::error_code error;
        // With an error_code a failure is stored instead of thrown, and the path is then shown as
        // the loader gave it.
        const auto path = std::filesystem::weakly_canonical(info.dli_fname, error);
        return error ? std::string(info.dli_fname) : path.string();
    }
    return "libdossierxml_outbound.so";
}

const OutboundApi* check_library(CheckReport& report) {
    try {
        const OutboundApi& api = outbound_api();
        std::string versions = api.library_versions();
        // The search resumes at the replacement, which holds no newline, so the loop ends: "a 1\nb
        // 2" becomes "a 1, b 2".
        for (auto at = versions.find('\n'); at != std::string::npos; at = versions.find('\n', at))
            versions.replace(at, 1, ", ");
        report.ok("outside-service library", library_file(api) + " (" + versions + ")");
        return &api;
    } catch (const LibraryOfAnotherBuild& e) {
        report.fail("outside-service library", e.what(),
                    "install the program and its library of one build (one package, or one "
                    "build folder): the program never loads a library of another build");
        // Null tells check_service that there is nothing to probe through; the cause is already on
        // the report.
        return nullptr;
    } catch (const std::exception& e) {
        report.fail("outside-service library", e.what(),
                    "install the folder lib/dossierxml beside lib/cgi-bin along with the program "
                    "(the program looks for libdossierxml_outbound.so in ../dossierxml from its "
                    "own folder)");
        return nullptr;
    }
}

void check_service(CheckReport& report, const OutboundApi* api, OutsideService service) {
    const bool history = service == OutsideService::History;
    const Setting setting = history ? Setting::HistoryUrl : Setting::TaxStubUrl;
    const std::string name = setting_name(setting);
    const std::string subject = "service " + name;
    std::string address = setting_text(setting);
    while (!address.empty() && address.back() == '/')
        address.pop_back();
    if (address.empty()) {
        report.fail(subject, "no address", "set " + name);
        return;
    }
    if (api == nullptr) {
        report.fail(subject, "not reached: the outside-service library is not loaded",
                    "see the library's line above");
        return;
    }
    try {
        const ServiceProbe probe = api->probe_service(service);
        const std::string path = probe.url.substr(std::min(address.size(), probe.url.size()));
        char took[32];
        std::snprintf(took, sizeof took, "%.2f s", probe.milliseconds / 1000.0);
        // Something answered, but as another kind of service, so this is a failure although the
        // address was reached.
        if (!probe.wrong_kind.empty()) {
            const std::string kind = history ? "customs history" : "tax payment stub";
            report.fail(subject,
                        address + " answered " + probe.wrong_kind + " on " + path + ", which the " +
                            kind + " service does not",
                        "set " + name + " to the address (scheme, host and port) of the " + kind +
                            " service; the program adds " + path + " itself");
            return;
        }
        // The status is printed, not judged: an answer that is not of the wrong kind passes here.
        report.ok(subject, address + " answered status " + std::to_string(probe.status) + " on " +
                               path + " in " + took);
    } catch (const std::exception& e) {
        report.fail(subject, address + " cannot be reached: " + e.what(),
                    "check the address, that the service runs and that this host may reach it; "
                    "for HTTPS, that " +
                        setting_name(Setting::CaFile) +
                        " or the system's store holds its authority");
    }
}

}  // namespace

void CheckReport::line(const std::string& text) {
    // Causes can carry line breaks from exception texts; turning each into a space keeps one
    // output line per check.
    std::string one = text;
    for (char& c : one) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    out_ << one << '\n';
}

void CheckReport::ok(const std::string& subject, const std::string& detail) {
    ++checks_;
    line("ok    " + subject + (detail.empty() ? "" : ": " + detail));
}

void CheckReport::fail(const std::string& subject, const std::string& cause,
                       const std::string& remedy) {
    // A failure counts as a check too, so that "F of N" in the closing line holds.
    ++checks_;
    ++failures_;
    line("FAIL  " + subject + ": " + cause + ". Fix: " + remedy);
}

int run_report(std::ostream& out, const std::function<void(CheckReport&)>& checks) {
    try {
        out << "settings file " << settings_path("") << '\n';
        CheckReport report(out);
        checks(report);
        // With no check made, this prints "all 0 checks passed" and returns 0.
        if (report.failures() == 0) {
            out << "all " << report.checks() << " checks passed\n";
            return 0;
        }
        out << report.failures() << " of " << report.checks() << " checks failed\n";
    } catch (const std::exception& e) {
        // The closing count is left out here, as the checks did not run to their end; lines
        // already printed stay.
        out << "FAIL  self-check: " << e.what() << '\n';
    }
    out.flush();
    return 2;
}

int run_self_check(std::ostream& out, bool services) {
    return run_report(out, [services](CheckReport& report) {
        check_settings(report);
        check_data_sources(report);
        const OutboundApi* api = check_library(report);
        // With a null `api` the services still get their own lines, so the report shows that they
        // were not reached.
        if (services) {
            check_service(report, api, OutsideService::History);
            check_service(report, api, OutsideService::TaxStubs);
        }
    });
}

}  // namespace dossierxml
