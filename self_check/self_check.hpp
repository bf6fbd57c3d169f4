// The operator's self-check (dossierxml.cgi --check [--services]): reads the settings, opens both
// data sources, looks for every table and column the answers read, loads the outside-service
// library and, on request, reaches both outside services. It prints one line per check, "ok" or
// "FAIL" with the cause and what to do, so that a person or a monitoring job can run it.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace dossierxml {

// Collects the outcome of each check and prints it as one line.
class CheckReport {
  public:
    explicit CheckReport(std::ostream& out) : out_(out) {}

    // "ok    <subject>: <detail>" (or "ok    <subject>" without detail).
    void ok(const std::string& subject, const std::string& detail = "");
    // "FAIL  <subject>: <cause>. Fix: <remedy>".
    void fail(const std::string& subject, const std::string& cause, const std::string& remedy);

    int failures() const { return failures_; }
    int checks() const { return checks_; }

  private:
    void line(const std::string& text);

    std::ostream& out_;
    int failures_ = 0;
    int checks_ = 0;
};

// Prints on `out` the line naming the settings file, the lines of `checks` (which adds them to the
// report it is given) and the closing line: "all N checks passed" and 0, or "F of N checks failed"
// and 2; an exception from `checks` is a FAIL line of its own and 2. Never throws.
int run_report(std::ostream& out, const std::function<void(CheckReport&)>& checks);

// Runs every check and prints the report on `out`, its first line naming the settings file.
// Reaches the outside services only when `services` is true. Returns 0 when every check passed,
// 2 when any failed. Never throws.
int run_self_check(std::ostream& out, bool services);

// The check of one dossier's outside calls (--check --document CODE): makes the calls of the
// document of dossier `cod` with its broker's credentials and prints, per service, the address
// asked (no credentials), the status, the milliseconds, the bytes and the parts found of those
// the document reads. Returns 0 when every service answered with some of them, 2 otherwise
// (no such dossier, no credentials, no answer, or an answer without any). Never throws.
int run_document_check(std::ostream& out, std::int32_t cod);

// The parts of the self-check, each adding its lines to `report`.
void check_settings(CheckReport& report);
void check_data_sources(CheckReport& report);

}  // namespace dossierxml
