// Text: UTF-8 decoded, laid out in lines, cut to a width with an ellipsis,
// drawn as an 8-bit coverage mask, and composited in a colour onto RGBA
// pixels by the overlay rule. Calls truetype.h and kernels.h, with the
// font record of font.h.
//
// Layout, exactly:
// - Bytes decode as UTF-8; each ill-formed sequence becomes U+FFFD, one
//   per maximal part of a sequence (the Unicode replacement practice):
//   e.g. "\xE2\x82" is one U+FFFD, "\xFF\xFF" two. '\n' starts a line,
//   '\t' is a space, and the other C0 controls and U+007F are dropped.
// - Each code point is looked up in the font's character map; one it does
//   not map draws the font's missing glyph (glyph 0). Glyphs follow one
//   another left to right, each advancing the pen by its advance width plus
//   the font's kerning with the next (GPOS pair adjustment, else the kern
//   table). No shaping: no ligatures, no contextual forms, no reordering,
//   so scripts that need them (Arabic, the Indic scripts, ...) need a
//   shaping library and do not come out right here.
// - size is the em in pixels: scale = size / units_per_em. The pen works
//   in font units, as integers; a glyph whose origin lies at u units is
//   drawn at pixel floor(u * size / units_per_em) with the remaining
//   fraction as its sub-pixel shift, so positions never accumulate
//   rounding. Line k's baseline lies round(ascent * scale) + k * line
//   pixels below the box's top, line = round((ascent - descent + line gap)
//   * scale) but at least 1 (hhea's values; round half away from zero).
// - A line is width = ceil(pen * scale) pixels wide, pen being its
//   advance sum in font units. With max_width > 0 a wider line is cut:
//   it keeps its longest first part that does not end in a space and,
//   followed by an ellipsis ("…" U+2026, or "..." when the font maps no
//   U+2026), is at most max_width wide, and the ellipsis follows; when not
//   even the ellipsis fits, the line is empty.
// - The text box is as wide as its widest line and lines * line tall. The
//   mask covers the box and every glyph's ink box (from the glyph's
//   declared bounds), so it may reach beyond the box; with max_width > 0
//   it is cut to columns 0..max_width-1 of the box.
// - Coverage is stb_truetype's antialiased area coverage, 0..255; where
//   glyphs overlap their coverages add, limited to 255.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "font.h"

enum {
    TEXT_MAX_BYTES = 4096,      // text length
    TEXT_MAX_SIZE = 1024,       // pixels per em
    TEXT_MAX_SIDE = 16384,      // mask width and height
    TEXT_MAX_PIXELS = 1 << 26,  // mask area
    TEXT_MAX_POINTS = 1 << 22,  // outline vertices drawn for one text
};

// Decodes n bytes into at most n code points at out; returns their count.
size_t utf8_decode(const unsigned char *bytes, size_t n, uint32_t *out);

struct text_mask {
    int width, height;          // the mask; either may be 0 (nothing drawn)
    int origin_x, origin_y;     // the text box's top-left inside the mask
    int box_width, box_height;  // the text box
    int lines;
    unsigned char *coverage;    // width * height bytes, rows packed; malloc'd
};

// Outcomes of text_draw: TEXT_OK or why it failed.
enum { TEXT_OK = 0, TEXT_TOO_LONG, TEXT_BAD_SIZE, TEXT_TOO_LARGE, TEXT_TOO_COMPLEX, TEXT_NO_MEMORY };

// Lays out and draws len bytes of text at size pixels per em (1 ..
// TEXT_MAX_SIZE), cut to max_width when it is > 0. On failure the mask is
// empty (nothing allocated). TEXT_TOO_LONG: more than TEXT_MAX_BYTES;
// TEXT_TOO_LARGE: the mask beyond TEXT_MAX_SIDE or TEXT_MAX_PIXELS;
// TEXT_TOO_COMPLEX: the glyphs' outlines beyond TEXT_MAX_POINTS.
int text_draw(const font_face *font, const char *text, size_t len, int size, int max_width,
              text_mask *mask);
// Only the box: what text_draw would report as box_width, box_height and
// lines, without drawing. Same failures but TEXT_TOO_LARGE and _COMPLEX.
int text_measure(const font_face *font, const char *text, size_t len, int size, int max_width,
                 int *box_width, int *box_height, int *lines);
void text_free(text_mask *mask);
// The line height of Layout at size (1 .. TEXT_MAX_SIZE) pixels per em.
int text_line_height(const font_face *font, int size);

// A caption from a template: "%f" becomes name, "%n" the index in
// decimal, "%w" and "%h" the width and height, "%%" one '%'; any other '%'
// (and a '%' at the end) stays as it is. Writes at most size - 1 bytes and
// a NUL to out (a longer result is cut at a UTF-8 character's start) and
// returns the full result's length.
size_t text_expand(const char *tmpl, const char *name, int index, int width, int height, char *out,
                   size_t size);

// The alpha of a text pixel of colour alpha ca at coverage c:
// round(ca * c / 255), exactly (ca * c + 127) / 255 in integers (the
// quotient is never a half, so this is round to nearest).
static inline unsigned text_alpha(unsigned ca, unsigned c) { return (ca * c + 127) / 255; }

// Composites the mask with its box's top-left at (x, y) of a canvas of
// canvas_width x canvas_height RGBA pixels: every mask pixel inside the
// canvas and inside the clip rectangle (columns clip_x0..clip_x1-1, rows
// clip_y0..clip_y1-1) becomes the overlay rule (kernels.h) of the pixel
// (R, G, B, text_alpha(A, coverage)) of colour 0xRRGGBBAA over the canvas
// pixel at opacity 0..1. A pixel of coverage 0 is such a pixel of alpha 0,
// as any image's transparent pixel is. Pixels outside the mask are
// untouched.
void text_composite(unsigned char *canvas, int canvas_width, int canvas_height,
                    const text_mask *mask, int x, int y, uint32_t rgba, double opacity,
                    int clip_x0, int clip_y0, int clip_x1, int clip_y1);
