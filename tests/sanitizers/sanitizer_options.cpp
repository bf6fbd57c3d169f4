// Sanitizer settings compiled into every program of a sanitizer build. The tests start the
// program with a clean environment, so ASAN_OPTIONS and friends cannot carry these: any report
// stops the process at once with exit code 86 (which no run of the program otherwise uses), so
// that the test that started it fails.

extern "C" {

const char* __asan_default_options() {
    return "halt_on_error=1:exitcode=86:detect_leaks=1:detect_stack_use_after_return=1:"
           "strict_string_checks=1:check_initialization_order=1";
}

const char* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1:exitcode=86";
}

const char* __lsan_default_options() {
    return "exitcode=86:suppressions=" DOSSIERXML_LSAN_SUPPRESSIONS;
}

}  // extern "C"
