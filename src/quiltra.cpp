// quiltra: the library. Reads: codec configuration, error state, file input
// and output, geometry helpers, pixel kernels, then the exported operations.

#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define QUILTRA_BUILDING
#include "quiltra.h"

// ---------------------------------------------------------------------------
// Codec. Compiled into the library and exported under its own names, so a
// host can use it directly; the default-visibility definitions below are the
// only codec symbols that leave the library.

#define STBIDEF extern __attribute__((visibility("default")))
#define STBIWDEF extern "C" __attribute__((visibility("default")))
// The installed stb_image declares stbi_set_unpremultiply_on_load_thread but
// defines it under a misspelt name; give the definition the declared name.
#define stbi__unpremultiply_on_load_thread stbi_set_unpremultiply_on_load_thread

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// Last-error text. One buffer per thread, so hosts that run operations on
// several threads each read their own message; on one thread it behaves as
// a single buffer with a stable address.

static thread_local char s_err[512];

__attribute__((format(printf, 1, 2)))
static const char *set_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s_err, sizeof s_err, fmt, ap);
    va_end(ap);
    return s_err;
}

static void clear_err(void) { s_err[0] = 0; }

// ---------------------------------------------------------------------------
// Images and file input and output.

struct rgba_image {
    int width;
    int height;
    unsigned char *pixels;
};

enum { FORMAT_JPEG = 1, FORMAT_PNG = 2, FORMAT_BMP = 3 };

// Admits a file by its first bytes; 0 when no format matches.
static int sniff_format(const unsigned char *b, long size) {
    if (size < 2) return 0;
    if (b[0] == 0xFF) return b[1] == 0xD8 ? FORMAT_JPEG : 0;
    if (b[0] == 0x89)
        return size >= 8 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G' ? FORMAT_PNG : 0;
    if (b[0] == 'B') return b[1] == 'M' ? FORMAT_BMP : 0;
    return 0;
}

// Reads path whole and decodes it to RGBA. On failure image and format are
// untouched, nothing stays allocated and the message names the file.
static int load_rgba(const char *path, rgba_image *image, int *format) {
    FILE *f = fopen(path, "rb");
    if (!f) return set_err("cannot read %s", path), 0;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size <= 0 || size > INT_MAX) return fclose(f), set_err("cannot read %s", path), 0;
    rewind(f);
    unsigned char *bytes = (unsigned char *)malloc((size_t)size);
    if (!bytes) return fclose(f), set_err("cannot read %s", path), 0;
    size_t got = fread(bytes, 1, (size_t)size, f);
    fclose(f);
    if (got < (size_t)size) return free(bytes), set_err("cannot read %s", path), 0;

    int code = sniff_format(bytes, size);
    if (!code) return free(bytes), set_err("unsupported image format: %s", path), 0;

    int w = 0, h = 0, channels = 0;
    unsigned char *pixels = stbi_load_from_memory(bytes, (int)size, &w, &h, &channels, 4);
    free(bytes);
    if (!pixels) {
        const char *why = stbi_failure_reason();
        return set_err("cannot decode %s (%s)", path, why && *why ? why : "unknown error"), 0;
    }
    image->width = w;
    image->height = h;
    image->pixels = pixels;
    *format = code;
    clear_err();
    return 1;
}

// ASCII-only, case-insensitive comparison of a whole extension.
static int ext_is(const char *ext, const char *word) {
    for (; *ext && *word; ext++, word++) {
        unsigned char c = (unsigned char)*ext;
        if (c >= 'A' && c <= 'Z') c = (unsigned char)(c - 'A' + 'a');
        if (c != (unsigned char)*word) return 0;
    }
    return *ext == 0 && *word == 0;
}

// The format named by the text after the path's last dot, else fallback.
static int format_from_path(const char *path, int fallback) {
    const char *dot = strrchr(path, '.');
    if (!dot || !dot[1]) return fallback;
    const char *ext = dot + 1;
    if (ext_is(ext, "jpg") || ext_is(ext, "jpeg")) return FORMAT_JPEG;
    if (ext_is(ext, "png")) return FORMAT_PNG;
    if (ext_is(ext, "bmp")) return FORMAT_BMP;
    return fallback;
}

// Writes the canvas; 1 when the file was written. Sets no message.
static int encode_image(const char *output_path, int width, int height,
                        const unsigned char *pixels, int format) {
    if (format == FORMAT_JPEG)
        return stbi_write_jpg(output_path, width, height, 4, pixels, 90);
    if (format == FORMAT_PNG)
        return stbi_write_png(output_path, width, height, 4, pixels, width * 4);
    return stbi_write_bmp(output_path, width, height, 4, pixels);
}

// ---------------------------------------------------------------------------
// Geometry and arithmetic helpers.

// A zero-filled canvas of width x height pixels; NULL when the size cannot
// be held (sides must be positive; the byte count is formed in 64 bits).
static unsigned char *alloc_canvas(int64_t width, int64_t height) {
    if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) return NULL;
    uint64_t bytes = (uint64_t)width * (uint64_t)height * 4u;
    if (bytes > SIZE_MAX) return NULL;
    return (unsigned char *)calloc(1, (size_t)bytes);
}

// Clamps a weight to 0..1 in single precision; NaN passes unchanged.
static float clamp_weight(float v) {
    if (0.0f > v) return 0.0f;
    if (v > 1.0f) return 1.0f;
    return v;
}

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

// ---------------------------------------------------------------------------
// Pixel kernels. Each is exact: it produces the bytes of the per-pixel rule
// written beside it, only with less work per pixel (tests/test_exact.cpp
// compares them over every alpha pair and every byte pair).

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

// Every quotient of the rule that depends on one byte only, computed once
// per call by the same double operations (so the values are identical).
struct overlay_weights {
    double opacity;
    double unit[256];  // v / 255
    double t[256];     // (sA / 255) * opacity
    double rest[256];  // 1 - t
};

static void overlay_weights_init(overlay_weights *w, double opacity) {
    w->opacity = opacity;
    for (int v = 0; v < 256; v++) {
        w->unit[v] = v / 255.0;
        w->t[v] = (v / 255.0) * opacity;
        w->rest[v] = 1.0 - w->t[v];
    }
}

// The kernels are written for the vectoriser, which -O2 runs only on the
// cheapest loops (half the overlay's speed, a seventh of the blend's), so
// they ask for -O3 whatever the build. The library never enables
// floating-point traps; saying so lets the overlay's selects become vector
// code. Neither option changes a computed value.
//
// On x86-64 each kernel also gets an AVX2 clone, picked at load time; no
// fused multiply-add is enabled with it, so both clones compute the same.
#if defined(__GNUC__) && !defined(__clang__)
#define KERNEL_OPTIMIZE optimize("O3", "no-trapping-math")
#else
#define KERNEL_OPTIMIZE
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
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
__attribute__((KERNEL_OPTIMIZE)) __attribute__((KERNEL_TARGETS))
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
static void overlay_span(unsigned char *d, const unsigned char *s, int n,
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

// A blend weight and, when it is a multiple of 1/128, the same weights as
// integers: then both products, their sum and the added 0.5 are exact in
// double precision (multiples of 1/128 below 256), and the byte is the
// integer quotient (a * pa + b * pb + 64) / 128.
struct blend_weights {
    double wa, wb;
    int dyadic;
    unsigned pa, pb;
};

static void blend_weights_init(blend_weights *w, double wa, double wb) {
    w->wa = wa, w->wb = wb;
    double q = wb * 128.0;  // exact: a power-of-two scale
    w->dyadic = q >= 0.0 && q <= 128.0 && q == (double)(int)q;
    w->pb = w->dyadic ? (unsigned)q : 0;
    w->pa = 128 - w->pb;
}

// For weights in 0..1 the sum lies in 0..255 and needs no limits before
// truncation, so the rule's arithmetic runs as it stands in vector code.
__attribute__((KERNEL_OPTIMIZE)) __attribute__((KERNEL_TARGETS))
static void blend_both_double(unsigned char *d, const unsigned char *a, const unsigned char *b,
                              size_t n, double wa, double wb) {
    for (size_t i = 0; i < n; i++) d[i] = (unsigned char)(int)((double)b[i] * wb + (double)a[i] * wa + 0.5);
}

// One image alone: the other's 0 times its weight adds exactly 0.
__attribute__((KERNEL_OPTIMIZE)) __attribute__((KERNEL_TARGETS))
static void blend_one_double(unsigned char *d, const unsigned char *v, size_t n, double w) {
    for (size_t i = 0; i < n; i++) d[i] = (unsigned char)(int)((double)v[i] * w + 0.5);
}

__attribute__((KERNEL_OPTIMIZE)) __attribute__((KERNEL_TARGETS))
static void blend_both_dyadic(unsigned char *d, const unsigned char *a, const unsigned char *b,
                              size_t n, unsigned pa, unsigned pb) {
    for (size_t i = 0; i < n; i++) d[i] = (unsigned char)((uint16_t)(a[i] * pa + b[i] * pb + 64) >> 7);
}

__attribute__((KERNEL_OPTIMIZE)) __attribute__((KERNEL_TARGETS))
static void blend_one_dyadic(unsigned char *d, const unsigned char *v, size_t n, unsigned p) {
    for (size_t i = 0; i < n; i++) d[i] = (unsigned char)((uint16_t)(v[i] * p + 64) >> 7);
}

// Blends n bytes; a or b is NULL where that image does not lie (its bytes
// count as 0). Both NULL is left alone: the mix of two zeros is 0.
static void blend_span(unsigned char *d, const unsigned char *a, const unsigned char *b, size_t n,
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
static void place_rows(unsigned char *canvas, int canvas_width, const unsigned char *src,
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
static void place_scaled(unsigned char *canvas, int canvas_width, const rgba_image *im,
                         int fw, int fh, int x0, int y0) {
    int64_t w = im->width, step = w / fw, frac = w % fw;
    for (int y = 0; y < fh; y++) {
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

static void free_images(rgba_image *images, int count) {
    for (int i = 0; i < count; i++) free(images[i].pixels);
    free(images);
}

// ---------------------------------------------------------------------------
// Operations.

extern "C" {

QUILTRA_API int quiltra_init(void) {
    clear_err();
    return 1;
}

QUILTRA_API void quiltra_cleanup(void) { clear_err(); }

QUILTRA_API const char *quiltra_last_error(void) { return s_err; }

QUILTRA_API int quiltra_overlay(const char *base_path, const char *overlay_path,
                                const char *output_path, int x, int y, float opacity) {
    if (!base_path || !overlay_path || !output_path)
        return set_err("overlay: NULL input/output"), 0;
    double op = clamp_weight(opacity);

    int format = 0;
    rgba_image base = {0, 0, NULL}, top = {0, 0, NULL};
    if (!load_rgba(base_path, &base, &format)) return 0;
    if (!load_rgba(overlay_path, &top, &format)) return free(base.pixels), 0;

    // Sides are formed in 64 bits: an offset that pushes the overlay's far
    // edge past the int range cannot be held by any canvas.
    int64_t cw = base.width, ch = base.height;
    if ((int64_t)x + top.width > cw) cw = (int64_t)x + top.width;
    if ((int64_t)y + top.height > ch) ch = (int64_t)y + top.height;
    if (cw < 1) cw = 1;
    if (ch < 1) ch = 1;
    unsigned char *canvas = alloc_canvas(cw, ch);
    if (!canvas) {
        free(base.pixels), free(top.pixels);
        return set_err("overlay: out of memory"), 0;
    }
    int width = (int)cw, height = (int)ch;
    place_rows(canvas, width, base.pixels, base.width, base.height, 0, 0);

    // The canvas reaches x + overlay width, so the only columns skipped are
    // those left of column 0: the row's covered part is one span.
    overlay_weights weights;
    overlay_weights_init(&weights, op);
    int c0 = x < 0 ? (int)(x < -top.width ? top.width : -(int64_t)x) : 0;
    for (int r = 0; r < top.height && c0 < top.width; r++) {
        uint32_t cy = (uint32_t)(y + r);
        if (cy >= (uint32_t)height) continue;
        const unsigned char *s = top.pixels + ((size_t)r * top.width + c0) * 4;
        overlay_span(canvas + pixel_offset((int64_t)x + c0, cy, width), s, top.width - c0, &weights);
    }

    int ok = encode_image(output_path, width, height, canvas, format_from_path(output_path, format));
    free(base.pixels), free(top.pixels), free(canvas);
    if (!ok) return set_err("overlay: cannot write %s", output_path), 0;
    clear_err();
    return 1;
}

QUILTRA_API int quiltra_blend(const char *path_a, const char *path_b,
                              const char *output_path, float alpha) {
    if (!path_a || !path_b || !output_path) return set_err("blend: NULL input/output"), 0;
    double wb = clamp_weight(alpha);
    double wa = 1.0 - wb;

    int format = 0;
    rgba_image a = {0, 0, NULL}, b = {0, 0, NULL};
    if (!load_rgba(path_a, &a, &format)) return 0;
    if (!load_rgba(path_b, &b, &format)) return free(a.pixels), 0;

    int width = a.width > b.width ? a.width : b.width;
    int height = a.height > b.height ? a.height : b.height;
    unsigned char *canvas = alloc_canvas(width, height);
    if (!canvas) {
        free(a.pixels), free(b.pixels);
        return set_err("blend: out of memory"), 0;
    }

    // Each row splits into the span both images cover and the span one of
    // them covers; where neither lies the mix is 0, as the canvas already is.
    blend_weights weights;
    blend_weights_init(&weights, wa, wb);
    for (int y = 0; y < height; y++) {
        const unsigned char *ra = y < a.height ? a.pixels + pixel_offset(0, y, a.width) : NULL;
        const unsigned char *rb = y < b.height ? b.pixels + pixel_offset(0, y, b.width) : NULL;
        size_t na = ra ? (size_t)a.width * 4 : 0, nb = rb ? (size_t)b.width * 4 : 0;
        size_t both = na < nb ? na : nb;
        unsigned char *d = canvas + pixel_offset(0, y, width);
        blend_span(d, ra, rb, both, &weights);
        if (na > both) blend_span(d + both, ra + both, NULL, na - both, &weights);
        if (nb > both) blend_span(d + both, NULL, rb + both, nb - both, &weights);
    }

    int ok = encode_image(output_path, width, height, canvas, format_from_path(output_path, format));
    free(a.pixels), free(b.pixels), free(canvas);
    if (!ok) return set_err("blend: cannot write %s", output_path), 0;
    clear_err();
    return 1;
}

QUILTRA_API int quiltra_concat(const char *const *images, int count,
                               const char *output_path, int direction) {
    if (!images || !output_path) return set_err("concat: NULL images/output"), 0;
    if (count < 1) return set_err("concat: count must be >= 1"), 0;
    if (direction != 0 && direction != 1)
        return set_err("concat: direction must be 0 (horizontal) or 1 (vertical)"), 0;

    rgba_image *list = (rgba_image *)calloc((size_t)count, sizeof *list);
    if (!list) return set_err("concat: out of memory"), 0;
    int format = 0;
    for (int i = 0; i < count; i++) {
        if (!images[i]) return free_images(list, i), set_err("concat: images[%d] is NULL", i), 0;
        if (!load_rgba(images[i], &list[i], &format)) return free_images(list, i), 0;
    }

    // The joined side is summed in 64 bits so that an overflow is seen
    // rather than wrapped into a canvas smaller than its images.
    int64_t width = 0, height = 0;
    for (int i = 0; i < count; i++) {
        if (direction == 0) {
            width += list[i].width;
            if (list[i].height > height) height = list[i].height;
        } else {
            height += list[i].height;
            if (list[i].width > width) width = list[i].width;
        }
    }
    if (width < 1 || height < 1) return free_images(list, count), set_err("concat: empty result"), 0;
    unsigned char *canvas = alloc_canvas(width, height);
    if (!canvas) return free_images(list, count), set_err("concat: out of memory"), 0;

    int offset = 0;
    for (int i = 0; i < count; i++) {
        const rgba_image *im = &list[i];
        if (direction == 0) {
            place_rows(canvas, (int)width, im->pixels, im->width, im->height, offset, 0);
            offset += im->width;
        } else {
            place_rows(canvas, (int)width, im->pixels, im->width, im->height, 0, offset);
            offset += im->height;
        }
    }

    int ok = encode_image(output_path, (int)width, (int)height, canvas,
                          format_from_path(output_path, format));
    free(canvas);
    free_images(list, count);
    if (!ok) return set_err("concat: cannot write %s", output_path), 0;
    clear_err();
    return 1;
}

// Fitted size of a w x h image in a cell: never enlarged; otherwise the
// larger side becomes the cell and the other its share, at least 1.
static void fit_size(int w, int h, int cell, int *fw, int *fh) {
    if ((w > h ? w : h) <= cell) {
        *fw = w, *fh = h;
        return;
    }
    double sw = (double)cell / w, sh = (double)cell / h;
    double s = sw < sh ? sw : sh;
    double pw = (double)w * s, ph = (double)h * s;
    *fw = (int)(pw + 0.5);
    *fh = (int)(ph + 0.5);
    if (*fw < 1) *fw = 1;
    if (*fh < 1) *fh = 1;
}

QUILTRA_API int quiltra_grid(const char *const *images, int count,
                             const char *output_path, int columns, int cell_size) {
    if (!images || !output_path) return set_err("grid: NULL images/output"), 0;
    if (count < 1) return set_err("grid: count must be >= 1"), 0;
    if (columns < 1) return set_err("grid: columns must be >= 1"), 0;
    if (cell_size < 1) return set_err("grid: cell_size must be > 0"), 0;

    // A contact sheet often covers hundreds of photos, so each image is
    // placed into its cell as soon as it is decoded and freed at once. The
    // canvas depends only on the arguments and is made before loading; any
    // failure that the cells would report ("grid: out of memory": canvas
    // too large or not allocated, an image with a side of 0) is only noted
    // and reported once every input has loaded, so a load failure still wins
    // exactly as if all images were held until the end.
    int64_t rows = ((int64_t)count - 1) / columns + 1;
    int64_t width = (int64_t)columns * cell_size;
    int64_t height = rows * cell_size;
    unsigned char *canvas = alloc_canvas(width, height);
    int out_of_memory = canvas == NULL;

    int format = 0;
    for (int i = 0; i < count; i++) {
        if (!images[i]) return free(canvas), set_err("grid: images[%d] is NULL", i), 0;
        rgba_image im = {0, 0, NULL};
        if (!load_rgba(images[i], &im, &format)) return free(canvas), 0;
        if (im.width < 1 || im.height < 1) out_of_memory = 1;
        if (!out_of_memory) {
            int fw, fh;
            fit_size(im.width, im.height, cell_size, &fw, &fh);
            int col = i % columns, row = i / columns;
            int x0 = col * cell_size + (cell_size - fw) / 2;
            int y0 = row * cell_size + (cell_size - fh) / 2;
            place_scaled(canvas, (int)width, &im, fw, fh, x0, y0);
        }
        free(im.pixels);
    }
    if (out_of_memory) return free(canvas), set_err("grid: out of memory"), 0;

    int ok = encode_image(output_path, (int)width, (int)height, canvas,
                          format_from_path(output_path, format));
    free(canvas);
    if (!ok) return set_err("grid: cannot write %s", output_path), 0;
    clear_err();
    return 1;
}

}  // extern "C"
