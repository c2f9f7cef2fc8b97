// msan.h: marks bytes written by a system library as initialised under
// MemorySanitizer. libdeflate, Little CMS, libwebp and libheif come from
// the system, built without the sanitizer, so it cannot see them write:
// their return values, the records they fill in and the pixels they
// produce would read as uninitialised in our code. The modules that call
// them mark exactly those bytes after each call and nothing else, so an
// uninitialised byte of our own still shows. Outside MemorySanitizer the
// helpers are empty. Header only; calls nothing of the library.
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

// The same as msan_written, for the WebP and HEIF modules: n bytes at p,
// or one variable.
#define FOREIGN_WROTE(p, n) msan_written((p), (n))
#define FOREIGN_SET(v) FOREIGN_WROTE(&(v), sizeof(v))
