// The program's side of the outside-service library: loading it at the first lookup that calls
// out, and the hooks the host puts on its calls until then. Part of the program, not of the
// library (which it loads).
#include "outbound/outbound_api.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace dossierxml {
namespace {

// The limit to put on the calls once the library is loaded; none when the host set none.
OutsideCallHooks* call_hooks = nullptr;
bool loaded = false;

}  // namespace

const OutboundApi& outbound_api() {
    // Found through the program's run path: the build folder, or the installed library folder.
    static const OutboundApi* api = [] {
        void* library = dlopen("libdossierxml_outbound.so", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            throw std::runtime_error(std::string("Cannot load the outside-service library: ") +
                                     dlerror());
        }
        using Entry = const OutboundApi* (*)();
        const auto entry = reinterpret_cast<Entry>(dlsym(library, "dossierxml_outbound_api"));
        if (entry == nullptr) {
            throw std::runtime_error("The outside-service library has no entry point");
        }
        // The library stays loaded until the process ends.
        const OutboundApi* found = entry();
        if (call_hooks != nullptr)
            found->set_call_hooks(call_hooks);
        loaded = true;
        return found;
    }();
    return *api;
}

void hook_outside_calls(OutsideCallHooks* hooks) noexcept {
    call_hooks = hooks;
    if (loaded)
        outbound_api().set_call_hooks(hooks);
}

void PendingCallsDeleter::operator()(PendingCalls* calls) const noexcept {
    // Calls exist only when the library has been loaded, so this finds it loaded.
    if (calls != nullptr)
        outbound_api().end_calls(calls);
}

}  // namespace dossierxml
