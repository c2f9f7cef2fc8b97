// Marks memory that an uninstrumented C library wrote as initialised, for
// MemorySanitizer builds; nothing in any other build. Header only; calls
// nothing of the library.
//
// libwebp and libheif come from the system, built without the sanitizer,
// so it cannot see them write: their return values, the records they fill
// in and the pixels they produce would read as uninitialised in our code.
// The modules that call them mark exactly those bytes after each call and
// nothing else, so an uninitialised byte of our own still shows.
#pragma once

#include <stddef.h>

#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#include <sanitizer/msan_interface.h>
#define FOREIGN_WROTE(p, n) __msan_unpoison((p), (n))
#endif
#endif
#ifndef FOREIGN_WROTE
#define FOREIGN_WROTE(p, n) ((void)(p), (void)(n))
#endif

// The same for one variable.
#define FOREIGN_SET(v) FOREIGN_WROTE(&(v), sizeof(v))
