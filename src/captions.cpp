// The operations' text: the call's font, captions and their bands (see
// captions.h). Calls the text and font modules, the error text and the
// geometry.

#include "captions.h"

#include <string.h>

#include "error.h"
#include "geometry.h"

// The name error messages give the font, chosen in the same order open_call_font tries the
// sources: a path first, then data in memory, then the default path.
static const char *font_name(const call_options *c) {
    return c->font ? c->font : c->font_data ? "<font data>" : FONT_DEFAULT_PATH;
}

// Opens one of three sources into face and returns 1, or returns 0 with the call's error set. A
// path in the options wins over font data, and the default file is tried only when neither is
// given.
int open_call_font(const char *op, const call_options *c, font_face *face) {
    char why[128];
    int e = 0, r;
    if (c->font) {
        r = font_open_file(c->font, face, why, sizeof why, &e);
    } else if (c->font_data) {
        // No bytes at all reads as an empty font, which the guard refuses.
        const void *data = c->font_data->data;
        // A null data pointer also forces the size to 0, so a stale size is never read with it.
        r = font_open_bytes(data ? data : "", data ? c->font_data->size : 0, face, why, sizeof why);
    } else {
        r = font_open_file(FONT_DEFAULT_PATH, face, why, sizeof why, &e);
        // Caught before the switch so that the message can say no font was given; the default
        // font's other failures share the messages below.
        if (r == FONT_NO_FILE)
            return set_sys_err(QUILTRA_E_READ, e, "%s: no font given and %s cannot be read", op, FONT_DEFAULT_PATH), 0;
    }
    switch (r) {
    case FONT_OK: return 1;
    case FONT_NO_FILE: return set_sys_err(QUILTRA_E_READ, e, "%s: cannot read font %s", op, font_name(c)), 0;
    case FONT_TOO_LARGE: return set_err(QUILTRA_E_READ, "%s: font %s is larger than 64 MiB", op, font_name(c)), 0;
    case FONT_BAD: return set_err(QUILTRA_E_DECODE, "%s: bad font %s (%s)", op, font_name(c), why), 0;
    default: return set_err(QUILTRA_E_MEMORY, "%s: out of memory", op), 0;
    }
}

// Turns a text result other than TEXT_OK into the call's error and returns 0, so callers can
// return it directly. Codes not named here count as out of memory.
int text_failed(const char *op, const call_options *c, int r) {
    if (r == TEXT_TOO_LARGE) return set_err(QUILTRA_E_MEMORY, "%s: text too large to draw", op), 0;
    if (r == TEXT_TOO_COMPLEX) return set_err(QUILTRA_E_DECODE, "%s: font %s: glyphs too complex", op, font_name(c)), 0;
    if (r == TEXT_TOO_LONG) return set_err(QUILTRA_E_ARGUMENT, "%s: text longer than 4096 bytes", op), 0;
    return set_err(QUILTRA_E_MEMORY, "%s: out of memory", op), 0;
}

// Writes input index's caption to out, which needs room for TEXT_MAX_BYTES + 1 bytes, and returns
// 1 if there is text to draw. The name is what follows the last slash: "a/b/cat.png" gives
// "cat.png", and a null path gives an empty name.
int caption_text(const call_options *c, int index, const char *path, int width, int height, char *out) {
    const char *name = "";
    if (path) {
        const char *slash = strrchr(path, '/');
        name = slash ? slash + 1 : path;
    }
    // A given caption goes through the same cut as an expanded one, as
    // the "%f" of itself.
    const char *tmpl = c->caption;
    if (c->captions) {
        // A null entry means no caption for this input; out is left unwritten, so callers must
        // check the result before reading it.
        if (!c->captions[index]) return 0;
        tmpl = "%f", name = c->captions[index];
    }
    text_expand(tmpl, name, index, width, height, out, TEXT_MAX_BYTES + 1);
    // One line: every control draws as a space.
    for (unsigned char *p = (unsigned char *)out; *p; p++)
        if (*p < 0x20 || *p == 0x7F) *p = ' ';
    // Tested after the control bytes became spaces, so a caption of one newline still counts as
    // text.
    return out[0] != 0;
}

// Draws text centred in the strip of width x band at (x, y), clipped to both strip and canvas.
// Returns 1 with placed all zero when there is no width or the text box is empty, and 0 with the
// error set when drawing fails.
int draw_caption(const char *op, const call_options *c, const font_face *font, const char *text,
                 unsigned char *canvas, int canvas_width, int canvas_height, int64_t x, int64_t y,
                 int width, int band, quiltra_rect *placed) {
    memset(placed, 0, sizeof *placed);
    if (width < 1) return 1;
    text_mask m;
    int r = text_draw(font, text, strlen(text), call_font_size(c, CAPTION_SIZE), width, &m);
    if (r != TEXT_OK) return text_failed(op, c, r);
    // With x 100, width 200 and a box 150 wide, the text starts at 100 + 50 / 2 = 125.
    int64_t left = x + (width - m.box_width) / 2;
    int64_t x1 = x + width < canvas_width ? x + width : canvas_width;
    int64_t y1 = y + band < canvas_height ? y + band : canvas_height;
    text_composite(canvas, canvas_width, canvas_height, &m, (int)left, (int)y, c->caption_colour, 1.0,
                   (int)x, (int)y, (int)x1, (int)y1);
    // The rectangle is as wide as the text but as high as the whole band, and is not cut to the
    // canvas.
    if (m.box_width > 0) *placed = quiltra_rect{(int)left, (int)y, m.box_width, band};
    text_free(&m);
    return 1;
}

void close_call_font(font_face *face) { font_close(face); }

int caption_band(const font_face *font, const call_options *c) {
    return text_line_height(font, call_font_size(c, CAPTION_SIZE));
}

// Draws text once at the call's anchor, shifted by (x, y) and blended at opacity. A mark wholly
// off the canvas is no error: it returns 1 with nothing drawn.
int draw_watermark(const char *op, const call_options *c, const font_face *font, const char *text, size_t len,
                   unsigned char *canvas, int width, int height, int x, int y, double opacity) {
    text_mask m;
    int r = text_draw(font, text, len, call_font_size(c, WATERMARK_SIZE), 0, &m);
    if (r != TEXT_OK) return text_failed(op, c, r);
    int col = anchor_column(c->anchor, QUILTRA_TOP_LEFT), row = anchor_row(c->anchor, QUILTRA_TOP_LEFT);
    // For column 2 the offset is subtracted, so a positive x moves the mark left there and right
    // elsewhere; rows do the same with y. Widening before negating keeps the lowest int from
    // overflowing.
    int64_t ox = place_part(col, width, m.box_width) + (col == 2 ? -(int64_t)x : (int64_t)x);
    int64_t oy = place_part(row, height, m.box_height) + (row == 2 ? -(int64_t)y : (int64_t)y);
    // Positions beyond the int range lie wholly off the canvas.
    if (ox > INT32_MIN / 2 && ox < INT32_MAX / 2 && oy > INT32_MIN / 2 && oy < INT32_MAX / 2)
        text_composite(canvas, width, height, &m, (int)ox, (int)oy, c->caption_colour, opacity, 0, 0, width, height);
    text_free(&m);
    return 1;
}
