// guard.cpp: structure checks of JPEG, PNG, BMP and GIF bytes before the
// codec sees them, and the allocation budget their declared size allows.
// Calls only the byte helpers (bytes.h) and the GIF guard (gif_guard.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct decode_guard {
    unsigned char *copy;  // corrected copy to decode instead, or NULL
    size_t copy_size;
    uint64_t width, height;  // declared size, for the budget
};
// NULL when the decoder may go ahead (on g->copy when set, else on the
// bytes themselves); else a short reason.
const char *guard_decode(int format, const unsigned char *bytes, size_t size, decode_guard *g);
// The largest single block a decode of the guarded file may allocate.
size_t decode_budget(const decode_guard *g, size_t file_size);
