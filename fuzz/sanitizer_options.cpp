// The sanitizer settings every fuzz target starts with, whoever runs it:
// undefined behaviour ends the run as a crash (the libraries are built with
// recoverable checks so that the suppressions apply), with its stack.
#ifndef ZV_FUZZ_UBSAN_SUPPRESSIONS
#error "ZV_FUZZ_UBSAN_SUPPRESSIONS names fuzz/ubsan.supp"
#endif

extern "C" const char* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1:suppressions=" ZV_FUZZ_UBSAN_SUPPRESSIONS;
}
