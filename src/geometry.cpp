// The fitting rules, the anchors, spans cut to a canvas, the crop check,
// tile origins and a composite's layers (rules in geometry.h and
// the public header's "Layout, scaling and orientation" and "Blend modes,
// layers, tiling, fit, crop and extend"). Calls nothing.

#include "geometry.h"

#include <limits.h>

// For a square box without enlarge this is the grid's original rule, by the
// same double operations.
int fit_box(int w, int h, int bw, int bh, int enlarge, int *fw, int *fh) {
    if (!enlarge && (!bw || w <= bw) && (!bh || h <= bh)) {
        *fw = w, *fh = h;
        return 1;
    }
    double sw = bw ? (double)bw / w : 0.0, sh = bh ? (double)bh / h : 0.0;
    double s = !bw ? sh : !bh ? sw : sw < sh ? sw : sh;
    double pw = (double)w * s, ph = (double)h * s;
    if (pw + 0.5 >= 2147483648.0 || ph + 0.5 >= 2147483648.0) return 0;
    int a = (int)(pw + 0.5), b = (int)(ph + 0.5);
    if (a < 1) a = 1;
    if (b < 1) b = 1;
    if (bw && a > bw) a = bw;
    if (bh && b > bh) b = bh;
    *fw = a, *fh = b;
    return 1;
}

int64_t place_part(int part, int64_t outer, int64_t inner) {
    int64_t d = outer - inner;
    if (part == 0) return 0;
    if (part == 2) return d;
    return d >= 0 ? d / 2 : -((1 - d) / 2);
}

int64_t floor_mod(int64_t a, int64_t m) {
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}

// A side scaled by s and rounded, or -1 beyond the int range.
static int64_t scaled_side(int side, double s) {
    double v = (double)side * s;
    if (!(v + 0.5 < 2147483648.0)) return -1;
    return (int64_t)(v + 0.5);
}

int fit_size(int fit, int w, int h, int bw, int bh, int enlarge, int *fw, int *fh) {
    if (w < 1 || h < 1 || bw < 0 || bh < 0) return 0;
    if (fit == FIT_FILL) {
        if (!bw || !bh) return 0;
        *fw = bw, *fh = bh;
        return 1;
    }
    if (fit == FIT_CONTAIN) return fit_box(w, h, bw, bh, enlarge, fw, fh);
    if (fit != FIT_COVER || !bw || !bh) return 0;
    double sw = (double)bw / w, sh = (double)bh / h;
    double s = sw > sh ? sw : sh;
    int64_t a = scaled_side(w, s), b = scaled_side(h, s);
    if (a < 0 || b < 0) return 0;
    // Rounding never leaves a side short of its bound (w * (bw / w) is
    // within half a pixel of bw), but the rule says so outright.
    if (a < bw) a = bw;
    if (b < bh) b = bh;
    *fw = (int)a, *fh = (int)b;
    return 1;
}

void clip_span(int64_t pos, int64_t len, int64_t limit, int64_t *from, int64_t *to) {
    int64_t a = pos < 0 ? -pos : 0, b = limit - pos < len ? limit - pos : len;
    if (a > len) a = len;
    if (b < a) b = a;
    *from = a, *to = b;
}

int fit_place(int fit, int w, int h, int bw, int bh, int enlarge, int column_part, int row_part,
              fit_view *view) {
    int fw = 0, fh = 0;
    if (bw < 1 || bh < 1 || !fit_size(fit, w, h, bw, bh, enlarge, &fw, &fh)) return 0;
    int64_t X = place_part(column_part, bw, fw), Y = place_part(row_part, bh, fh);
    int64_t x0, x1, y0, y1;
    clip_span(X, fw, bw, &x0, &x1);
    clip_span(Y, fh, bh, &y0, &y1);
    view->scaled_width = fw, view->scaled_height = fh;
    view->x = (int)x0, view->y = (int)y0;
    view->left = (int)(X + x0), view->top = (int)(Y + y0);
    view->width = (int)(x1 - x0), view->height = (int)(y1 - y0);
    return 1;
}

int crop_inside(int iw, int ih, int x, int y, int w, int h) {
    return x >= 0 && y >= 0 && w >= 1 && h >= 1 && (int64_t)x + w <= iw && (int64_t)y + h <= ih;
}

int64_t tile_first(int64_t origin, int64_t size) { return -floor_mod(-origin, size); }

int layers_canvas(int base_width, int base_height, layer_box *layers, int count, int clip, int64_t *width,
                  int64_t *height) {
    // Each offset is an int and each side below 2^31, so even 2^31 layers
    // leave the sums far inside 64 bits.
    int64_t cw = base_width, ch = base_height;
    for (int i = 0; i < count; i++) {
        layer_box *l = &layers[i];
        int col = anchor_column(l->anchor, 1), row = anchor_row(l->anchor, 1);
        l->area_width = cw < 1 ? 1 : cw > INT_MAX ? INT_MAX : (int)cw;
        l->area_height = ch < 1 ? 1 : ch > INT_MAX ? INT_MAX : (int)ch;
        l->left = place_part(col, cw, l->width) + (col == 2 ? -(int64_t)l->x : (int64_t)l->x);
        l->top = place_part(row, ch, l->height) + (row == 2 ? -(int64_t)l->y : (int64_t)l->y);
        if (clip || l->tile) continue;
        if (l->left + l->width > cw) cw = l->left + l->width;
        if (l->top + l->height > ch) ch = l->top + l->height;
    }
    // A canvas has pixels even when the base has none (a side of 0).
    *width = cw < 1 ? 1 : cw, *height = ch < 1 ? 1 : ch;
    return 1;
}
