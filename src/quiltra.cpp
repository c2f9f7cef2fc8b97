// The four operations, their _ex forms and probe: each loads its inputs
// (files, encoded bytes or raw pixels), builds the canvas with the kernels
// and writes it to a file or to memory. Calls the loader, the writer, the
// kernels and the error text.

#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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

// A canvas whose uncovered pixels are the background: zero-filled as
// alloc_canvas gives it, or filled with a background other than 0.
static unsigned char *alloc_background(int64_t width, int64_t height, uint32_t background) {
    unsigned char *canvas = alloc_canvas(width, height);
    if (canvas && background) fill_span(canvas, (size_t)width * (size_t)height, background);
    return canvas;
}

// An input with something to read: a path, or data.
static int has_source(const quiltra_image *im) { return im->path != NULL || im->data != NULL; }

// The inputs of a list operation: the _ex form's records, or the plain
// form's paths seen as records, so the plain form allocates nothing more.
struct input_list {
    const quiltra_image *images;  // NULL: paths
    const char *const *paths;
};

static quiltra_image input_at(const input_list *list, int i) {
    if (list->images) return list->images[i];
    quiltra_image im = {list->paths[i], NULL, 0, 0, 0, 0};
    return im;
}

// ---------------------------------------------------------------------------
// Options.

// What one call was asked for, with the defaults filled in.
struct call_options {
    write_settings write;
    uint32_t background;
    int flatten;
};

// A field counts only when the caller's options reach its end.
#define OPTION(o, field) \
    ((o) && (o)->size >= offsetof(quiltra_options, field) + sizeof((o)->field) ? (o)->field : 0)

// Reads and checks the options and the output format; 0 with the
// argument message.
static int read_options(const char *op, const quiltra_options *o, const quiltra_output *out,
                        call_options *c) {
    int quality = OPTION(o, jpeg_quality), effort = OPTION(o, png_effort);
    if (quality < 0 || quality > 100)
        return set_err(QUILTRA_E_ARGUMENT, "%s: jpeg_quality must be 0..100", op), 0;
    if (effort < 0) return set_err(QUILTRA_E_ARGUMENT, "%s: png_effort must be >= 0", op), 0;
    if (out->format < 0 || out->format > QUILTRA_RGBA)
        return set_err(QUILTRA_E_ARGUMENT, "%s: unknown output format %d", op, out->format), 0;
    if (out->format == QUILTRA_RGBA && out->path)
        return set_err(QUILTRA_E_ARGUMENT, "%s: RGBA output is memory only", op), 0;
    c->write = default_write_settings();
    if (quality) c->write.jpeg_quality = quality;
    if (effort) c->write.png_level = effort;
    c->write.durable = OPTION(o, durable) != 0;
    c->background = OPTION(o, background);
    c->flatten = OPTION(o, flatten) != 0;
    return 1;
}

// Empties the out values, so that a failure leaves them so.
static void reset_output(quiltra_output *out) {
    if (!out) return;
    out->data = NULL;
    out->size = 0;
    out->width = out->height = 0;
}

// ---------------------------------------------------------------------------
// Output.

// Composites every canvas pixel, as the top, over the background made
// opaque, by the overlay rule at opacity 1: one background row at a time
// takes a canvas row and is copied back. 0 when out of memory.
static int flatten_canvas(unsigned char *canvas, int width, int height, uint32_t background) {
    unsigned char *row = (unsigned char *)malloc((size_t)width * 4);
    overlay_weights *weights = (overlay_weights *)malloc(sizeof *weights);
    if (!row || !weights) return free(row), free(weights), 0;
    overlay_weights_init(weights, 1.0);
    for (int y = 0; y < height; y++) {
        unsigned char *d = canvas + pixel_offset(0, y, width);
        fill_span(row, (size_t)width, background | 0xFFu);
        overlay_span(row, d, width, weights);
        memcpy(d, row, (size_t)width * 4);
    }
    free(row), free(weights);
    return 1;
}

// Finishes the call with the canvas (which it takes): flattens it when
// asked, writes it to the file or memory of out in the format it names
// (else the path's, else fallback, else PNG) and sets the call's result.
static int finish(const char *op, quiltra_output *out, const call_options *c, int width,
                  int height, unsigned char *canvas, int fallback) {
    if (c->flatten && !flatten_canvas(canvas, width, height, c->background))
        return free(canvas), set_err(QUILTRA_E_MEMORY, "%s: out of memory", op), 0;
    if (!fallback) fallback = FORMAT_PNG;
    int format = out->format ? out->format : out->path ? format_from_path(out->path, fallback) : fallback;
    int err = 0;
    if (out->path) {
        int ok = encode_image(out->path, width, height, canvas, format, &c->write, &err);
        free(canvas);
        if (!ok) return set_sys_err(QUILTRA_E_WRITE, err, "%s: cannot write %s", op, out->path), 0;
    } else if (format == QUILTRA_RGBA) {
        // The canvas is one block of exactly these bytes: given away as it is.
        out->data = canvas;
        out->size = (size_t)width * (size_t)height * 4;
    } else {
        unsigned char *data = NULL;
        size_t size = 0;
        int ok = encode_memory(width, height, canvas, format, &c->write, &data, &size, &err);
        free(canvas);
        if (!ok) {
            if (err == EFBIG) return set_sys_err(QUILTRA_E_WRITE, err, "%s: cannot write <memory>", op), 0;
            return set_err(QUILTRA_E_MEMORY, "%s: cannot write <memory>", op), 0;
        }
        out->data = data;
        out->size = size;
    }
    out->width = width;
    out->height = height;
    clear_err();
    return 1;
}

// ---------------------------------------------------------------------------
// The operations on records.

static int overlay_images(const quiltra_image *base_in, const quiltra_image *top_in,
                          quiltra_output *out, int x, int y, float opacity,
                          const quiltra_options *options) {
    reset_output(out);
    if (!base_in || !top_in || !out || !has_source(base_in) || !has_source(top_in))
        return set_err(QUILTRA_E_ARGUMENT, "overlay: NULL input/output"), 0;
    call_options c;
    if (!read_options("overlay", options, out, &c)) return 0;
    double op = clamp_weight(opacity);

    int format = 0;
    rgba_image base = {0, 0, NULL}, top = {0, 0, NULL};
    if (!load_input("overlay", base_in, 0, &base, &format)) return 0;
    if (!load_input("overlay", top_in, 1, &top, &format)) return free(base.pixels), 0;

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
    // Nothing of such a canvas is left for the background.
    unsigned char *canvas = NULL;
    if (cw == base.width && ch == base.height) {
        canvas = base.pixels, base.pixels = NULL;
    } else {
        canvas = alloc_background(cw, ch, c.background);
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

    return finish("overlay", out, &c, width, height, canvas, format);
}

static int blend_images(const quiltra_image *a_in, const quiltra_image *b_in, quiltra_output *out,
                        float alpha, const quiltra_options *options) {
    reset_output(out);
    if (!a_in || !b_in || !out || !has_source(a_in) || !has_source(b_in))
        return set_err(QUILTRA_E_ARGUMENT, "blend: NULL input/output"), 0;
    call_options c;
    if (!read_options("blend", options, out, &c)) return 0;
    double wb = clamp_weight(alpha);
    double wa = 1.0 - wb;

    int format = 0;
    rgba_image a = {0, 0, NULL}, b = {0, 0, NULL};
    if (!load_input("blend", a_in, 0, &a, &format)) return 0;
    if (!load_input("blend", b_in, 1, &b, &format)) return free(a.pixels), 0;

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
    // With a background, what an image does not reach is one row of the
    // background, the same for every row.
    unsigned char *back = NULL;
    if (c.background) {
        back = (unsigned char *)malloc((size_t)width * 4);
        if (!back) {
            if (canvas != a.pixels && canvas != b.pixels) free(canvas);
            free(a.pixels), free(b.pixels);
            return set_err(QUILTRA_E_MEMORY, "blend: out of memory"), 0;
        }
        fill_span(back, (size_t)width, c.background);
    }

    // Each row splits into the span both images cover, the span one of
    // them covers and the span neither covers. Without a background the
    // missing image counts as 0 and the mix where neither lies is 0, as the
    // fresh canvas already is (an image used as the canvas covers all of
    // it); with one, the background row stands in for what is missing.
    blend_weights weights;
    blend_weights_init(&weights, wa, wb);
    size_t full = (size_t)width * 4;
    for (int y = 0; y < height; y++) {
        const unsigned char *ra = y < a.height ? a.pixels + pixel_offset(0, y, a.width) : NULL;
        const unsigned char *rb = y < b.height ? b.pixels + pixel_offset(0, y, b.width) : NULL;
        size_t na = ra ? (size_t)a.width * 4 : 0, nb = rb ? (size_t)b.width * 4 : 0;
        size_t both = na < nb ? na : nb, one = na > nb ? na : nb;
        unsigned char *d = canvas + pixel_offset(0, y, width);
        if (!back) {
            blend_span(d, ra, rb, both, &weights);
            if (na > both) blend_span(d + both, ra + both, NULL, na - both, &weights);
            if (nb > both) blend_span(d + both, NULL, rb + both, nb - both, &weights);
            continue;
        }
        if (both) blend_span(d, ra, rb, both, &weights);
        if (na > both) blend_span(d + both, ra + both, back + both, na - both, &weights);
        if (nb > both) blend_span(d + both, back + both, rb + both, nb - both, &weights);
        if (full > one) blend_span(d + one, back + one, back + one, full - one, &weights);
    }
    if (canvas != a.pixels) free(a.pixels);
    if (canvas != b.pixels) free(b.pixels);
    free(back);

    return finish("blend", out, &c, width, height, canvas, format);
}

static int concat_images(const input_list *images, int count, quiltra_output *out, int direction,
                         const quiltra_options *options) {
    reset_output(out);
    if (!images || !out) return set_err(QUILTRA_E_ARGUMENT, "concat: NULL images/output"), 0;
    if (count < 1) return set_err(QUILTRA_E_ARGUMENT, "concat: count must be >= 1"), 0;
    if (direction != 0 && direction != 1)
        return set_err(QUILTRA_E_ARGUMENT, "concat: direction must be 0 (horizontal) or 1 (vertical)"), 0;
    call_options c;
    if (!read_options("concat", options, out, &c)) return 0;

    rgba_image *list = (rgba_image *)calloc((size_t)count, sizeof *list);
    if (!list) return set_err(QUILTRA_E_MEMORY, "concat: out of memory"), 0;
    int format = 0;
    for (int i = 0; i < count; i++) {
        quiltra_image in = input_at(images, i);
        if (!has_source(&in)) return free_images(list, i), set_err(QUILTRA_E_ARGUMENT, "concat: images[%d] is NULL", i), 0;
        if (!load_input("concat", &in, i, &list[i], &format)) return free_images(list, i), 0;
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
    unsigned char *canvas = alloc_background(width, height, c.background);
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
    return finish("concat", out, &c, (int)width, (int)height, canvas, format);
}

static int grid_images(const input_list *images, int count, quiltra_output *out, int columns,
                       int cell_size, const quiltra_options *options) {
    reset_output(out);
    if (!images || !out) return set_err(QUILTRA_E_ARGUMENT, "grid: NULL images/output"), 0;
    if (count < 1) return set_err(QUILTRA_E_ARGUMENT, "grid: count must be >= 1"), 0;
    if (columns < 1) return set_err(QUILTRA_E_ARGUMENT, "grid: columns must be >= 1"), 0;
    if (cell_size < 1) return set_err(QUILTRA_E_ARGUMENT, "grid: cell_size must be > 0"), 0;
    call_options c;
    if (!read_options("grid", options, out, &c)) return 0;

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
    unsigned char *canvas = alloc_background(width, height, c.background);
    int out_of_memory = canvas == NULL;

    int format = 0;
    for (int i = 0; i < count; i++) {
        quiltra_image in = input_at(images, i);
        if (!has_source(&in)) return free(canvas), set_err(QUILTRA_E_ARGUMENT, "grid: images[%d] is NULL", i), 0;
        rgba_image im = {0, 0, NULL};
        if (!load_input("grid", &in, i, &im, &format)) return free(canvas), 0;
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

    return finish("grid", out, &c, (int)width, (int)height, canvas, format);
}

extern "C" {

// The plain functions: path inputs and a path output, no options.

QUILTRA_API int quiltra_overlay(const char *base_path, const char *overlay_path,
                                const char *output_path, int x, int y, float opacity) {
    quiltra_image base = {base_path, NULL, 0, 0, 0, 0}, top = {overlay_path, NULL, 0, 0, 0, 0};
    quiltra_output out = {output_path, 0, NULL, 0, 0, 0};
    return overlay_images(&base, &top, output_path ? &out : NULL, x, y, opacity, NULL);
}

QUILTRA_API int quiltra_blend(const char *path_a, const char *path_b,
                              const char *output_path, float alpha) {
    quiltra_image a = {path_a, NULL, 0, 0, 0, 0}, b = {path_b, NULL, 0, 0, 0, 0};
    quiltra_output out = {output_path, 0, NULL, 0, 0, 0};
    return blend_images(&a, &b, output_path ? &out : NULL, alpha, NULL);
}

QUILTRA_API int quiltra_concat(const char *const *images, int count,
                               const char *output_path, int direction) {
    input_list list = {NULL, images};
    quiltra_output out = {output_path, 0, NULL, 0, 0, 0};
    return concat_images(images ? &list : NULL, count, output_path ? &out : NULL, direction, NULL);
}

QUILTRA_API int quiltra_grid(const char *const *images, int count,
                             const char *output_path, int columns, int cell_size) {
    input_list list = {NULL, images};
    quiltra_output out = {output_path, 0, NULL, 0, 0, 0};
    return grid_images(images ? &list : NULL, count, output_path ? &out : NULL, columns, cell_size,
                       NULL);
}

// The _ex forms.

QUILTRA_API int quiltra_overlay_ex(const quiltra_image *base, const quiltra_image *top,
                                   quiltra_output *out, int x, int y, float opacity,
                                   const quiltra_options *options) {
    return overlay_images(base, top, out, x, y, opacity, options);
}

QUILTRA_API int quiltra_blend_ex(const quiltra_image *a, const quiltra_image *b,
                                 quiltra_output *out, float alpha,
                                 const quiltra_options *options) {
    return blend_images(a, b, out, alpha, options);
}

QUILTRA_API int quiltra_concat_ex(const quiltra_image *images, int count, quiltra_output *out,
                                  int direction, const quiltra_options *options) {
    input_list list = {images, NULL};
    return concat_images(images ? &list : NULL, count, out, direction, options);
}

QUILTRA_API int quiltra_grid_ex(const quiltra_image *images, int count, quiltra_output *out,
                                int columns, int cell_size, const quiltra_options *options) {
    input_list list = {images, NULL};
    return grid_images(images ? &list : NULL, count, out, columns, cell_size, options);
}

QUILTRA_API int quiltra_probe(const quiltra_image *image, int *width, int *height, int *format) {
    if (!image || !has_source(image)) return set_err(QUILTRA_E_ARGUMENT, "probe: NULL image"), 0;
    int w = 0, h = 0, f = 0;
    if (!probe_input(image, &w, &h, &f)) return 0;
    if (width) *width = w;
    if (height) *height = h;
    if (format) *format = f;
    clear_err();
    return 1;
}

QUILTRA_API void quiltra_free(void *data) { free(data); }

}  // extern "C"
