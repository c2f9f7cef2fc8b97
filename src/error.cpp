// The last-error text and the housekeeping calls that read or clear it.
// Calls nothing else of the library.

#include <stdarg.h>
#include <stdio.h>

#define QUILTRA_BUILDING
#include "quiltra.h"
#include "internal.h"

// Last-error text. One buffer per thread, so hosts that run operations on
// several threads each read their own message; on one thread it behaves as
// a single buffer with a stable address.

static thread_local char s_err[512];

const char *set_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s_err, sizeof s_err, fmt, ap);
    va_end(ap);
    return s_err;
}

void clear_err(void) { s_err[0] = 0; }

extern "C" {

QUILTRA_API int quiltra_init(void) {
    clear_err();
    return 1;
}

QUILTRA_API void quiltra_cleanup(void) { clear_err(); }

QUILTRA_API const char *quiltra_last_error(void) { return s_err; }

}  // extern "C"
