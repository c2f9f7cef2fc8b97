// captions.cpp: what the operations draw in words: the call's font opened
// from its options, captions in the bands under grid cells and concat
// images, and the watermark text's mask. Messages as the header's "Text:
// captions and watermarks" says. Calls the text and font modules, the
// error text, the geometry and the options.
#pragma once

#include <stdint.h>

#include "font.h"
#include "options.h"
#include "text.h"

// Whether the call draws captions.
static inline int wants_captions(const call_options *c) { return c->caption || c->captions; }

// Opens the call's font (options->font, else ->font_data, else the
// default path); 0 with the operation's message. close_call_font releases
// it (also an unopened, zeroed one).
int open_call_font(const char *op, const call_options *c, font_face *face);
void close_call_font(font_face *face);
// The height of the caption band: one line at the call's caption size.
int caption_band(const font_face *font, const call_options *c);

// The pixel size of the call's text: font_size, else the operation's
// default.
static inline int call_font_size(const call_options *c, int fallback) {
    return c->font_size ? c->font_size : fallback;
}
enum { CAPTION_SIZE = 14, WATERMARK_SIZE = 32 };

// Sets the message of a failed text_draw (TEXT_* r); returns 0.
int text_failed(const char *op, const call_options *c, int r);

// Input index's caption (a NUL-terminated line of at most TEXT_MAX_BYTES
// bytes in out, which holds TEXT_MAX_BYTES + 1) from the captions or the
// template; path is the input's path (NULL in memory), width and height
// its size as loaded. 0 when it has none.
int caption_text(const call_options *c, int index, const char *path, int width, int height, char *out);

// Draws a caption with its box centred across columns x .. x + width - 1 of
// the band of rows y .. y + band - 1, cut to that width, drawn only
// inside that rectangle; *placed receives its box as placed. 0 with the
// message when it cannot be drawn.
int draw_caption(const char *op, const call_options *c, const font_face *font, const char *text,
                 unsigned char *canvas, int canvas_width, int canvas_height, int64_t x, int64_t y,
                 int width, int band, quiltra_rect *placed);

// Draws len bytes of watermark text over a canvas of width x height, its
// box placed as overlay places its top (x, y inward from the call's
// anchor, top-left by default) at opacity; 0 with the message.
int draw_watermark(const char *op, const call_options *c, const font_face *font, const char *text, size_t len,
                   unsigned char *canvas, int width, int height, int x, int y, double opacity);
