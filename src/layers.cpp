// Drawing one layer onto a canvas, alone or tiled (rules in layers.h).
// Calls the overlay kernel, the blend-mode kernels and the geometry of
// tiles and spans; nothing else of the library.

#include "layers.h"

#include "geometry.h"

static void draw_span(unsigned char *d, const unsigned char *s, int n, const layer_draw *l) {
    if (l->mode == BLEND_OVER) overlay_span(d, s, n, l->over);
    else blend_mode_span(d, s, n, l->blend);
}

void layer_rows(int width, int height, const layer_draw *l, int *row0, int *row1) {
    (void)width;
    if (l->tile) {
        *row0 = 0, *row1 = height;
        return;
    }
    int64_t a, b;
    clip_span(l->y, l->height, height, &a, &b);
    *row0 = (int)(l->y + a), *row1 = (int)(l->y + b);
    if (a == b) *row0 = *row1 = 0;
}

void draw_layer_rows(unsigned char *canvas, int width, int height, const layer_draw *l, int row0,
                     int row1) {
    (void)height;
    size_t row_bytes = (size_t)l->width * 4;
    if (!l->tile) {
        // One span per row: the layer's columns that land on the canvas.
        int64_t c0, c1;
        clip_span(l->x, l->width, width, &c0, &c1);
        if (c0 >= c1) return;
        for (int Y = row0; Y < row1; Y++) {
            int64_t r = Y - l->y;
            if (r < 0 || r >= l->height) continue;
            draw_span(canvas + pixel_offset(l->x + c0, Y, width), l->pixels + (size_t)r * row_bytes + (size_t)c0 * 4,
                      (int)(c1 - c0), l);
        }
        return;
    }
    // Tiled: each canvas row meets one row of the layer, in copies that
    // start every width pixels from the first one reaching column 0.
    int64_t first = tile_first(l->x, l->width);
    for (int Y = row0; Y < row1; Y++) {
        const unsigned char *row = l->pixels + (size_t)floor_mod(Y - l->y, l->height) * row_bytes;
        for (int64_t X = first; X < width; X += l->width) {
            int64_t a = X < 0 ? -X : 0, b = width - X < l->width ? width - X : l->width;
            draw_span(canvas + pixel_offset(X + a, Y, width), row + (size_t)a * 4, (int)(b - a), l);
        }
    }
}
