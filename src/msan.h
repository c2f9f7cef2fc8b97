// msan.h: marks bytes written by a system library as initialised under
// MemorySanitizer. libdeflate and Little CMS are not instrumented, so the
// sanitizer cannot see them write and would report the first read of what
// they wrote; these helpers say it was written. Outside MemorySanitizer they
// are empty. Header only; calls nothing of the library.
#pragma once

#include <stddef.h>

#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#define QUILTRA_MSAN 1
#include <sanitizer/msan_interface.h>
#endif
#endif

// Bytes at p that an uninstrumented library wrote.
static inline void msan_written(const void *p, size_t n) {
#ifdef QUILTRA_MSAN
    if (p && n) __msan_unpoison(p, n);
#else
    (void)p, (void)n;
#endif
}

// Bytes at p about to be read by an uninstrumented library: under the
// sanitizer, any uninitialised byte among them is reported here, where the
// library itself could not.
static inline void msan_read(const void *p, size_t n) {
#ifdef QUILTRA_MSAN
    if (p && n) __msan_check_mem_is_initialized(p, n);
#else
    (void)p, (void)n;
#endif
}
