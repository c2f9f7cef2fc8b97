// blend_modes.cpp: the Porter-Duff operators and the separable modes of the
// W3C Compositing and Blending Level 1 formulas, one top pixel over one
// canvas pixel, on straight alpha in double precision, and their span
// kernels. Calls nothing (cpu.h picks the kernels' level).
//
// Notation, for top pixel s and canvas pixel d (bytes 0..255) at opacity o
// (already limited to 0..1 by the caller; NaN passes):
//     t = (sA / 255) * o        the top's alpha, opacity applied first
//     u = dA / 255              the canvas's alpha
//     S = sc / 255, D = dc / 255 for each colour channel c
// Every product and sum below is evaluated left to right in double
// precision, exactly as written. Then, with a the result's alpha:
//     A = min(1, a)             (written 1 < a ? 1 : a)
//     alpha byte  = byte(A * 255)
//     colour byte = 0 when A <= 0, else byte(min(1, k) * 255)
// byte(v) adds 0.5, truncates toward zero and limits to 0..255 (NaN gives
// 0): the conversion of today's overlay rule.
//
// Porter-Duff operators, with the top's factor Fa and the canvas's Fb:
//     a = t * Fa + u * Fb
//     k = (S * t * Fa + D * u * Fb) / A
//   mode        Fa      Fb             mode        Fa      Fb
//   over        1       1 - t          dest        0       1
//   clear       0       0              dest-over   1 - u   1
//   source      1       0              dest-in     0       t
//   in          u       0              dest-out    0       1 - t
//   out         1 - u   0              dest-atop   1 - u   t
//   atop        u       1 - t          xor         1 - u   1 - t
//   add         1       1              (a and k limited to 1 as above)
// (1 - t and 1 - u are each one subtraction.) over is today's overlay
// rule: the same operations in the same order, so the same bytes.
//
// saturate, libvips' definition (the cairo operator its documentation
// points to): the top adds only as much coverage as the canvas leaves
// free, so an opaque canvas stays as it is:
//     a = t + u
//     k = (S * m + D * u) / A,  m = min(t, 1 - u) (written t < 1 - u ? t : 1 - u)
//
// Separable modes: a = t + u * (1 - t) (the alpha of over), and
//     k = (S * t * (1 - u) + B * t * u + D * u * (1 - t)) / A
// with the mixing function B = B(D, S) of each mode (D the canvas, S the top):
//   multiply      D * S
//   screen        D + S - D * S
//   overlay       hard-light with D and S exchanged: S <= 0.5 is replaced by
//                 D <= 0.5, and S * (2 * D) or S + (2 * D - 1) - S * (2 * D - 1)
//   darken        D < S ? D : S
//   lighten       D > S ? D : S
//   colour-dodge  0 when D == 0, else 1 when S == 1, else min(1, D / (1 - S))
//   colour-burn   1 when D == 1, else 0 when S == 0, else 1 - min(1, (1 - D) / S)
//   hard-light    S <= 0.5: D * (2 * S); else D + (2 * S - 1) - D * (2 * S - 1)
//   soft-light    S <= 0.5: D - (1 - 2 * S) * D * (1 - D);
//                 else D + (2 * S - 1) * (E - D), with E = ((16 * D - 12) * D + 4) * D
//                 when D <= 0.25, else sqrt(D) (correctly rounded, as IEEE 754 has it)
//   difference    D > S ? D - S : S - D
//   exclusion     D + S - 2 * D * S
// (min(1, x) is written 1 < x ? 1 : x.)
//
// The modes' numbers are libvips' VipsBlendMode values, except that over
// and clear trade places, so that 0 is over.
#pragma once

#include <stddef.h>

enum {
    BLEND_OVER = 0,
    BLEND_CLEAR = 1,
    BLEND_SOURCE = 2,
    BLEND_IN = 3,
    BLEND_OUT = 4,
    BLEND_ATOP = 5,
    BLEND_DEST = 6,
    BLEND_DEST_OVER = 7,
    BLEND_DEST_IN = 8,
    BLEND_DEST_OUT = 9,
    BLEND_DEST_ATOP = 10,
    BLEND_XOR = 11,
    BLEND_ADD = 12,
    BLEND_SATURATE = 13,
    BLEND_MULTIPLY = 14,
    BLEND_SCREEN = 15,
    BLEND_OVERLAY = 16,
    BLEND_DARKEN = 17,
    BLEND_LIGHTEN = 18,
    BLEND_COLOUR_DODGE = 19,
    BLEND_COLOUR_BURN = 20,
    BLEND_HARD_LIGHT = 21,
    BLEND_SOFT_LIGHT = 22,
    BLEND_DIFFERENCE = 23,
    BLEND_EXCLUSION = 24,
    BLEND_MODE_COUNT = 25
};

// The mode's name as libvips and sharp spell it ("over", "dest-atop",
// "colour-dodge", ...), or NULL for a number out of range.
const char *blend_mode_name(int mode);
// The mode of a name; sharp's "color-dodge" and "color-burn" are taken too.
// -1 for any other text (or NULL).
int blend_mode_from_name(const char *name);

// Composites top pixel s onto canvas pixel d by the rule above. The rule
// itself, one pixel at a time: the kernels below are its fast forms.
void blend_mode_pixel(unsigned char *d, const unsigned char *s, int mode, double opacity);

// Every quotient of the rule that depends on one byte only, computed once
// per call by the rule's own operations (so the values are identical).
struct blend_mode_weights {
    int mode;
    double opacity;
    double unit[256];  // v / 255
    double free[256];  // 1 - v / 255
    double t[256];     // (v / 255) * opacity
    double rest[256];  // 1 - t
    double soft[256];  // soft-light's E of D = v / 255
};

// mode must be 0..BLEND_MODE_COUNT - 1.
void blend_mode_weights_init(blend_mode_weights *w, int mode, double opacity);

// Composites n top pixels s onto n canvas pixels d by the rule.
void blend_mode_span(unsigned char *d, const unsigned char *s, int n, const blend_mode_weights *w);

// blend_mode_span at a level of cpu.h (KERNEL_SCALAR: the chunked loops
// for any processor; KERNEL_AVX2: the same loops built for AVX2, with no
// fused multiply-add, so the same operations; others fall back by
// cpu_pick); 0 (nothing written) when this machine cannot run the level.
// Every level writes the rule's bytes.
int blend_mode_span_using(int kernel, unsigned char *d, const unsigned char *s, int n,
                          const blend_mode_weights *w);
