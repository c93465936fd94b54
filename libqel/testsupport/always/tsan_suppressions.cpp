// Linked into every libQel test executable.

// libstdc++'s exception_ptr counts its references with atomics that
// ThreadSanitizer cannot see (libsupc++ is not instrumented): a broken promise
// caught on one thread and released last on another looks like a race on the
// exception object.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
