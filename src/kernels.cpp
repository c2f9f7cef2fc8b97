// The pixel kernels: the exact overlay and blend loops and the copies that
// place rows into a canvas. Calls nothing else of the library.
//
// Each kernel is exact: it produces the bytes of the per-pixel rule written
// beside it, only with less work per pixel (tests/test_exact.cpp compares
// them over every alpha pair and every byte pair).

#include <string.h>

#include "kernels.h"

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

// The kernels are written for the vectoriser, which -O2 runs only on the
// cheapest loops (half the overlay's speed, a seventh of the blend's), so
// this file is built with -O3 whatever the build. The library never enables
// floating-point traps; saying so (-fno-trapping-math) lets the overlay's
// selects become vector code. Neither option changes a computed value.
//
// On x86-64 each kernel also gets an AVX2 clone, picked at load time; no
// fused multiply-add is enabled with it, so both clones compute the same.
// ThreadSanitizer builds go without: the clone's resolver runs while the
// library is relocated, before that runtime is ready, and crashes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KERNEL_TARGETS target_clones("avx2", "default")
#else
#define KERNEL_TARGETS
#endif

enum { OVERLAY_CHUNK = 16 };

// The rule for OVERLAY_CHUNK pixels, in columns of doubles that the
// compiler turns into vector code. Where A is 0, t and u are both 0, so
// every colour numerator is 0 and dividing it by 1 gives the rule's 0. For
// A in 0..1 and K in 0..1 the byte conversion needs no limits: the value
// plus 0.5 lies in 0.5..255.5 and truncates to 0..255.
__attribute__((KERNEL_TARGETS))
static void overlay_chunk(unsigned char *d, const unsigned char *s, const overlay_weights *w) {
    double t[OVERLAY_CHUNK], r[OVERLAY_CHUNK], u[OVERLAY_CHUNK];
    double dc[3][OVERLAY_CHUNK], sc[3][OVERLAY_CHUNK];
    int out[4][OVERLAY_CHUNK];
    for (int i = 0; i < OVERLAY_CHUNK; i++) {
        t[i] = w->t[s[i * 4 + 3]], r[i] = w->rest[s[i * 4 + 3]], u[i] = w->unit[d[i * 4 + 3]];
        for (int c = 0; c < 3; c++) dc[c][i] = w->unit[d[i * 4 + c]], sc[c][i] = w->unit[s[i * 4 + c]];
    }
    for (int i = 0; i < OVERLAY_CHUNK; i++) {
        double a = r[i] * u[i] + t[i];
        double A = 1.0 < a ? 1.0 : a;
        double q = A > 0.0 ? A : 1.0;
        out[3][i] = (int)(A * 255.0 + 0.5);
        for (int c = 0; c < 3; c++) {
            double k = ((dc[c][i] * u[i]) * r[i] + sc[c][i] * t[i]) / q;
            double K = 1.0 < k ? 1.0 : k;
            out[c][i] = (int)(K * 255.0 + 0.5);
        }
    }
    for (int i = 0; i < OVERLAY_CHUNK; i++)
        for (int c = 0; c < 4; c++) d[i * 4 + c] = (unsigned char)out[c][i];
}

// Composites n overlay pixels s onto n canvas pixels d. Two cases need no
// arithmetic: t = 1 (alpha 255 at opacity 1) gives the overlay pixel with
// alpha 255, which is the overlay pixel itself; t = 0 leaves a pixel with
// alpha above 0 as it is and makes one with alpha 0 transparent black.
void overlay_span(unsigned char *d, const unsigned char *s, int n,
                         const overlay_weights *w) {
    if (!(w->opacity == w->opacity)) {
        // Not a number: not worth a fast path.
        for (int i = 0; i < n; i++) overlay_pixel(d + i * 4, s + i * 4, w->opacity);
        return;
    }
    for (int i0 = 0; i0 < n; i0 += OVERLAY_CHUNK) {
        int m = n - i0 < OVERLAY_CHUNK ? n - i0 : OVERLAY_CHUNK;
        unsigned char *pd = d + (size_t)i0 * 4;
        const unsigned char *ps = s + (size_t)i0 * 4;
        unsigned lo = 255, hi = 0;
        for (int i = 0; i < m; i++) {
            unsigned v = ps[i * 4 + 3];
            lo = v < lo ? v : lo, hi = v > hi ? v : hi;
        }
        if (w->opacity == 1.0 && lo == 255) {
            memcpy(pd, ps, (size_t)m * 4);
        } else if (w->opacity == 0.0 || hi == 0) {
            for (int i = 0; i < m; i++)
                if (pd[i * 4 + 3] == 0) memset(pd + i * 4, 0, 4);
        } else if (m == OVERLAY_CHUNK) {
            overlay_chunk(pd, ps, w);
        } else {
            for (int i = 0; i < m; i++) overlay_pixel(pd + i * 4, ps + i * 4, w->opacity);
        }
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

// For weights in 0..1 the sum lies in 0..255 and needs no limits before
// truncation, so the rule's arithmetic runs as it stands in vector code.
__attribute__((KERNEL_TARGETS))
static void blend_both_double(unsigned char *d, const unsigned char *a, const unsigned char *b,
                              size_t n, double wa, double wb) {
    for (size_t i = 0; i < n; i++) d[i] = (unsigned char)(int)((double)b[i] * wb + (double)a[i] * wa + 0.5);
}

// One image alone: the other's 0 times its weight adds exactly 0.
__attribute__((KERNEL_TARGETS))
static void blend_one_double(unsigned char *d, const unsigned char *v, size_t n, double w) {
    for (size_t i = 0; i < n; i++) d[i] = (unsigned char)(int)((double)v[i] * w + 0.5);
}

__attribute__((KERNEL_TARGETS))
static void blend_both_dyadic(unsigned char *d, const unsigned char *a, const unsigned char *b,
                              size_t n, unsigned pa, unsigned pb) {
    for (size_t i = 0; i < n; i++) d[i] = (unsigned char)((uint16_t)(a[i] * pa + b[i] * pb + 64) >> 7);
}

__attribute__((KERNEL_TARGETS))
static void blend_one_dyadic(unsigned char *d, const unsigned char *v, size_t n, unsigned p) {
    for (size_t i = 0; i < n; i++) d[i] = (unsigned char)((uint16_t)(v[i] * p + 64) >> 7);
}

// Blends n bytes; a or b is NULL where that image does not lie (its bytes
// count as 0). Both NULL is left alone: the mix of two zeros is 0.
void blend_span(unsigned char *d, const unsigned char *a, const unsigned char *b, size_t n,
                       const blend_weights *w) {
    if (!a && !b) return;
    if (!(w->wb == w->wb)) {
        // Not a number: the rule byte by byte.
        for (size_t i = 0; i < n; i++) d[i] = blend_value(a ? a[i] : 0, b ? b[i] : 0, w->wa, w->wb);
    } else if (w->dyadic) {
        if (a && b) blend_both_dyadic(d, a, b, n, w->pa, w->pb);
        else blend_one_dyadic(d, a ? a : b, n, a ? w->pa : w->pb);
    } else {
        if (a && b) blend_both_double(d, a, b, n, w->wa, w->wb);
        else blend_one_double(d, a ? a : b, n, a ? w->wa : w->wb);
    }
}

// Copies image rows into the canvas with their top-left at (x, y); the
// caller guarantees the rows fit.
void place_rows(unsigned char *canvas, int canvas_width, const unsigned char *src,
                       int width, int height, int x, int y) {
    size_t row = (size_t)width * 4;
    for (int r = 0; r < height; r++)
        memcpy(canvas + pixel_offset(x, (int64_t)y + r, canvas_width), src + row * (size_t)r, row);
}

// Nearest-neighbour copy of image im, fitted to fw x fh, into the canvas
// at (x0, y0): each output pixel takes the source pixel where its span
// begins, sx = x * w / fw and sy = y * h / fh. Both are below w and h since
// x < fw and y < fh. The columns are stepped by whole and fractional parts
// instead of a division per pixel; a row of unchanged width is one copy.
void place_scaled(unsigned char *canvas, int canvas_width, const rgba_image *im,
                         int fw, int fh, int x0, int y0) {
    place_scaled_rows(canvas, canvas_width, im, fw, fh, x0, y0, 0, fh);
}

void place_scaled_rows(unsigned char *canvas, int canvas_width, const rgba_image *im, int fw,
                       int fh, int x0, int y0, int row0, int row1) {
    int64_t w = im->width, step = w / fw, frac = w % fw;
    for (int y = row0; y < row1; y++) {
        int64_t sy = (int64_t)y * im->height / fh;
        const unsigned char *src = im->pixels + pixel_offset(0, sy, w);
        unsigned char *dst = canvas + pixel_offset(x0, (int64_t)y0 + y, canvas_width);
        if (fw == w) {
            memcpy(dst, src, (size_t)fw * 4);
            continue;
        }
        int64_t sx = 0, rem = 0;
        for (int x = 0; x < fw; x++) {
            memcpy(dst + (size_t)x * 4, src + sx * 4, 4);
            sx += step, rem += frac;
            if (rem >= fw) sx++, rem -= fw;
        }
    }
}

// Sets n pixels to the colour 0xRRGGBBAA.
void fill_span(unsigned char *d, size_t n, uint32_t rgba) {
    unsigned char px[4] = {(unsigned char)(rgba >> 24), (unsigned char)(rgba >> 16),
                           (unsigned char)(rgba >> 8), (unsigned char)rgba};
    for (size_t i = 0; i < n; i++) memcpy(d + i * 4, px, 4);
}
