// The last-error state (text, code, errno) and the calls that read or clear
// it. Calls nothing else of the library.

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "quiltra.h"
#include "error.h"

// Last-error text. One buffer per thread, so hosts that run operations on
// several threads each read their own message; on one thread it behaves as
// a single buffer with a stable address.

static thread_local char s_err[ERR_TEXT_SIZE];
static thread_local int s_code;
static thread_local int s_errno;

static const char *set_err_v(int code, int sys_errno, const char *fmt, va_list ap) {
    vsnprintf(s_err, sizeof s_err, fmt, ap);
    s_code = code, s_errno = sys_errno;
    return s_err;
}

const char *set_err(int code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    set_err_v(code, 0, fmt, ap);
    va_end(ap);
    return s_err;
}

const char *set_sys_err(int code, int sys_errno, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    set_err_v(code, sys_errno, fmt, ap);
    va_end(ap);
    return s_err;
}

void clear_err(void) { s_err[0] = 0, s_code = QUILTRA_OK, s_errno = 0; }

void save_err(err_record *r) {
    memcpy(r->text, s_err, sizeof r->text);
    r->code = s_code, r->sys_errno = s_errno;
}

void restore_err(const err_record *r) {
    memcpy(s_err, r->text, sizeof s_err);
    s_err[sizeof s_err - 1] = 0;
    s_code = r->code, s_errno = r->sys_errno;
}

extern "C" {

QUILTRA_API int quiltra_init(void) {
    clear_err();
    return 1;
}

QUILTRA_API void quiltra_cleanup(void) { clear_err(); }

QUILTRA_API const char *quiltra_last_error(void) { return s_err; }

QUILTRA_API int quiltra_last_error_code(void) { return s_code; }

QUILTRA_API int quiltra_last_errno(void) { return s_errno; }

QUILTRA_API const char *quiltra_version(void) { return QUILTRA_VERSION_STRING; }

}  // extern "C"
