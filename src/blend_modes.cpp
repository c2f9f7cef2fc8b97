// Blend modes: the per-pixel rule of every mode and its span kernels (rules
// in blend_modes.h). Calls nothing of the library.
//
// Each kernel computes the rule's own double operations in the rule's
// order, only gathered into columns the vectoriser can use, and skips the
// arithmetic only where its outcome is known exactly:
//   t = 0 (a clear top pixel, or opacity 0): every mode either keeps the
//     canvas pixel (a with A = u and k = (D * u) / u, which gives D's byte
//     back) or clears it (a = 0); which one depends on the mode alone.
//   t = 1 for over and source: the top pixel itself.
// tests/test_blend_modes.cpp holds every kernel to a transcription of the
// rule over every alpha pair and every colour pair.

#include "blend_modes.h"

#include <math.h>
#include <string.h>

#include "cpu.h"

#define ALWAYS_INLINE inline __attribute__((always_inline))

static const char *const s_names[BLEND_MODE_COUNT] = {
    "over",       "clear",        "source",      "in",         "out",        "atop",
    "dest",       "dest-over",    "dest-in",     "dest-out",   "dest-atop",  "xor",
    "add",        "saturate",     "multiply",    "screen",     "overlay",    "darken",
    "lighten",    "colour-dodge", "colour-burn", "hard-light", "soft-light", "difference",
    "exclusion"};

const char *blend_mode_name(int mode) {
    return mode >= 0 && mode < BLEND_MODE_COUNT ? s_names[mode] : NULL;
}

int blend_mode_from_name(const char *name) {
    if (!name) return -1;
    for (int m = 0; m < BLEND_MODE_COUNT; m++)
        if (!strcmp(name, s_names[m])) return m;
    if (!strcmp(name, "color-dodge")) return BLEND_COLOUR_DODGE;
    if (!strcmp(name, "color-burn")) return BLEND_COLOUR_BURN;
    return -1;
}

// ---------------------------------------------------------------------------
// The rule.

// A channel value to a byte: add 0.5, truncate toward zero, limit to 0..255;
// NaN gives 0. The same conversion as the overlay rule's.
static inline unsigned char to_byte(double v) {
    v += 0.5;
    if (v >= 255.0) return 255;
    if (v > 0.0) return (unsigned char)(int)v;
    return 0;
}

static ALWAYS_INLINE double min1(double x) { return 1.0 < x ? 1.0 : x; }

// soft-light's E(D).
static ALWAYS_INLINE double soft_e(double D) {
    return D <= 0.25 ? ((16.0 * D - 12.0) * D + 4.0) * D : sqrt(D);
}

// The separable mixing function B(D, S) of mode M; E is soft_e(D), passed in
// so that the kernels may take it from a table.
template <int M>
static ALWAYS_INLINE double mix(double D, double S, double E) {
    (void)E;
    switch (M) {
    case BLEND_MULTIPLY: return D * S;
    case BLEND_SCREEN: return D + S - D * S;
    case BLEND_OVERLAY: return D <= 0.5 ? S * (2.0 * D) : S + (2.0 * D - 1.0) - S * (2.0 * D - 1.0);
    case BLEND_DARKEN: return D < S ? D : S;
    case BLEND_LIGHTEN: return D > S ? D : S;
    case BLEND_COLOUR_DODGE: return D == 0.0 ? 0.0 : S == 1.0 ? 1.0 : min1(D / (1.0 - S));
    case BLEND_COLOUR_BURN: return D == 1.0 ? 1.0 : S == 0.0 ? 0.0 : 1.0 - min1((1.0 - D) / S);
    case BLEND_HARD_LIGHT: return S <= 0.5 ? D * (2.0 * S) : D + (2.0 * S - 1.0) - D * (2.0 * S - 1.0);
    case BLEND_SOFT_LIGHT:
        return S <= 0.5 ? D - (1.0 - 2.0 * S) * D * (1.0 - D) : D + (2.0 * S - 1.0) * (E - D);
    case BLEND_DIFFERENCE: return D > S ? D - S : S - D;
    case BLEND_EXCLUSION: return D + S - 2.0 * D * S;
    default: return 0.0;
    }
}

// The Porter-Duff factors of mode M (rt = 1 - t, ru = 1 - u).
template <int M>
static ALWAYS_INLINE void factors(double t, double u, double rt, double ru, double *fa, double *fb) {
    switch (M) {
    case BLEND_OVER: *fa = 1.0, *fb = rt; break;
    case BLEND_SOURCE: *fa = 1.0, *fb = 0.0; break;
    case BLEND_IN: *fa = u, *fb = 0.0; break;
    case BLEND_OUT: *fa = ru, *fb = 0.0; break;
    case BLEND_ATOP: *fa = u, *fb = rt; break;
    case BLEND_DEST: *fa = 0.0, *fb = 1.0; break;
    case BLEND_DEST_OVER: *fa = ru, *fb = 1.0; break;
    case BLEND_DEST_IN: *fa = 0.0, *fb = t; break;
    case BLEND_DEST_OUT: *fa = 0.0, *fb = rt; break;
    case BLEND_DEST_ATOP: *fa = ru, *fb = t; break;
    case BLEND_XOR: *fa = ru, *fb = rt; break;
    case BLEND_ADD: *fa = 1.0, *fb = 1.0; break;
    default: *fa = 0.0, *fb = 0.0; break;  // clear
    }
}

static ALWAYS_INLINE int separable(int m) { return m >= BLEND_MULTIPLY; }

// The result's alpha a and the numerator of one colour's k, for mode M:
// the rule's expressions, shared by the plain rule and the kernels.
template <int M>
static ALWAYS_INLINE double alpha_of(double t, double u, double rt, double ru) {
    if (separable(M)) return t + u * rt;
    if (M == BLEND_SATURATE) return t + u;
    double fa, fb;
    factors<M>(t, u, rt, ru, &fa, &fb);
    return t * fa + u * fb;
}

template <int M>
static ALWAYS_INLINE double numerator(double S, double D, double E, double t, double u, double rt,
                                      double ru) {
    if (separable(M)) return S * t * ru + mix<M>(D, S, E) * t * u + D * u * rt;
    if (M == BLEND_SATURATE) return S * (t < ru ? t : ru) + D * u;
    double fa, fb;
    factors<M>(t, u, rt, ru, &fa, &fb);
    return S * t * fa + D * u * fb;
}

template <int M>
static void pixel_rule(unsigned char *d, const unsigned char *s, double opacity) {
    double t = (s[3] / 255.0) * opacity, u = d[3] / 255.0;
    double rt = 1.0 - t, ru = 1.0 - u;
    double A = min1(alpha_of<M>(t, u, rt, ru));
    if (A <= 0.0) {
        d[0] = d[1] = d[2] = 0;
    } else {
        for (int c = 0; c < 3; c++) {
            double S = s[c] / 255.0, D = d[c] / 255.0;
            double k = numerator<M>(S, D, soft_e(D), t, u, rt, ru) / A;
            d[c] = to_byte(min1(k) * 255.0);
        }
    }
    d[3] = to_byte(A * 255.0);
}

typedef void (*pixel_fn)(unsigned char *, const unsigned char *, double);
typedef void (*span_fn)(unsigned char *, const unsigned char *, int, const blend_mode_weights *);

// One table entry per mode, in mode order, from a template taking the mode.
#define EVERY_MODE(F)                                                                          \
    {F<0>,  F<1>,  F<2>,  F<3>,  F<4>,  F<5>,  F<6>,  F<7>,  F<8>,  F<9>,  F<10>, F<11>, F<12>, \
     F<13>, F<14>, F<15>, F<16>, F<17>, F<18>, F<19>, F<20>, F<21>, F<22>, F<23>, F<24>}

static const pixel_fn s_pixel[BLEND_MODE_COUNT] = EVERY_MODE(pixel_rule);

void blend_mode_pixel(unsigned char *d, const unsigned char *s, int mode, double opacity) {
    if (mode >= 0 && mode < BLEND_MODE_COUNT) s_pixel[mode](d, s, opacity);
}

void blend_mode_weights_init(blend_mode_weights *w, int mode, double opacity) {
    w->mode = mode;
    w->opacity = opacity;
    for (int v = 0; v < 256; v++) {
        w->unit[v] = v / 255.0;
        w->free[v] = 1.0 - w->unit[v];
        w->t[v] = (v / 255.0) * opacity;
        w->rest[v] = 1.0 - w->t[v];
        w->soft[v] = soft_e(w->unit[v]);
    }
}

// ---------------------------------------------------------------------------
// Kernels.

enum { CHUNK = 16 };

// Whether a clear top pixel (t = 0) keeps the canvas pixel (else clears it).
static int keeps_at_zero(int mode) {
    switch (mode) {
    case BLEND_CLEAR:
    case BLEND_SOURCE:
    case BLEND_IN:
    case BLEND_OUT:
    case BLEND_DEST_IN:
    case BLEND_DEST_ATOP: return 0;
    default: return 1;
    }
}

// The rule for CHUNK pixels, in columns of doubles. Where A is 0 every term
// of every numerator is 0 (each is a product with a factor of a), so
// dividing by 1 instead gives the rule's 0. A and min(1, k) lie in 0..1
// (no term is negative, t <= 1), so the byte conversion needs no limits.
template <int M>
static ALWAYS_INLINE void chunk_rule(unsigned char *d, const unsigned char *s, const blend_mode_weights *w) {
    double t[CHUNK], rt[CHUNK], u[CHUNK], ru[CHUNK];
    double dc[3][CHUNK], sc[3][CHUNK], ec[3][CHUNK];
    int out[4][CHUNK];
    for (int i = 0; i < CHUNK; i++) {
        t[i] = w->t[s[i * 4 + 3]], rt[i] = w->rest[s[i * 4 + 3]];
        u[i] = w->unit[d[i * 4 + 3]], ru[i] = w->free[d[i * 4 + 3]];
        for (int c = 0; c < 3; c++) {
            dc[c][i] = w->unit[d[i * 4 + c]], sc[c][i] = w->unit[s[i * 4 + c]];
            ec[c][i] = M == BLEND_SOFT_LIGHT ? w->soft[d[i * 4 + c]] : 0.0;
        }
    }
    for (int i = 0; i < CHUNK; i++) {
        double A = min1(alpha_of<M>(t[i], u[i], rt[i], ru[i]));
        double q = A > 0.0 ? A : 1.0;
        out[3][i] = (int)(A * 255.0 + 0.5);
        for (int c = 0; c < 3; c++) {
            double k = numerator<M>(sc[c][i], dc[c][i], ec[c][i], t[i], u[i], rt[i], ru[i]) / q;
            out[c][i] = (int)(min1(k) * 255.0 + 0.5);
        }
    }
    for (int i = 0; i < CHUNK; i++)
        for (int c = 0; c < 4; c++) d[i * 4 + c] = (unsigned char)out[c][i];
}

// The span: chunks of CHUNK pixels, each by a shortcut when its top alphas
// allow one, else by the columns above; a short tail by the rule.
template <int M>
static ALWAYS_INLINE void span_body(unsigned char *d, const unsigned char *s, int n, const blend_mode_weights *w) {
    double o = w->opacity;
    if (!(o == o)) {
        // Not a number: not worth a fast path.
        for (int i = 0; i < n; i++) pixel_rule<M>(d + (size_t)i * 4, s + (size_t)i * 4, o);
        return;
    }
    int keep = keeps_at_zero(M);
    for (int i0 = 0; i0 < n; i0 += CHUNK) {
        int m = n - i0 < CHUNK ? n - i0 : CHUNK;
        unsigned char *pd = d + (size_t)i0 * 4;
        const unsigned char *ps = s + (size_t)i0 * 4;
        unsigned lo = 255, hi = 0;
        for (int i = 0; i < m; i++) {
            unsigned v = ps[i * 4 + 3];
            lo = v < lo ? v : lo, hi = v > hi ? v : hi;
        }
        if ((M == BLEND_OVER || M == BLEND_SOURCE) && o == 1.0 && lo == 255) {
            memcpy(pd, ps, (size_t)m * 4);
        } else if (M == BLEND_CLEAR || o == 0.0 || hi == 0) {
            if (!keep) memset(pd, 0, (size_t)m * 4);
            else
                for (int i = 0; i < m; i++)
                    if (pd[i * 4 + 3] == 0) memset(pd + i * 4, 0, 4);
        } else if (M == BLEND_DEST) {
            // t plays no part: the canvas pixel stays, made transparent
            // black where its alpha is 0.
            for (int i = 0; i < m; i++)
                if (pd[i * 4 + 3] == 0) memset(pd + i * 4, 0, 4);
        } else if (m == CHUNK) {
            chunk_rule<M>(pd, ps, w);
        } else {
            for (int i = 0; i < m; i++) pixel_rule<M>(pd + i * 4, ps + i * 4, o);
        }
    }
}

template <int M>
static void span_vector(unsigned char *d, const unsigned char *s, int n, const blend_mode_weights *w) {
    span_body<M>(d, s, n, w);
}

static const span_fn s_vector[BLEND_MODE_COUNT] = EVERY_MODE(span_vector);

#if CPU_X86_64
template <int M>
CPU_AVX2_FN static void span_avx2(unsigned char *d, const unsigned char *s, int n, const blend_mode_weights *w) {
    span_body<M>(d, s, n, w);
}

static const span_fn s_avx2[BLEND_MODE_COUNT] = EVERY_MODE(span_avx2);
#endif

int blend_mode_span_using(int kernel, unsigned char *d, const unsigned char *s, int n,
                          const blend_mode_weights *w) {
    if (w->mode < 0 || w->mode >= BLEND_MODE_COUNT) return 0;
    switch (cpu_pick(kernel, 1u << KERNEL_SCALAR | 1u << KERNEL_AVX2)) {
#if CPU_X86_64
    case KERNEL_AVX2: return s_avx2[w->mode](d, s, n, w), 1;
#endif
    case KERNEL_SCALAR: return s_vector[w->mode](d, s, n, w), 1;
    default: return 0;
    }
}

void blend_mode_span(unsigned char *d, const unsigned char *s, int n, const blend_mode_weights *w) {
    blend_mode_span_using(KERNEL_BEST, d, s, n, w);
}
