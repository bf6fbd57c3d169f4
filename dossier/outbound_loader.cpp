#include <dlfcn.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "outbound/outbound_api.hpp"

namespace dossierxml {
namespace {

// The limit to put on the calls once the library is loaded; none when the host set none.
std::optional<OutsideCallHooks> call_hooks;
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
        if (call_hooks)
            found->set_call_hooks(*call_hooks);
        loaded = true;
        return found;
    }();
    return *api;
}

void hook_outside_calls(const OutsideCallHooks& hooks) noexcept {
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
