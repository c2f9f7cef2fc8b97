// Text layout, drawing and compositing (see text.h for the rules). Calls
// the rasteriser (truetype.h) and the kernels; reads font.h's record.
//
// Every position is integer arithmetic in font units, converted to pixels
// by exact integer quotients; the only float is stb_truetype's own, inside
// a glyph, which is the same on every machine (see truetype.cpp). So a
// text's mask depends on its bytes, font and size alone.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kernels.h"
#include "text.h"

// ---- UTF-8

// The continuation bytes a lead byte allows as the second byte, and the
// sequence length; 0 for bytes that start no sequence.
static int utf8_lead(unsigned b, unsigned *lo, unsigned *hi) {
    *lo = 0x80, *hi = 0xBF;
    if (b < 0x80) return 1;
    if (b < 0xC2) return 0;
    if (b < 0xE0) return 2;
    if (b < 0xF0) {
        if (b == 0xE0) *lo = 0xA0;   // no overlong forms
        if (b == 0xED) *hi = 0x9F;   // no surrogates
        return 3;
    }
    if (b < 0xF5) {
        if (b == 0xF0) *lo = 0x90;
        if (b == 0xF4) *hi = 0x8F;   // nothing beyond U+10FFFF
        return 4;
    }
    return 0;
}

size_t utf8_decode(const unsigned char *s, size_t n, uint32_t *out) {
    size_t count = 0, i = 0;
    while (i < n) {
        unsigned lo, hi;
        int len = utf8_lead(s[i], &lo, &hi);
        if (len == 0) {
            out[count++] = 0xFFFD, i++;
            continue;
        }
        uint32_t cp = len == 1 ? s[i] : s[i] & (0x7F >> len);
        size_t k = 1;
        for (; k < (size_t)len; k++) {
            if (i + k >= n) break;
            unsigned c = s[i + k];
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
            cp = cp << 6 | (c & 0x3F);
        }
        // A cut sequence is one U+FFFD for the bytes read so far.
        out[count++] = k == (size_t)len ? cp : 0xFFFD;
        i += k;
    }
    return count;
}

// ---- caption templates

size_t text_expand(const char *tmpl, const char *name, int index, int width, int height, char *out,
                   size_t size) {
    size_t n = 0;
    int cut = 0;  // once a piece did not fit, nothing after it is written
    auto add = [&](const char *s, size_t len) {
        if (!cut && size && n + len <= size - 1) {
            memcpy(out + n, s, len);
        } else if (!cut && size) {
            // Up to the last whole UTF-8 character that fits.
            size_t room = size - 1 > n ? size - 1 - n : 0, k = room;
            while (k > 0 && k < len && ((unsigned char)s[k] & 0xC0) == 0x80) k--;
            memcpy(out + n, s, k);
            out[n + k] = 0;
            cut = 1;
        }
        n += len;
    };
    for (const char *p = tmpl; *p; p++) {
        char number[16];
        if (p[0] != '%' || !p[1]) {
            add(p, 1);
            continue;
        }
        switch (p[1]) {
        case 'f': add(name, strlen(name)); break;
        case 'n': add(number, (size_t)snprintf(number, sizeof number, "%d", index)); break;
        case 'w': add(number, (size_t)snprintf(number, sizeof number, "%d", width)); break;
        case 'h': add(number, (size_t)snprintf(number, sizeof number, "%d", height)); break;
        case '%': add("%", 1); break;
        default: add(p, 2); break;
        }
        p++;
    }
    if (!cut && size) out[n] = 0;
    return n;
}

// ---- layout

namespace {

struct placed {
    int glyph;
    int line;
    int64_t x;  // origin, font units from the line's start
};

struct layout {
    placed *glyphs;
    size_t count;
    int lines;
    int box_width, box_height;
    int ascent_px, line_px;
};

}  // namespace

static int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && a < 0); }
static int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }
// Half away from zero.
static int64_t round_div(int64_t a, int64_t b) { return a < 0 ? -((-a + b / 2) / b) : (a + b / 2) / b; }

static int advance_of(const font_face *f, int glyph) {
    int advance = 0, bearing = 0;
    tt_hmetrics(f->tt, glyph, &advance, &bearing);
    return advance;
}

// Lays out one line's n glyphs (with their code points) from its start,
// cut to max_width; appends the placed glyphs to lay. Returns the line's
// width in pixels.
static int64_t place_line(const font_face *f, const int *glyphs, const uint32_t *cps, size_t n,
                          int size, int max_width, int line, layout *lay, int64_t *pens) {
    int upem = f->facts.units_per_em;
    int64_t pen = 0;
    for (size_t i = 0; i < n; i++) {
        if (i > 0) pen += tt_kern(f->tt, glyphs[i - 1], glyphs[i]);
        pens[i] = pen;
        pen += advance_of(f, glyphs[i]);
    }
    size_t keep = n;
    int ellipsis[3];
    int ellipsis_count = 0;
    if (max_width > 0 && ceil_div(pen * size, upem) > max_width) {
        int e = tt_glyph(f->tt, 0x2026, f->facts.glyph_count);
        if (e) {
            ellipsis[0] = e, ellipsis_count = 1;
        } else {
            int dot = tt_glyph(f->tt, '.', f->facts.glyph_count);
            ellipsis[0] = ellipsis[1] = ellipsis[2] = dot, ellipsis_count = 3;
        }
        int64_t ellipsis_width = 0;
        for (int i = 0; i < ellipsis_count; i++)
            ellipsis_width += (i ? tt_kern(f->tt, ellipsis[i - 1], ellipsis[i]) : 0) + advance_of(f, ellipsis[i]);
        // The longest first part not ending in a space that fits with the
        // ellipsis after it; the pen after k glyphs is pens[k - 1] plus
        // that glyph's advance. Every candidate is measured as it will be
        // placed (a font may kern any pair, or advance backwards).
        keep = 0;
        int fits = 0;
        for (size_t k = n; k-- > 0;) {
            if (k > 0 && cps[k - 1] == ' ') continue;
            int64_t end = k ? pens[k - 1] + advance_of(f, glyphs[k - 1]) + tt_kern(f->tt, glyphs[k - 1], ellipsis[0]) : 0;
            if (ceil_div((end + ellipsis_width) * size, upem) <= max_width) {
                keep = k, fits = 1;
                break;
            }
        }
        if (!fits) ellipsis_count = 0;
    }
    for (size_t i = 0; i < keep; i++) lay->glyphs[lay->count++] = placed{glyphs[i], line, pens[i]};
    pen = keep ? pens[keep - 1] + advance_of(f, glyphs[keep - 1]) : 0;
    for (int i = 0; i < ellipsis_count; i++) {
        if (keep > 0 || i > 0) pen += tt_kern(f->tt, i ? ellipsis[i - 1] : glyphs[keep - 1], ellipsis[i]);
        lay->glyphs[lay->count++] = placed{ellipsis[i], line, pen};
        pen += advance_of(f, ellipsis[i]);
    }
    int64_t width = ceil_div(pen * size, upem);
    return width > 0 ? width : 0;
}

static void free_layout(layout *lay) { free(lay->glyphs), lay->glyphs = NULL; }

static int make_layout(const font_face *f, const char *text, size_t len, int size, int max_width,
                       layout *lay) {
    memset(lay, 0, sizeof *lay);
    if (len > TEXT_MAX_BYTES) return TEXT_TOO_LONG;
    if (size < 1 || size > TEXT_MAX_SIZE) return TEXT_BAD_SIZE;
    // One code point per byte at most; each line may add up to 3 glyphs
    // of ellipsis.
    size_t room = len + 1;
    uint32_t *cps = (uint32_t *)malloc(room * sizeof *cps);
    int *glyphs = (int *)malloc(room * sizeof *glyphs);
    uint32_t *line_cps = (uint32_t *)malloc(room * sizeof *line_cps);
    int64_t *pens = (int64_t *)malloc(room * sizeof *pens);
    lay->glyphs = (placed *)malloc(room * 4 * sizeof *lay->glyphs);
    if (!cps || !glyphs || !line_cps || !pens || !lay->glyphs) {
        free(cps), free(glyphs), free(line_cps), free(pens), free_layout(lay);
        return TEXT_NO_MEMORY;
    }
    size_t n = utf8_decode((const unsigned char *)text, len, cps);
    int upem = f->facts.units_per_em;
    int64_t widest = 0;
    size_t in_line = 0;
    int line = 0;
    for (size_t i = 0; i <= n; i++) {
        uint32_t cp = i < n ? cps[i] : '\n';
        if (cp == '\n') {
            int64_t w = place_line(f, glyphs, line_cps, in_line, size, max_width, line, lay, pens);
            if (w > widest) widest = w;
            in_line = 0, line++;
            continue;
        }
        if (cp == '\t') cp = ' ';
        if (cp < 0x20 || cp == 0x7F) continue;
        line_cps[in_line] = cp;
        glyphs[in_line++] = tt_glyph(f->tt, cp, f->facts.glyph_count);
    }
    free(cps), free(glyphs), free(line_cps), free(pens);
    const font_facts *ft = &f->facts;
    lay->lines = line;
    lay->ascent_px = (int)round_div((int64_t)ft->ascent * size, upem);
    int64_t lp = round_div(((int64_t)ft->ascent - ft->descent + ft->line_gap) * size, upem);
    lay->line_px = lp < 1 ? 1 : (int)lp;
    // Sizes beyond the mask limits are refused by the drawing; here they
    // only need to stay in range.
    int64_t bh = (int64_t)lay->line_px * line;
    lay->box_width = widest > TEXT_MAX_SIDE * 4 ? TEXT_MAX_SIDE * 4 : (int)widest;
    lay->box_height = bh > TEXT_MAX_SIDE * 4 ? TEXT_MAX_SIDE * 4 : (int)bh;
    return TEXT_OK;
}

int text_measure(const font_face *font, const char *text, size_t len, int size, int max_width,
                 int *box_width, int *box_height, int *lines) {
    layout lay;
    int r = make_layout(font, text, len, size, max_width, &lay);
    if (r == TEXT_OK) *box_width = lay.box_width, *box_height = lay.box_height, *lines = lay.lines;
    free_layout(&lay);
    return r;
}

int text_line_height(const font_face *f, int size) {
    const font_facts *ft = &f->facts;
    int64_t lp = round_div(((int64_t)ft->ascent - ft->descent + ft->line_gap) * size, ft->units_per_em);
    return lp < 1 ? 1 : (int)lp;
}

void text_free(text_mask *mask) {
    free(mask->coverage);
    memset(mask, 0, sizeof *mask);
}

// A glyph's pixel origin and sub-pixel shift.
static void glyph_origin(const font_face *f, const placed *p, int size, int64_t *ox, float *shift) {
    int64_t u = p->x * size, upem = f->facts.units_per_em;
    *ox = floor_div(u, upem);
    *shift = (float)(u - *ox * upem) / (float)upem;
}

int text_draw(const font_face *font, const char *text, size_t len, int size, int max_width,
              text_mask *mask) {
    memset(mask, 0, sizeof *mask);
    layout lay;
    int r = make_layout(font, text, len, size, max_width, &lay);
    if (r != TEXT_OK) return free_layout(&lay), r;
    float scale = (float)size / (float)font->facts.units_per_em;
    // The mask: the box and every ink box.
    int64_t x0 = 0, y0 = 0, x1 = lay.box_width, y1 = lay.box_height;
    for (size_t i = 0; i < lay.count; i++) {
        int64_t ox;
        float shift;
        glyph_origin(font, &lay.glyphs[i], size, &ox, &shift);
        int gx0, gy0, gx1, gy1;
        tt_glyph_box(font->tt, lay.glyphs[i].glyph, scale, shift, &gx0, &gy0, &gx1, &gy1);
        if (gx1 <= gx0 || gy1 <= gy0) continue;
        int64_t base = lay.ascent_px + (int64_t)lay.line_px * lay.glyphs[i].line;
        if (ox + gx0 < x0) x0 = ox + gx0;
        if (ox + gx1 > x1) x1 = ox + gx1;
        if (base + gy0 < y0) y0 = base + gy0;
        if (base + gy1 > y1) y1 = base + gy1;
    }
    if (max_width > 0) {
        if (x0 < 0) x0 = 0;
        if (x1 > max_width) x1 = max_width;
    }
    int64_t mw = x1 - x0, mh = y1 - y0;
    if (mw > TEXT_MAX_SIDE || mh > TEXT_MAX_SIDE || mw * mh > TEXT_MAX_PIXELS)
        return free_layout(&lay), TEXT_TOO_LARGE;
    mask->width = (int)mw, mask->height = (int)mh;
    mask->origin_x = (int)-x0, mask->origin_y = (int)-y0;
    mask->box_width = lay.box_width, mask->box_height = lay.box_height, mask->lines = lay.lines;
    if (mw > 0 && mh > 0) {
        mask->coverage = (unsigned char *)calloc((size_t)(mw * mh), 1);
        if (!mask->coverage) return free_layout(&lay), text_free(mask), TEXT_NO_MEMORY;
    }
    unsigned char *tmp = NULL;
    size_t tmp_size = 0;
    int64_t points = 0;
    for (size_t i = 0; i < lay.count && mask->coverage; i++) {
        int64_t ox;
        float shift;
        glyph_origin(font, &lay.glyphs[i], size, &ox, &shift);
        int gx0, gy0, gx1, gy1;
        int glyph = lay.glyphs[i].glyph;
        tt_glyph_box(font->tt, glyph, scale, shift, &gx0, &gy0, &gx1, &gy1);
        if (gx1 <= gx0 || gy1 <= gy0) continue;
        int64_t base = lay.ascent_px + (int64_t)lay.line_px * lay.glyphs[i].line;
        // Mask coordinates of the glyph's box, and the part inside the mask.
        int64_t left = ox + gx0 - x0, top = base + gy0 - y0;
        int gw = gx1 - gx0, gh = gy1 - gy0;
        int64_t c0 = left < 0 ? 0 : left, c1 = left + gw > mw ? mw : left + gw;
        if (c1 <= c0) continue;  // cut off by max_width
        size_t need = (size_t)gw * (size_t)gh;
        if (need > tmp_size) {
            free(tmp);
            tmp = (unsigned char *)malloc(need);
            tmp_size = tmp ? need : 0;
            if (!tmp) return free_layout(&lay), text_free(mask), TEXT_NO_MEMORY;
        }
        int drawn = 0;
        tt_draw_glyph(font->tt, glyph, scale, shift, tmp, gw, gh, gw, &drawn);
        points += drawn;
        if (points > TEXT_MAX_POINTS) return free(tmp), free_layout(&lay), text_free(mask), TEXT_TOO_COMPLEX;
        for (int y = 0; y < gh; y++) {
            int64_t my = top + y;
            if (my < 0 || my >= mh) continue;
            unsigned char *d = mask->coverage + my * mw;
            const unsigned char *s = tmp + (size_t)y * gw;
            for (int64_t c = c0; c < c1; c++) {
                unsigned v = d[c] + s[c - left];
                d[c] = (unsigned char)(v > 255 ? 255 : v);
            }
        }
    }
    free(tmp);
    free_layout(&lay);
    return TEXT_OK;
}

// ---- compositing

void text_composite(unsigned char *canvas, int canvas_width, int canvas_height,
                    const text_mask *mask, int x, int y, uint32_t rgba, double opacity,
                    int clip_x0, int clip_y0, int clip_x1, int clip_y1) {
    if (!mask->coverage) return;
    int64_t lo_x = clip_x0 > 0 ? clip_x0 : 0, hi_x = clip_x1 < canvas_width ? clip_x1 : canvas_width;
    int64_t lo_y = clip_y0 > 0 ? clip_y0 : 0, hi_y = clip_y1 < canvas_height ? clip_y1 : canvas_height;
    int64_t left = (int64_t)x - mask->origin_x, top = (int64_t)y - mask->origin_y;
    int64_t c0 = left > lo_x ? left : lo_x, c1 = left + mask->width < hi_x ? left + mask->width : hi_x;
    if (c1 <= c0) return;
    overlay_weights w;
    overlay_weights_init(&w, opacity);
    unsigned char rgb[3] = {(unsigned char)(rgba >> 24), (unsigned char)(rgba >> 16), (unsigned char)(rgba >> 8)};
    unsigned ca = rgba & 0xFF;
    int n = (int)(c1 - c0);
    unsigned char *row = (unsigned char *)malloc((size_t)n * 4);
    if (!row) {
        // Not worth failing a call over: one pixel at a time needs no block.
        for (int64_t r = 0; r < mask->height; r++) {
            int64_t cy = top + r;
            if (cy < lo_y || cy >= hi_y) continue;
            for (int64_t cx = c0; cx < c1; cx++) {
                unsigned char px[4] = {rgb[0], rgb[1], rgb[2],
                                       (unsigned char)text_alpha(ca, mask->coverage[r * mask->width + (cx - left)])};
                overlay_span(canvas + pixel_offset(cx, cy, canvas_width), px, 1, &w);
            }
        }
        return;
    }
    for (int64_t r = 0; r < mask->height; r++) {
        int64_t cy = top + r;
        if (cy < lo_y || cy >= hi_y) continue;
        const unsigned char *cov = mask->coverage + r * mask->width + (c0 - left);
        for (int i = 0; i < n; i++) {
            unsigned char *p = row + 4 * i;
            p[0] = rgb[0], p[1] = rgb[1], p[2] = rgb[2], p[3] = (unsigned char)text_alpha(ca, cov[i]);
        }
        overlay_span(canvas + pixel_offset(c0, cy, canvas_width), row, n, &w);
    }
    free(row);
}
