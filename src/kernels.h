// The pixel kernels' interface: the per-call weight tables, the span
// kernels and the row placement. Defined in kernels.cpp; calls nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "internal.h"

// A channel value to a byte: add 0.5, truncate toward zero, limit to 0..255.
// Written without the cast of out-of-range values (undefined behaviour); the
// results are the same for every finite value, and NaN gives 0.
static inline unsigned char to_byte(double v) {
    v += 0.5;
    if (v >= 255.0) return 255;
    if (v > 0.0) return (unsigned char)(int)v;
    return 0;
}

static inline size_t pixel_offset(int64_t x, int64_t y, int64_t width) {
    return (size_t)((y * width + x) * 4);
}

// Every quotient of the rule that depends on one byte only, computed once
// per call by the same double operations (so the values are identical).
struct overlay_weights {
    double opacity;
    double unit[256];  // v / 255
    double t[256];     // (sA / 255) * opacity
    double rest[256];  // 1 - t
};

void overlay_weights_init(overlay_weights *w, double opacity);
// Composites n overlay pixels s onto n canvas pixels d by the overlay rule.
void overlay_span(unsigned char *d, const unsigned char *s, int n, const overlay_weights *w);
// overlay_span at a level of cpu.h, for tests and benchmarks; 0 when this
// machine cannot run it.
int overlay_span_using(int kernel, unsigned char *d, const unsigned char *s, int n, const overlay_weights *w);

// A blend weight and, when it is a multiple of 1/128, the same weights as
// integers: then both products, their sum and the added 0.5 are exact in
// double precision (multiples of 1/128 below 256), and the byte is the
// integer quotient (a * pa + b * pb + 64) / 128.
struct blend_weights {
    double wa, wb;
    int dyadic;
    unsigned pa, pb;
};

void blend_weights_init(blend_weights *w, double wa, double wb);
// Blends n bytes; a or b is NULL where that image does not lie (its bytes
// count as 0).
void blend_span(unsigned char *d, const unsigned char *a, const unsigned char *b, size_t n,
                const blend_weights *w);
// blend_span at a level of cpu.h; 0 when this machine cannot run it.
int blend_span_using(int kernel, unsigned char *d, const unsigned char *a, const unsigned char *b, size_t n,
                     const blend_weights *w);

// Copies image rows into the canvas with their top-left at (x, y); the
// caller guarantees the rows fit.
void place_rows(unsigned char *canvas, int canvas_width, const unsigned char *src, int width,
                int height, int x, int y);
// Sets n pixels to the colour 0xRRGGBBAA (R in the high byte).
void fill_span(unsigned char *d, size_t n, uint32_t rgba);
