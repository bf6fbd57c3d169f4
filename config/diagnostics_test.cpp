/*
 * Checks diagnostic_line alone: time and process id are arguments, so whole expected lines can be
 * written out without a clock or a real request.
 */
#include "config/diagnostics.hpp"

#include <gtest/gtest.h>

namespace dossierxml {
namespace {

// 2026-01-31 23:59:59 UTC
constexpr std::time_t kWhen = 1769903999;

TEST(DiagnosticLine, StartsWithTheUtcTimeAndProcessAndNamesTheRequest) {
    EXPECT_EQ(diagnostic_line(kWhen, 42, true, "/Datos", "CODIGO=7", "it failed"),
              "2026-01-31T23:59:59Z dossierxml[42] /Datos?CODIGO=7: it failed\n");
    EXPECT_EQ(diagnostic_line(kWhen, 42, true, "/listar", "", "x"),
              "2026-01-31T23:59:59Z dossierxml[42] /listar: x\n");
    EXPECT_EQ(diagnostic_line(kWhen, 42, false, "", "", "outside a request"),
              "2026-01-31T23:59:59Z dossierxml[42]: outside a request\n");
}

TEST(DiagnosticLine, StaysOneBoundedLine) {
    // Each line break character becomes one blank, so "\r\n" leaves two.
    EXPECT_EQ(diagnostic_line(kWhen, 1, true, "/a\r\nb", "q\n", "two\nlines"),
              "2026-01-31T23:59:59Z dossierxml[1] /a  b?q : two lines\n");
    // Cut at 1 KiB, never inside a UTF-8 character ("é" takes bytes 1023 and 1024).
    const std::string path = "/" + std::string(1022, 'p') + "\xC3\xA9" + std::string(5000, 'x');
    const std::string line = diagnostic_line(kWhen, 1, true, path, "", std::string(9000, 'w'));
    // Byte index 1024 is the second byte of "é", so the cut steps back to 1023; the size named is
    // the uncut 1 + 1022 + 2 + 5000.
    EXPECT_NE(line.find(" /" + std::string(1022, 'p') + "...[cut, 6025 bytes in all]: "),
              std::string::npos);
    EXPECT_LT(line.size(), 1024u + 4096u + 200u);
    EXPECT_EQ(line.back(), '\n');
}

}  // namespace
}  // namespace dossierxml
