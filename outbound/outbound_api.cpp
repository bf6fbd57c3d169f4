// The program's side of the outside-service library: finding its file, checking that it is of
// the program's own build, loading it at the first lookup that calls out, and the hooks the host
// puts on its calls until then. Part of the program, not of the library (which it loads).
#include "outbound/outbound_api.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "util/build_stamp.hpp"

namespace dossierxml {
namespace {

constexpr const char* kLibraryName = "libdossierxml_outbound.so";
constexpr const char* kCannotLoad = "Cannot load the outside-service library: ";

// The limit to put on the calls once the library is loaded; none when the host set none.
OutsideCallHooks* call_hooks = nullptr;
bool loaded = false;

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// The file dlopen would load for the library's name: the first folder of the program's search
// path (LD_LIBRARY_PATH, the program's run path, the system's folders, in the dynamic linker's
// order) that holds it; nothing when none does.
std::optional<std::string> library_path() {
    void* program = dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size{};
    if (program == nullptr || dlinfo(program, RTLD_DI_SERINFOSIZE, &size) != 0)
        return std::nullopt;
    std::unique_ptr<Dl_serinfo, FreeDeleter> paths(
        static_cast<Dl_serinfo*>(std::malloc(size.dls_size)));
    if (!paths)
        throw std::bad_alloc();
    // The first call fills in the size and count, as the second one wants them.
    if (dlinfo(program, RTLD_DI_SERINFOSIZE, paths.get()) != 0 ||
        dlinfo(program, RTLD_DI_SERINFO, paths.get()) != 0)
        return std::nullopt;
    for (unsigned i = 0; i < paths->dls_cnt; ++i) {
        const std::string candidate =
            std::string(paths->dls_serpath[i].dls_name) + "/" + kLibraryName;
        if (::access(candidate.c_str(), F_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// The library's file as the program would load it now, and why it may not (nothing: it may).
struct LibraryFile {
    std::string path;
    std::optional<std::string> problem;
    bool other_build = false;
};

LibraryFile find_library() {
    const std::optional<std::string> path = library_path();
    if (!path) {
        return {kLibraryName,
                std::string(kLibraryName) +
                    ": cannot open shared object file: not in the program's library path",
                false};
    }
    std::optional<std::string> id;
    try {
        id = file_build_id(*path);
    } catch (const std::system_error& e) {
        return {*path, std::string(e.what()), false};
    }
    if (id == std::string(build_id()))
        return {*path, std::nullopt, false};
    return {*path,
            *path + " is of another build (" + (id ? "build " + *id : std::string("no build id")) +
                "; this program is build " + build_id() + ")",
            true};
}

}  // namespace

const OutboundApi& outbound_api() {
    static const OutboundApi* api = [] {
        // A file of another build is never loaded: its code would run with this program's.
        const LibraryFile file = find_library();
        if (file.problem && file.other_build)
            throw LibraryOfAnotherBuild(kCannotLoad + *file.problem);
        if (file.problem)
            throw std::runtime_error(kCannotLoad + *file.problem);
        void* library = dlopen(file.path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            throw std::runtime_error(kCannotLoad + std::string(dlerror()));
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

std::optional<std::string> outbound_library_problem() {
    return find_library().problem;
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
