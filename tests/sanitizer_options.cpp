// Sanitizer defaults for every test program, so a test run by hand behaves
// as under CTest: huge requests fail as NULL (the library must cope), leaks
// are reported, and the first undefined behaviour stops the run.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1:detect_leaks=1";
}
extern "C" const char *__ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}
