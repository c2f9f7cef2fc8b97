// The glyph rasteriser: the only file that compiles stb_truetype. Holds its
// allocator hooks and assertion flag and the few calls of truetype.h. Calls
// only stb_truetype and the C library.
//
// stb_truetype is compiled static: none of its symbols leaves this file,
// let alone the library (the library exports only its own API and the stb
// image codec's names). It follows the font's offsets without checking
// them, so it only ever sees bytes that font_guard passed (see font.h).
//
// Its arithmetic is single-precision float. The results are the same on
// every machine because the library is built with -ffp-contract=off (no
// fused multiply-add may change a rounding), every operation it uses is
// IEEE basic arithmetic, sqrt, floor, ceil or fabs (all exactly rounded),
// and no path depends on the processor or the thread count.

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "truetype.h"

// An assertion inside stb_truetype never aborts the host. The guard makes
// the ones on the paths used here unreachable, except the rasteriser's
// checks of its own float rounding, which its release build tolerates
// (it clips those cases itself).
#define STBTT_assert(x) ((void)0)
#define STBTT_malloc(size, user) ((void)(user), malloc(size))
#define STBTT_free(p, user) ((void)(user), free(p))
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_truetype.h>
#pragma GCC diagnostic pop

struct tt_font {
    stbtt_fontinfo info;
};

tt_font *tt_open(const unsigned char *data, int fontstart) {
    tt_font *f = (tt_font *)calloc(1, sizeof *f);
    if (!f) return NULL;
    if (!stbtt_InitFont(&f->info, data, fontstart)) {
        free(f);
        return NULL;
    }
    return f;
}

void tt_close(tt_font *font) { free(font); }

int tt_glyph(const tt_font *font, uint32_t codepoint, int glyph_count) {
    if (codepoint > 0x10FFFF) return 0;
    int g = stbtt_FindGlyphIndex(&font->info, (int)codepoint);
    return g > 0 && g < glyph_count ? g : 0;
}

void tt_hmetrics(const tt_font *font, int glyph, int *advance, int *bearing) {
    stbtt_GetGlyphHMetrics(&font->info, glyph, advance, bearing);
}

int tt_kern(const tt_font *font, int left, int right) {
    return stbtt_GetGlyphKernAdvance(&font->info, left, right);
}

void tt_glyph_box(const tt_font *font, int glyph, float scale, float shift_x, int *x0, int *y0,
                  int *x1, int *y1) {
    stbtt_GetGlyphBitmapBoxSubpixel(&font->info, glyph, scale, scale, shift_x, 0.0f, x0, y0, x1, y1);
}

static short clamp_short(short v, int lo, int hi) { return (short)(v < lo ? lo : v > hi ? hi : v); }

void tt_draw_glyph(const tt_font *font, int glyph, float scale, float shift_x, unsigned char *out,
                  int width, int height, int stride, int *points) {
    *points = 0;
    if (width <= 0 || height <= 0) return;
    int bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
    if (!stbtt_GetGlyphBox(&font->info, glyph, &bx0, &by0, &bx1, &by1)) return;
    stbtt_vertex *v = NULL;
    int n = stbtt_GetGlyphShape(&font->info, glyph, &v);
    if (n <= 0) {
        // An empty outline (or one whose vertices could not be allocated:
        // drawn empty too, as the rasteriser does when its own blocks fail).
        free(v);
        return;
    }
    for (int i = 0; i < n; i++) {
        v[i].x = clamp_short(v[i].x, bx0, bx1), v[i].y = clamp_short(v[i].y, by0, by1);
        v[i].cx = clamp_short(v[i].cx, bx0, bx1), v[i].cy = clamp_short(v[i].cy, by0, by1);
    }
    int ix0 = 0, iy0 = 0;
    stbtt_GetGlyphBitmapBoxSubpixel(&font->info, glyph, scale, scale, shift_x, 0.0f, &ix0, &iy0, NULL,
                                    NULL);
    stbtt__bitmap bitmap = {width, height, stride, out};
    for (int y = 0; y < height; y++) memset(out + (size_t)y * stride, 0, (size_t)width);
    stbtt_Rasterize(&bitmap, 0.35f, v, n, scale, scale, shift_x, 0.0f, ix0, iy0, 1, NULL);
    free(v);
    *points = n;
}
