// The four operations: each loads its inputs, builds the canvas with the
// kernels and writes it. Calls the loader, the writer, the kernels and the
// error text.

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

#define QUILTRA_BUILDING
#include "quiltra.h"
#include "internal.h"
#include "kernels.h"

// Canvas and argument helpers.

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

static void free_images(rgba_image *images, int count) {
    for (int i = 0; i < count; i++) free(images[i].pixels);
    free(images);
}

// Writes the finished canvas in the format its path names (else fallback),
// frees it, and gives the call's result: "OP: cannot write %s" on failure.
static int write_canvas(const char *op, const char *output_path, int width, int height,
                        unsigned char *canvas, int fallback) {
    write_settings settings = default_write_settings();
    int err = 0;
    int ok = encode_image(output_path, width, height, canvas, format_from_path(output_path, fallback),
                          &settings, &err);
    free(canvas);
    if (!ok) return set_sys_err(QUILTRA_E_WRITE, err, "%s: cannot write %s", op, output_path), 0;
    clear_err();
    return 1;
}

extern "C" {

QUILTRA_API int quiltra_overlay(const char *base_path, const char *overlay_path,
                                const char *output_path, int x, int y, float opacity) {
    if (!base_path || !overlay_path || !output_path)
        return set_err(QUILTRA_E_ARGUMENT, "overlay: NULL input/output"), 0;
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
    // When the overlay stays within the base's extent the canvas is the
    // base itself: the call owns the decoded base, so compositing into it
    // spares a fresh buffer (its page faults) and a copy of every pixel.
    unsigned char *canvas = NULL;
    if (cw == base.width && ch == base.height) {
        canvas = base.pixels, base.pixels = NULL;
    } else {
        canvas = alloc_canvas(cw, ch);
        if (!canvas) {
            free(base.pixels), free(top.pixels);
            return set_err(QUILTRA_E_MEMORY, "overlay: out of memory"), 0;
        }
        place_rows(canvas, (int)cw, base.pixels, base.width, base.height, 0, 0);
        free(base.pixels), base.pixels = NULL;
    }
    int width = (int)cw, height = (int)ch;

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
    free(top.pixels);

    return write_canvas("overlay", output_path, width, height, canvas, format);
}

QUILTRA_API int quiltra_blend(const char *path_a, const char *path_b,
                              const char *output_path, float alpha) {
    if (!path_a || !path_b || !output_path) return set_err(QUILTRA_E_ARGUMENT, "blend: NULL input/output"), 0;
    double wb = clamp_weight(alpha);
    double wa = 1.0 - wb;

    int format = 0;
    rgba_image a = {0, 0, NULL}, b = {0, 0, NULL};
    if (!load_rgba(path_a, &a, &format)) return 0;
    if (!load_rgba(path_b, &b, &format)) return free(a.pixels), 0;

    int width = a.width > b.width ? a.width : b.width;
    int height = a.height > b.height ? a.height : b.height;
    // An image of the canvas's size is the canvas: each output byte depends
    // only on the two input bytes at its own position, which are read
    // before it is written, so mixing into that image's pixels in place
    // gives the same bytes without a fresh buffer. An empty result still
    // goes to alloc_canvas, which refuses it.
    unsigned char *canvas = NULL;
    if (width >= 1 && height >= 1) {
        if (a.width == width && a.height == height) canvas = a.pixels;
        else if (b.width == width && b.height == height) canvas = b.pixels;
    }
    if (!canvas) {
        canvas = alloc_canvas(width, height);
        if (!canvas) {
            free(a.pixels), free(b.pixels);
            return set_err(QUILTRA_E_MEMORY, "blend: out of memory"), 0;
        }
    }

    // Each row splits into the span both images cover and the span one of
    // them covers; where neither lies the mix is 0, as the fresh canvas
    // already is (an image used as the canvas covers all of it).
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
    if (canvas != a.pixels) free(a.pixels);
    if (canvas != b.pixels) free(b.pixels);

    return write_canvas("blend", output_path, width, height, canvas, format);
}

QUILTRA_API int quiltra_concat(const char *const *images, int count,
                               const char *output_path, int direction) {
    if (!images || !output_path) return set_err(QUILTRA_E_ARGUMENT, "concat: NULL images/output"), 0;
    if (count < 1) return set_err(QUILTRA_E_ARGUMENT, "concat: count must be >= 1"), 0;
    if (direction != 0 && direction != 1)
        return set_err(QUILTRA_E_ARGUMENT, "concat: direction must be 0 (horizontal) or 1 (vertical)"), 0;

    rgba_image *list = (rgba_image *)calloc((size_t)count, sizeof *list);
    if (!list) return set_err(QUILTRA_E_MEMORY, "concat: out of memory"), 0;
    int format = 0;
    for (int i = 0; i < count; i++) {
        if (!images[i]) return free_images(list, i), set_err(QUILTRA_E_ARGUMENT, "concat: images[%d] is NULL", i), 0;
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
    if (width < 1 || height < 1) return free_images(list, count), set_err(QUILTRA_E_DECODE, "concat: empty result"), 0;
    unsigned char *canvas = alloc_canvas(width, height);
    if (!canvas) return free_images(list, count), set_err(QUILTRA_E_MEMORY, "concat: out of memory"), 0;

    // Each image is freed once placed, so the call's peak falls as the
    // canvas fills.
    int offset = 0;
    for (int i = 0; i < count; i++) {
        rgba_image *im = &list[i];
        if (direction == 0) {
            place_rows(canvas, (int)width, im->pixels, im->width, im->height, offset, 0);
            offset += im->width;
        } else {
            place_rows(canvas, (int)width, im->pixels, im->width, im->height, 0, offset);
            offset += im->height;
        }
        free(im->pixels), im->pixels = NULL;
    }

    free_images(list, count);
    return write_canvas("concat", output_path, (int)width, (int)height, canvas, format);
}

QUILTRA_API int quiltra_grid(const char *const *images, int count,
                             const char *output_path, int columns, int cell_size) {
    if (!images || !output_path) return set_err(QUILTRA_E_ARGUMENT, "grid: NULL images/output"), 0;
    if (count < 1) return set_err(QUILTRA_E_ARGUMENT, "grid: count must be >= 1"), 0;
    if (columns < 1) return set_err(QUILTRA_E_ARGUMENT, "grid: columns must be >= 1"), 0;
    if (cell_size < 1) return set_err(QUILTRA_E_ARGUMENT, "grid: cell_size must be > 0"), 0;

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
        if (!images[i]) return free(canvas), set_err(QUILTRA_E_ARGUMENT, "grid: images[%d] is NULL", i), 0;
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
    if (out_of_memory) return free(canvas), set_err(QUILTRA_E_MEMORY, "grid: out of memory"), 0;

    return write_canvas("grid", output_path, (int)width, (int)height, canvas, format);
}

}  // extern "C"
