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
