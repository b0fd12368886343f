// The unit binary's sanitizer settings, built into it so a run through
// ctest, a single test run by hand and a run of the whole binary behave the
// same. A variable in the environment (ASAN_OPTIONS, UBSAN_OPTIONS,
// TSAN_OPTIONS) still overrides them. Empty in a build without sanitizers.

#if defined(__SANITIZE_ADDRESS__)
// A test stops at its first report, and a leak left at exit fails it.
extern "C" const char* __asan_default_options() { return "detect_leaks=1:halt_on_error=1:abort_on_error=0"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }

// Reports from code outside this tree that are not faults of ours; nothing
// of this tree is ever suppressed here.
//
// glibc: mktime() runs tzset_internal() under glibc's own tzset lock, an
// internal lock ThreadSanitizer does not see, so two threads converting local
// times (DateTime.cpp's LocalToUTC and LocalTimeBias) look like a race on the
// saved TZ string it frees and copies again.
extern "C" const char* __tsan_default_suppressions() { return "race:tzset_internal\n"; }
#endif
