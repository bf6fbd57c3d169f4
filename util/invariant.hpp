// Checks of the invariants that the code relies on but that no caller's input can break: a broken
// one is a fault of ours, and carrying on would write past a buffer or answer from a handle in the
// wrong state. Checked when the build defines DOSSIERXML_ASSERTIONS (the default build, the test
// and the sanitizer builds); a build without it compiles the checks away.
#pragma once

namespace dossierxml {

// Writes "dossierxml: invariant broken at FILE:LINE: CONDITION" to standard error and aborts.
[[noreturn]] void invariant_broken(const char* condition, const char* file, int line) noexcept;

}  // namespace dossierxml

#if defined(DOSSIERXML_ASSERTIONS) && DOSSIERXML_ASSERTIONS
#define DOSSIERXML_INVARIANT(condition) \
    ((condition) ? static_cast<void>(0) \
                 : ::dossierxml::invariant_broken(#condition, __FILE__, __LINE__))
#else
#define DOSSIERXML_INVARIANT(condition) static_cast<void>(0)
#endif
