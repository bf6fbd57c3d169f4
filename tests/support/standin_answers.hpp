// What the stand-in outside services answer in the end-to-end suites: their paths and the usual
// answers of a cleared declaration and of one payment stub with one tax.
#pragma once

#include <string>

#include "tests/support/standin_server.hpp"

namespace dossierxml::testing {

inline constexpr const char* kHistoryPath = "/luciaws/afxmlhis.aspx";
inline constexpr const char* kStubsPath = "/ws/wstalonesdua.exe";

// A 200 answer of type application/xml: an XML declaration and `body`.
test_support::StandinAnswer xml_answer(const std::string& body);

// The history of a cleared declaration: clearance date, state and channel.
test_support::StandinAnswer cleared_history();

// The stubs of a declaration: stub number 1 with one tax (IVA, 11220.03).
test_support::StandinAnswer one_tax_stub();

}  // namespace dossierxml::testing
