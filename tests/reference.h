// The pixel rules written out plainly, one value at a time: the reference
// that tests/test_exact.cpp compares the library against and that the
// kernel benchmarks measure as their baseline, and the pixels of the
// alpha-pair tables both test with. No library code is used.
#pragma once

#include <stdint.h>

// A channel value to a byte: add 0.5, truncate toward zero, limit to 0..255.
static inline unsigned char ref_byte(double v) {
    v = v + 0.5;
    int i = v >= 2147483647.0 ? 2147483647 : v <= -2147483648.0 ? INT32_MIN : (int)v;
    return (unsigned char)(i > 255 ? 255 : i < 0 ? 0 : i);
}

// A weight clamped to 0..1 in single precision.
static inline double ref_clamp(float w) {
    float v = 0.0f > w ? 0.0f : (w > 1.0f ? 1.0f : w);
    return (double)v;
}

// Source-over of overlay pixel s onto canvas pixel d at opacity o.
static inline void ref_overlay_pixel(uint8_t *d, const uint8_t *s, double o) {
    double t = (s[3] / 255.0) * o, u = d[3] / 255.0;
    double a = (1.0 - t) * u + t;
    double A = 1.0 < a ? 1.0 : a;
    for (int ch = 0; ch < 3; ch++) {
        if (A <= 0.0) {
            d[ch] = 0;
            continue;
        }
        double k = (((d[ch] / 255.0) * u) * (1.0 - t) + (s[ch] / 255.0) * t) / A;
        d[ch] = ref_byte((1.0 < k ? 1.0 : k) * 255.0);
    }
    d[3] = ref_byte(A * 255.0);
}

// The cross-fade of one channel: b weighted wb, a weighted wa.
static inline unsigned char ref_blend_value(double va, double vb, double wa, double wb) {
    return ref_byte(vb * wb + va * wa);
}

// The canvas pixel d and top pixel s of the alpha-pair tables: canvas
// alpha y, top alpha x (every pair over 256 x 256), colours spread by the
// seed, with 0 and 255 among them.
static inline void alpha_pair_pixels(int x, int y, int seed, uint8_t *d, uint8_t *s) {
    for (int c = 0; c < 3; c++) {
        d[c] = (uint8_t)(x * (7 + seed * 2) + y * 13 + c * 85 + seed * 31);
        s[c] = (uint8_t)(x * 3 + y * (29 + seed * 4) + c * 101 + seed * 17);
    }
    if ((x + y + seed) % 17 == 0) d[0] = 255, s[1] = 0;
    if ((x * y + seed) % 19 == 0) d[2] = 0, s[2] = 255;
    d[3] = (uint8_t)y, s[3] = (uint8_t)x;
}
