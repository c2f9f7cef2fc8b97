// Sanitizer defaults for every test program, so a test run by hand behaves
// as under CTest: huge requests fail as NULL (the library must cope), leaks
// are reported, and the first undefined behaviour stops the run.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1:detect_leaks=1";
}
extern "C" const char *__ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}
// The format tests make their HEIC fixtures with libheif's x265 encoder,
// which keeps blocks for the process's lifetime; the library never
// encodes HEIC, so nothing of x265's is the library's leak.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libx265.so\n";
}
