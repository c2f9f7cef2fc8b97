// Shared checks of the format decoder targets (fuzz_webp, fuzz_gif,
// fuzz_heif): each calls one decoder module directly on the whole input
// and holds it to its header's promises. Plain C functions only, so the
// targets also build under MemorySanitizer.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

// The decoders' canvas limit in these targets: 64 MiB of RGBA, so the
// targets stay inside libFuzzer's memory limit while every refusal path
// of the budget is reached.
enum { FUZZ_FORMAT_BUDGET = 64 << 20 };

// A failure's reason must be one of the module's documented texts.
static inline void check_reason(const char *why, const char *const *known) {
    FUZZ_CHECK(why != NULL, "failure without a reason");
    for (const char *const *k = known; *k; k++)
        if (strcmp(why, *k) == 0) return;
    FUZZ_CHECK(0, "undocumented reason \"%s\"", why);
}

// Where check_pixels leaves its sum, so the reads cannot be optimised away.
volatile unsigned fuzz_pixel_sum;

// A decoded image: sides in range and every byte readable (MemorySanitizer
// reports any byte the decoder left unset once their sum is tested).
static inline void check_pixels(const unsigned char *p, int w, int h) {
    FUZZ_CHECK(w >= 1 && h >= 1 && (uint64_t)w * (uint64_t)h * 4 <= FUZZ_FORMAT_BUDGET,
               "decoded %d x %d", w, h);
    unsigned sum = 0;
    for (size_t i = 0; i < (size_t)w * (size_t)h * 4; i++) sum += p[i];
    fuzz_pixel_sum = sum;
    // A branch on the sum: MemorySanitizer reports a use, not a store.
    if (sum == 0xFFFFFFFFu) fprintf(stderr, "(a sum of every pixel byte)\n");
}

// A module's header reader and decoder, as webp.h and heif.h declare them.
typedef int probe_fn(const unsigned char *bytes, size_t size, int *width, int *height, const char **why);
typedef unsigned char *decode_fn(const unsigned char *bytes, size_t size, size_t max_bytes, int *width,
                                 int *height, const char **why);

// The whole input through a module's header reader and decoder: each
// failure with a documented reason, a decode only where the header was
// read and of its size, every pixel readable. The pixels (malloc'd) or
// NULL.
static inline unsigned char *probe_and_decode(const uint8_t *data, size_t size, probe_fn *probe,
                                              decode_fn *decode, const char *const *reasons, int *w,
                                              int *h) {
    int iw = 0, ih = 0;
    const char *why_info = NULL, *why = NULL;
    int info = probe(data, size, &iw, &ih, &why_info);
    if (!info) check_reason(why_info, reasons);
    unsigned char *p = decode(data, size, FUZZ_FORMAT_BUDGET, w, h, &why);
    if (!p) {
        check_reason(why, reasons);
        return NULL;
    }
    FUZZ_CHECK(info && iw == *w && ih == *h, "decoded %d x %d, header %d x %d (%s)", *w, *h, iw, ih,
               info ? "read" : why_info);
    check_pixels(p, *w, *h);
    return p;
}
