// Fuzz target: the whole input as a font file. The guard must refuse it or
// make it safe for stb_truetype: then every glyph (the first 64) is drawn
// at a size taken from the input's last byte, and two texts are laid out
// and drawn, a fixed one and one of code points taken from the input, whole
// and cut to a width.
//
// Findings beyond the sanitizers' own: a guard that accepts what the font
// opening then refuses (other than for memory), a text that measures
// otherwise than it draws, or a cut text wider than its width.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "text.h"

static void draw_text(const font_face *f, const char *text, size_t len, int size, int max_width) {
    int bw = 0, bh = 0, lines = 0;
    int measured = text_measure(f, text, len, size, max_width, &bw, &bh, &lines);
    text_mask m;
    int r = text_draw(f, text, len, size, max_width, &m);
    FUZZ_CHECK(measured == TEXT_OK, "measure gave %d", measured);
    FUZZ_CHECK(r == TEXT_OK || r == TEXT_TOO_LARGE || r == TEXT_TOO_COMPLEX || r == TEXT_NO_MEMORY,
               "draw gave %d", r);
    if (r == TEXT_OK) {
        FUZZ_CHECK(m.box_width == bw && m.box_height == bh && m.lines == lines, "box %dx%d/%d, measured %dx%d/%d",
                   m.box_width, m.box_height, m.lines, bw, bh, lines);
        if (max_width > 0) FUZZ_CHECK(m.width <= max_width && bw <= max_width, "cut to %d: %d", max_width, m.width);
        FUZZ_CHECK((m.coverage != NULL) == (m.width > 0 && m.height > 0), "mask %dx%d", m.width, m.height);
    }
    text_free(&m);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    font_face f;
    char why[128];
    int r = font_open_bytes(data, size, &f, why, sizeof why);
    FUZZ_CHECK(r == FONT_OK || r == FONT_BAD || r == FONT_TOO_LARGE || r == FONT_NO_MEMORY, "open gave %d", r);
    FUZZ_CHECK(r != FONT_BAD || why[0], "refused without a reason");
    if (r != FONT_OK) return 0;

    int px = size ? data[size - 1] % 48 + 1 : 12;
    float scale = (float)px / (float)f.facts.units_per_em;
    unsigned char *tmp = NULL;
    int glyphs = f.facts.glyph_count < 64 ? f.facts.glyph_count : 64;
    for (int g = 0; g < glyphs; g++) {
        int x0, y0, x1, y1, points;
        tt_glyph_box(f.tt, g, scale, 0.25f, &x0, &y0, &x1, &y1);
        int64_t w = (int64_t)x1 - x0, h = (int64_t)y1 - y0;
        if (w <= 0 || h <= 0 || w * h > (1 << 22)) continue;
        tmp = (unsigned char *)realloc(tmp, (size_t)(w * h));
        if (!tmp) break;
        tt_draw_glyph(f.tt, g, scale, 0.25f, tmp, (int)w, (int)h, (int)w, &points);
    }
    free(tmp);

    static const char fixed[] = "AVATAR Wa.\xe2\x80\xa6 \xc3\xa9\xc2\xa9\xef\xbf\xbd\t\xff\nj\xe2\x96\x88|";
    draw_text(&f, fixed, sizeof fixed - 1, px, 0);
    draw_text(&f, fixed, sizeof fixed - 1, px, px * 3);
    // Code points from the input's first bytes, as UTF-8.
    char mixed[3 * 64];
    size_t n = 0;
    for (size_t i = 0; i + 1 < size && i < 128 && n + 3 <= sizeof mixed; i += 2) {
        unsigned cp = (unsigned)data[i] << 8 | data[i + 1];
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        if (cp < 0x80) mixed[n++] = (char)cp;
        else if (cp < 0x800) mixed[n++] = (char)(0xC0 | cp >> 6), mixed[n++] = (char)(0x80 | (cp & 0x3F));
        else mixed[n++] = (char)(0xE0 | cp >> 12), mixed[n++] = (char)(0x80 | ((cp >> 6) & 0x3F)),
             mixed[n++] = (char)(0x80 | (cp & 0x3F));
    }
    draw_text(&f, mixed, n, px, 0);
    draw_text(&f, mixed, n, px, px * 2);
    font_close(&f);
    return 0;
}
