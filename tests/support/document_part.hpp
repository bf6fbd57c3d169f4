// The parts of the documents (README, manual) that the program's own tables write: a test
// compares such a part with what the program says, and DOSSIERXML_WRITE_DOCS=1 rewrites it.
#pragma once

#include <string>

namespace dossierxml::testing {

// Compares the part of the file at `path` between the lines `begin` and `end` with `expected`
// (a gtest failure naming `source` when they differ); rewrites it instead when the environment
// sets DOSSIERXML_WRITE_DOCS. A missing marker line is a failure too.
void expect_document_part(const std::string& path, const std::string& begin,
                          const std::string& end, const std::string& expected,
                          const std::string& source);

}  // namespace dossierxml::testing
