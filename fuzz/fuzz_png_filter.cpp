// Fuzz target: the library's PNG row filters against the codec's own filter
// stage (tests/png_baseline.cpp) on the input's bytes taken as RGBA pixels.
// Calls png_filter.h and the baseline only; no files, no operations.
//
// Arguments from the input's last bytes, backwards, which stay pixels too:
// the width (1..96 pixels), the forced filter (-2..6: negative and 5 or more
// choose per row) and the flip. The height is as many whole rows as the
// input holds; an input shorter than one row is one row of all its pixels.
// Finding: any byte where an implementation differs from the baseline, or
// one that writes outside its rows.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "png_baseline.h"
#include "cpu.h"
#include "png_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    int width = 1 + data[size - 1] % 96, force = data[size - 2] % 9 - 2, flip = data[size - 3] & 1;
    size_t bytes = size < 16384 ? size : 16384;
    int height = (int)(bytes / 4 / (size_t)width);
    if (height == 0) width = (int)(bytes / 4), height = 1;
    size_t stride = (size_t)width * 4 + 1, n = stride * (size_t)height;
    // Exactly sized blocks, so that a sanitizer sees any read or write past
    // the pixels or the rows.
    uint8_t *pixels = (uint8_t *)malloc((size_t)width * 4 * height);
    uint8_t *want = (uint8_t *)malloc(n), *got = (uint8_t *)malloc(n);
    if (!pixels || !want || !got) abort();
    memcpy(pixels, data, (size_t)width * 4 * height);
    baseline_png_filter(pixels, width, height, force, flip, want);
    static const int kernels[] = {KERNEL_BEST, KERNEL_SCALAR, KERNEL_SSE2, KERNEL_AVX2};
    for (int k : kernels) {
        if (!cpu_runs(k)) continue;
        // In two bands, as threads would split the rows.
        int split = height / 2;
        png_filter_rows_using(k, pixels, width, height, 0, split, force, flip, got);
        png_filter_rows_using(k, pixels, width, height, split, height, force, flip, got + stride * split);
        if (memcmp(got, want, n) != 0) {
            size_t at = 0;
            while (got[at] == want[at]) at++;
            fprintf(stderr, "png filter %d differs: %d x %d force %d flip %d, row %zu byte %zu: %d, want %d\n",
                    k, width, height, force, flip, at / stride, at % stride, got[at], want[at]);
            abort();
        }
    }
    free(pixels), free(want), free(got);
    return 0;
}
