// The glyph rasteriser: stb_truetype behind a few calls, compiled into
// truetype.cpp alone with every one of its symbols private to that file.
// Calls nothing of the library.
//
// stb_truetype trusts the font's bytes: every call here assumes that the
// bytes passed font_guard (font.h) first, which checks each structure that
// stb_truetype follows, and that glyph indices are below the font's glyph
// count.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct tt_font;

// Opens guarded font bytes (data must outlive the handle; the font's tables
// start at offset fontstart, non-zero inside a collection). NULL when
// stb_truetype refuses them or memory runs out.
tt_font *tt_open(const unsigned char *data, int fontstart);
void tt_close(tt_font *font);

// The glyph of a code point by the font's chosen character map; 0 (the
// missing glyph) when it maps none, or maps one at or beyond glyph_count.
int tt_glyph(const tt_font *font, uint32_t codepoint, int glyph_count);
// Advance width and left side bearing in font units.
void tt_hmetrics(const tt_font *font, int glyph, int *advance, int *bearing);
// Horizontal kerning between two glyphs in font units (GPOS pair
// adjustment when the font has GPOS, else the kern table).
int tt_kern(const tt_font *font, int left, int right);

// The pixel box of a glyph drawn at scale (pixels per font unit), its
// origin shift_x pixels right of an integral pen position: columns x0..x1-1,
// rows y0..y1-1 relative to the pen on the baseline, y down. An empty glyph
// gives an empty box.
void tt_glyph_box(const tt_font *font, int glyph, float scale, float shift_x, int *x0, int *y0,
                  int *x1, int *y1);
// Draws the glyph's coverage (0..255) into out, width x height bytes at
// stride, which must be the box of tt_glyph_box for the same arguments.
// Outline points outside the glyph's declared box are moved onto it first
// (nothing outside the box is drawn either way), so the work depends on
// the box, never on how far a hostile outline strays. *points is the
// outline's vertex count, for the caller's budget. Where memory runs out
// inside stb_truetype the glyph stays blank (its rasteriser gives up so).
void tt_draw_glyph(const tt_font *font, int glyph, float scale, float shift_x, unsigned char *out,
                  int width, int height, int stride, int *points);
