// Fuzz target: the blend-mode kernels and the fitting geometry, internal
// calls on the input's bytes. Byte 0 picks the mode, bytes 1..4 are the
// opacity's float bits (limited to 0..1 as the operations limit it, NaN
// passing), the rest are canvas and top pixels in turn (up to 96 of each).
// Every level of the span must give the rule's bytes, in one span
// and in pieces. Then the last 12 bytes, as sides and box, drive fit_place
// for each fit and anchor: the view must lie in the box and in the scaled
// image, and cover and fill must fill the box.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "blend_modes.h"
#include "check.h"
#include "cpu.h"
#include "geometry.h"

static void check_kernels(const uint8_t *data, size_t size) {
    if (size < 5) return;
    int mode = data[0] % BLEND_MODE_COUNT;
    float f;
    memcpy(&f, data + 1, 4);
    double o = 0.0f > f ? 0.0 : f > 1.0f ? 1.0 : (double)f;
    enum { MAX = 96 };
    int n = (int)((size - 5) / 8);
    if (n > MAX) n = MAX;
    unsigned char canvas[MAX * 4], top[MAX * 4], want[MAX * 4], got[MAX * 4];
    memcpy(canvas, data + 5, (size_t)n * 4);
    memcpy(top, data + 5 + (size_t)n * 4, (size_t)n * 4);
    memcpy(want, canvas, (size_t)n * 4);
    for (int i = 0; i < n; i++) blend_mode_pixel(want + i * 4, top + i * 4, mode, o);
    blend_mode_weights w;
    blend_mode_weights_init(&w, mode, o);
    for (int kernel = KERNEL_BEST; kernel <= KERNEL_AVX2; kernel++) {
        if (!cpu_runs(kernel)) continue;
        const int pieces[2] = {n, 7};
        for (int piece : pieces) {
            memcpy(got, canvas, (size_t)n * 4);
            for (int i = 0; i < n; i += piece > 0 ? piece : 1) {
                int m = n - i < piece ? n - i : piece;
                FUZZ_CHECK(blend_mode_span_using(kernel, got + i * 4, top + i * 4, m, &w), "kernel %d", kernel);
            }
            for (int i = 0; i < n; i++)
                FUZZ_CHECK(!memcmp(got + i * 4, want + i * 4, 4), "mode %s, opacity %.17g, kernel %d, pixel %d",
                           blend_mode_name(mode), o, kernel, i);
        }
    }
}

static int side_at(const uint8_t *p) { return (int)((uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]) % 70000 - 2; }

static void check_geometry(const uint8_t *data, size_t size) {
    if (size < 12) return;
    const uint8_t *p = data + size - 12;
    int w = side_at(p), h = side_at(p + 3), bw = side_at(p + 6), bh = side_at(p + 9);
    for (int fit = FIT_CONTAIN; fit <= FIT_FILL + 1; fit++)
        for (int part = 0; part < 9; part++) {
            fit_view v;
            memset(&v, 0x55, sizeof v);
            if (!fit_place(fit, w, h, bw, bh, p[0] & 1, part % 3, part / 3, &v)) continue;
            FUZZ_CHECK(fit <= FIT_FILL && w >= 1 && h >= 1 && bw >= 1 && bh >= 1, "fit %d accepted %dx%d in %dx%d", fit, w,
                       h, bw, bh);
            FUZZ_CHECK(v.scaled_width >= 1 && v.scaled_height >= 1, "scaled %dx%d", v.scaled_width, v.scaled_height);
            FUZZ_CHECK(v.x >= 0 && v.y >= 0 && v.width >= 0 && v.height >= 0 &&
                           (int64_t)v.x + v.width <= v.scaled_width && (int64_t)v.y + v.height <= v.scaled_height,
                       "view %d,%d %dx%d of %dx%d", v.x, v.y, v.width, v.height, v.scaled_width, v.scaled_height);
            FUZZ_CHECK(v.left >= 0 && v.top >= 0 && (int64_t)v.left + v.width <= bw && (int64_t)v.top + v.height <= bh,
                       "view at %d,%d %dx%d in %dx%d", v.left, v.top, v.width, v.height, bw, bh);
            if (fit != FIT_CONTAIN)
                FUZZ_CHECK(v.left == 0 && v.top == 0 && v.width == bw && v.height == bh, "fit %d leaves the box unfilled",
                           fit);
        }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check_kernels(data, size);
    check_geometry(data, size);
    return 0;
}
