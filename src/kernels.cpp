// The pixel kernels: the exact overlay and blend loops and the copies that
// place rows into a canvas. Calls nothing else of the library.
//
// Each kernel is exact: it produces the bytes of the per-pixel rule written
// beside it, only with less work per pixel (tests/test_exact.cpp compares
// them over every alpha pair and every byte pair).

#include <string.h>

#include "kernels.h"

#include "cpu.h"

// Source-over of one overlay pixel s onto canvas pixel d, in double
// precision in exactly this order. The rule itself; overlay_span below is
// its fast form.
static inline void overlay_pixel(unsigned char *d, const unsigned char *s, double opacity) {
    double t = (s[3] / 255.0) * opacity;
    double u = d[3] / 255.0;
    double a = (1.0 - t) * u + t;
    double A = 1.0 < a ? 1.0 : a;
    if (A <= 0.0) {
        d[0] = d[1] = d[2] = 0;
    } else {
        for (int c = 0; c < 3; c++) {
            double k = (((d[c] / 255.0) * u) * (1.0 - t) + (s[c] / 255.0) * t) / A;
            double K = 1.0 < k ? 1.0 : k;
            d[c] = to_byte(K * 255.0);
        }
    }
    d[3] = to_byte(A * 255.0);
}

void overlay_weights_init(overlay_weights *w, double opacity) {
    w->opacity = opacity;
    for (int v = 0; v < 256; v++) {
        w->unit[v] = v / 255.0;
        w->t[v] = (v / 255.0) * opacity;
        w->rest[v] = 1.0 - w->t[v];
    }
}

// The blend of one channel: b weighted wb, a weighted wa. The rule itself;
// blend_span below is its fast form.
static inline unsigned char blend_value(unsigned a, unsigned b, double wa, double wb) {
    return to_byte((double)b * wb + (double)a * wa);
}

void blend_weights_init(blend_weights *w, double wa, double wb) {
    w->wa = wa, w->wb = wb;
    double q = wb * 128.0;  // exact: a power-of-two scale
    w->dyadic = q >= 0.0 && q <= 128.0 && q == (double)(int)q;
    w->pb = w->dyadic ? (unsigned)q : 0;
    w->pa = 128 - w->pb;
}

// The kernels are written for the vectoriser, which -O2 runs only on the
// cheapest loops (half the overlay's speed, a seventh of the blend's), so
// this file is built with -O3 whatever the build. The library never enables
// floating-point traps; saying so (-fno-trapping-math) lets the overlay's
// selects become vector code. Neither option changes a computed value.
//
// On x86-64 the spans are compiled twice, for the baseline and for AVX2
// (cpu.h); no fused multiply-add is enabled with it, so both compute the
// same, and tests/test_exact.cpp holds each to the rule.
enum { OVERLAY_CHUNK = 16 };

namespace plain {
#define VEC_FN
#include "kernels_vec.inc"
#undef VEC_FN
}  // namespace plain

#if CPU_X86_64
namespace avx2 {
#define VEC_FN CPU_AVX2_FN
#include "kernels_vec.inc"
#undef VEC_FN
}  // namespace avx2
#endif

int overlay_span_using(int kernel, unsigned char *d, const unsigned char *s, int n, const overlay_weights *w) {
    switch (cpu_pick(kernel, 1u << KERNEL_SCALAR | 1u << KERNEL_AVX2)) {
#if CPU_X86_64
    case KERNEL_AVX2: return avx2::overlay_span_vec(d, s, n, w), 1;
#endif
    case KERNEL_SCALAR: return plain::overlay_span_vec(d, s, n, w), 1;
    default: return 0;
    }
}

void overlay_span(unsigned char *d, const unsigned char *s, int n, const overlay_weights *w) {
    overlay_span_using(KERNEL_BEST, d, s, n, w);
}

int blend_span_using(int kernel, unsigned char *d, const unsigned char *a, const unsigned char *b, size_t n,
                     const blend_weights *w) {
    switch (cpu_pick(kernel, 1u << KERNEL_SCALAR | 1u << KERNEL_AVX2)) {
#if CPU_X86_64
    case KERNEL_AVX2: return avx2::blend_span_vec(d, a, b, n, w), 1;
#endif
    case KERNEL_SCALAR: return plain::blend_span_vec(d, a, b, n, w), 1;
    default: return 0;
    }
}

void blend_span(unsigned char *d, const unsigned char *a, const unsigned char *b, size_t n,
                const blend_weights *w) {
    blend_span_using(KERNEL_BEST, d, a, b, n, w);
}

// Copies image rows into the canvas with their top-left at (x, y); the
// caller guarantees the rows fit.
void place_rows(unsigned char *canvas, int canvas_width, const unsigned char *src,
                       int width, int height, int x, int y) {
    size_t row = (size_t)width * 4;
    for (int r = 0; r < height; r++)
        memcpy(canvas + pixel_offset(x, (int64_t)y + r, canvas_width), src + row * (size_t)r, row);
}

// Sets n pixels to the colour 0xRRGGBBAA.
void fill_span(unsigned char *d, size_t n, uint32_t rgba) {
    unsigned char px[4] = {(unsigned char)(rgba >> 24), (unsigned char)(rgba >> 16),
                           (unsigned char)(rgba >> 8), (unsigned char)rgba};
    for (size_t i = 0; i < n; i++) memcpy(d + i * 4, px, 4);
}
