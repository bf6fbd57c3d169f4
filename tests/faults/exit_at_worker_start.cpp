// Preloaded (LD_PRELOAD) into a pool by its crash-loop test: a worker of the pool sets its
// parent-death signal first thing after the fork, and while the file that the environment
// variable DOSSIERXML_TEST_EXIT_AT_START names exists, a process that does so exits at once with
// status 1, before it says it is ready, as a worker that cannot start does. Every other call
// goes on to the system's prctl.
#include <dlfcn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

extern "C" int prctl(int option, ...) {
    va_list args;
    va_start(args, option);
    const unsigned long arg2 = va_arg(args, unsigned long);
    const unsigned long arg3 = va_arg(args, unsigned long);
    const unsigned long arg4 = va_arg(args, unsigned long);
    const unsigned long arg5 = va_arg(args, unsigned long);
    va_end(args);
    if (option == PR_SET_PDEATHSIG) {
        const char* flag = std::getenv("DOSSIERXML_TEST_EXIT_AT_START");
        if (flag != nullptr && ::access(flag, F_OK) == 0)
            ::_exit(1);
    }
    using SystemPrctl = int (*)(int, unsigned long, unsigned long, unsigned long, unsigned long);
    static const auto system_prctl = reinterpret_cast<SystemPrctl>(dlsym(RTLD_NEXT, "prctl"));
    return system_prctl(option, arg2, arg3, arg4, arg5);
}
