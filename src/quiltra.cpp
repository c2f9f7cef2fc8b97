// The operations and the exported calls: overlay, blend, concat, grid and
// resize in their plain and _ex forms, composite, crop, probe and free.
// Each checks its arguments, loads its inputs and finishes through the call
// machinery, and builds its canvas with the kernels. Calls the call
// machinery, the captions (text and fonts), the options, the geometry, the
// kernels and blend modes, the loader (probe), the call's threads, the
// recycle bin and the error text.

#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "blend_modes.h"
#include "call.h"
#include "captions.h"
#include "error.h"
#include "geometry.h"
#include "internal.h"
#include "kernels.h"
#include "load.h"
#include "options.h"
#include "pool.h"
#include "quiltra.h"
#include "recycle.h"
#include "write.h"

// ---------------------------------------------------------------------------
// The operations on records.

// One layer of overlay or composite, loaded, with where it lands.
struct layer_job {
    rgba_image image;
    layer_box box;
    double opacity;
    int mode;
};

// The canvas of overlay and composite: the base at the top-left of a
// canvas of width x height (the base itself when that is its size: the
// call owns the decoded base, so compositing into it spares a fresh buffer,
// its page faults and a copy of every pixel), then each layer drawn in
// order by its mode, freed once drawn. Takes the base's and the layers'
// pixels either way; NULL when the canvas cannot be had.
static unsigned char *draw_layers(rgba_image *base, layer_job *layers, int count, int width, int height,
                                  const call_options *c) {
    unsigned char *canvas = NULL;
    if (width == base->width && height == base->height) {
        canvas = base->pixels, base->pixels = NULL;
    } else {
        canvas = alloc_background(width, height, c->background);
        if (canvas) place_rows(canvas, width, base->pixels, base->width, base->height, 0, 0);
        free(base->pixels), base->pixels = NULL;
    }
    overlay_weights *over = (overlay_weights *)malloc(sizeof *over);
    blend_mode_weights *blend = (blend_mode_weights *)malloc(sizeof *blend);
    for (int i = 0; i < count; i++) {
        layer_job *l = &layers[i];
        if (canvas && over && blend && l->image.width > 0 && l->image.height > 0) {
            if (l->mode == QUILTRA_BLEND_OVER) overlay_weights_init(over, l->opacity);
            else blend_mode_weights_init(blend, l->mode, l->opacity);
            layer_draw d = {l->image.pixels, l->image.width, l->image.height, l->box.left, l->box.top,
                            l->box.tile, l->box.area_width, l->box.area_height, l->mode, over, blend};
            draw_layer(canvas, width, height, &d, c);
        }
        free(l->image.pixels), l->image.pixels = NULL;
    }
    if (!over || !blend) free(canvas), canvas = NULL;
    free(over), free(blend);
    return canvas;
}

static int overlay_images(const quiltra_image *base_in, const quiltra_image *top_in,
                          quiltra_output *out, int x, int y, float opacity,
                          const quiltra_options *options) {
    reset_output(out);
    if (!base_in || !top_in || !out || !has_source(base_in) || !has_source(top_in))
        return set_err(QUILTRA_E_ARGUMENT, "overlay: NULL input/output"), 0;
    call_options c;
    if (!read_options("overlay", QUILTRA_OP_OVERLAY, options, out, &c)) return 0;

    int format = 0;
    loaded_image pair[2];
    c.total = 2;
    if (!load_pair("overlay", &c, base_in, top_in, pair, &format)) return 0;
    // The base speaks for the output; a top in another colour space comes
    // into the base's.
    output_meta meta;
    if (!settle_inputs("overlay", &c, pair, 2, 0, 0, &meta))
        return release_loaded(&pair[0]), release_loaded(&pair[1]), 0;
    rgba_image base = pair[0].image;
    // A file named without a format of its own takes the top's format, as
    // it always has; a memory output takes the photo's, so a JPEG upload
    // stamped with a PNG logo comes back a JPEG.
    if (!out->path && pair[0].format) format = pair[0].format;

    // The top's top-left against the anchored edge of the base, x and y
    // measured inward from it; the canvas grows to hold it unless clipped
    // or tiled (layers_canvas, the composite's rule for one layer). Sides
    // are formed in 64 bits: an offset that pushes the overlay's far edge
    // past the int range cannot be held by any canvas.
    layer_job top = {pair[1].image, {pair[1].image.width, pair[1].image.height, x, y, c.anchor, c.tile, 0, 0, 0, 0},
                     clamp_weight(opacity), c.blend_mode};
    int64_t cw = 0, ch = 0;
    layers_canvas(base.width, base.height, &top.box, 1, c.clip, &cw, &ch);
    if (!check_canvas("overlay", out, &c, cw, ch, format))
        return free(base.pixels), free(top.image.pixels), release_output_meta(&meta), 0;
    unsigned char *canvas = cw <= INT_MAX && ch <= INT_MAX ? draw_layers(&base, &top, 1, (int)cw, (int)ch, &c) : NULL;
    free(base.pixels), free(top.image.pixels);
    if (!canvas) return release_output_meta(&meta), set_err(QUILTRA_E_MEMORY, "overlay: out of memory"), 0;
    return finish("overlay", out, &c, (int)cw, (int)ch, canvas, format, &meta);
}

// Inputs held in a list as they are handed over (composite, concat): the
// first one placed speaks for the output, and each other is brought into
// its colour space at once, so that no input but that one holds its
// blocks for long.
struct settled_list {
    loaded_image *list;
    output_meta meta;
    int have_chosen;
    int is_sheet;  // concat: shown as laid out, so Orientation becomes 1
};

static int keep_settled(input_run *run, int index, loaded_image *image) {
    settled_list *s = (settled_list *)run->state;
    if (image->image.pixels && !settle_cell(run->op, run->c, image, &s->meta, &s->have_chosen, s->is_sheet))
        return release_loaded(image), 0;
    s->list[index] = *image;
    return 1;
}

// The layer record at index i of the caller's array, whose records are all
// stride bytes long.
static const quiltra_layer *layer_at(const quiltra_layer *layers, size_t stride, int i) {
    return (const quiltra_layer *)((const char *)layers + stride * (size_t)i);
}

static int composite_images(const quiltra_image *base_in, const quiltra_layer *layers, int count,
                            quiltra_output *out, const quiltra_options *options) {
    reset_output(out);
    if (!base_in || !out || !has_source(base_in))
        return set_err(QUILTRA_E_ARGUMENT, "composite: NULL input/output"), 0;
    if (count < 0) return set_err(QUILTRA_E_ARGUMENT, "composite: count must be >= 0"), 0;
    if (count > 0 && !layers) return set_err(QUILTRA_E_ARGUMENT, "composite: NULL layers"), 0;
    // The first record's size is the stride of the array: a caller built
    // against an older header passes shorter records, whose missing fields
    // read as 0. Every field up to tile is there from the first version.
    size_t stride = count > 0 ? layers[0].size : 0, least = offsetof(quiltra_layer, tile) + sizeof(int);
    if (count > 0 && stride < least)
        return set_err(QUILTRA_E_ARGUMENT, "composite: layers[0].size must be at least %zu", least), 0;
    for (int i = 0; i < count; i++) {
        const quiltra_layer *l = layer_at(layers, stride, i);
        if (l->size != stride)
            return set_err(QUILTRA_E_ARGUMENT, "composite: layers[%d].size is %zu, not that of layers[0] (%zu)", i,
                           l->size, stride),
                   0;
        if (!has_source(&l->image)) return set_err(QUILTRA_E_ARGUMENT, "composite: layers[%d] is NULL", i), 0;
        if (l->anchor < 0 || l->anchor > 9)
            return set_err(QUILTRA_E_ARGUMENT, "composite: layers[%d].anchor must be 0..9", i), 0;
        if (l->mode < 0 || l->mode >= BLEND_MODE_COUNT)
            return set_err(QUILTRA_E_ARGUMENT, "composite: layers[%d].mode must be 0..%d", i, BLEND_MODE_COUNT - 1), 0;
    }
    call_options c;
    if (!read_options("composite", QUILTRA_OP_COMPOSITE, options, out, &c)) return 0;

    // The base and the layers are one list of inputs, decoded ahead in
    // order as concat's are; all are held until the last is in.
    quiltra_image *inputs = (quiltra_image *)malloc(((size_t)count + 1) * sizeof *inputs);
    loaded_image *list = (loaded_image *)calloc((size_t)count + 1, sizeof *list);
    layer_job *jobs = (layer_job *)calloc((size_t)count + 1, sizeof *jobs);
    if (!inputs || !list || !jobs) {
        free(inputs), free(list), free(jobs);
        return set_err(QUILTRA_E_MEMORY, "composite: out of memory"), 0;
    }
    inputs[0] = *base_in;
    for (int i = 0; i < count; i++) inputs[i + 1] = layer_at(layers, stride, i)->image;
    input_list images = {inputs, NULL};
    // The base speaks for the output; the layers come into its colour
    // space as they are handed over (auto decided first, from every
    // input's profile).
    settled_list settled = {list, output_meta{}, 0, 0};
    if (!decide_colour("composite", &c, &images, count + 1)) return free(inputs), free(list), free(jobs), 0;
    input_run run = {};
    run.op = "composite", run.c = &c, run.images = &images, run.place = keep_settled, run.state = &settled;
    c.total = count + 1;
    int ok = load_inputs(&run, count + 1);
    free(inputs);
    output_meta &meta = settled.meta;
    if (!ok) return free_loaded(list, count + 1), free(jobs), release_output_meta(&meta), 0;

    rgba_image base = list[0].image;
    for (int i = 0; i < count; i++) {
        const quiltra_layer *l = layer_at(layers, stride, i);
        rgba_image im = list[i + 1].image;
        jobs[i] = layer_job{im, {im.width, im.height, l->x, l->y, l->anchor, l->tile != 0, 0, 0, 0, 0},
                            clamp_weight(l->opacity), l->mode};
    }
    // As overlay's: a file takes the last layer's format, a memory output
    // the base's first.
    int format = !out->path && list[0].format ? list[0].format : run.format;
    free(list);
    // Each layer is placed against the canvas as it stands before it.
    int64_t width = 0, height = 0;
    unsigned char *canvas = NULL;
    int refused = 0;
    layer_box *boxes = (layer_box *)malloc(((size_t)count + 1) * sizeof *boxes);
    if (boxes) {
        for (int i = 0; i < count; i++) boxes[i] = jobs[i].box;
        layers_canvas(base.width, base.height, boxes, count, c.clip, &width, &height);
        for (int i = 0; i < count; i++) jobs[i].box = boxes[i];
        refused = !check_canvas("composite", out, &c, width, height, format);
        if (!refused && width <= INT_MAX && height <= INT_MAX)
            canvas = draw_layers(&base, jobs, count, (int)width, (int)height, &c);
        free(boxes);
    }
    free(base.pixels);
    for (int i = 0; i < count; i++) free(jobs[i].image.pixels);
    free(jobs);
    if (refused) return release_output_meta(&meta), 0;
    if (!canvas) return release_output_meta(&meta), set_err(QUILTRA_E_MEMORY, "composite: out of memory"), 0;
    return finish("composite", out, &c, (int)width, (int)height, canvas, format, &meta);
}

// The blend in row bands: each canvas row depends only on the same row of
// the two images (and the background row).
struct blend_work {
    unsigned char *canvas;
    int width;
    const rgba_image *a, *b;
    const unsigned char *back;
    const blend_weights *weights;
};

static void blend_band(void *ctx, int row0, int row1) {
    const blend_work *w = (const blend_work *)ctx;
    const rgba_image &a = *w->a, &b = *w->b;
    const unsigned char *back = w->back;
    const blend_weights *weights = w->weights;
    size_t full = (size_t)w->width * 4;
    for (int y = row0; y < row1; y++) {
        const unsigned char *ra = y < a.height ? a.pixels + pixel_offset(0, y, a.width) : NULL;
        const unsigned char *rb = y < b.height ? b.pixels + pixel_offset(0, y, b.width) : NULL;
        size_t na = ra ? (size_t)a.width * 4 : 0, nb = rb ? (size_t)b.width * 4 : 0;
        size_t both = na < nb ? na : nb, one = na > nb ? na : nb;
        unsigned char *d = w->canvas + pixel_offset(0, y, w->width);
        if (!back) {
            blend_span(d, ra, rb, both, weights);
            if (na > both) blend_span(d + both, ra + both, NULL, na - both, weights);
            if (nb > both) blend_span(d + both, NULL, rb + both, nb - both, weights);
            continue;
        }
        if (both) blend_span(d, ra, rb, both, weights);
        if (na > both) blend_span(d + both, ra + both, back + both, na - both, weights);
        if (nb > both) blend_span(d + both, back + both, rb + both, nb - both, weights);
        if (full > one) blend_span(d + one, back + one, back + one, full - one, weights);
    }
}

static int blend_images(const quiltra_image *a_in, const quiltra_image *b_in, quiltra_output *out,
                        float alpha, const quiltra_options *options) {
    reset_output(out);
    if (!a_in || !b_in || !out || !has_source(a_in) || !has_source(b_in))
        return set_err(QUILTRA_E_ARGUMENT, "blend: NULL input/output"), 0;
    call_options c;
    if (!read_options("blend", QUILTRA_OP_BLEND, options, out, &c)) return 0;
    double wb = clamp_weight(alpha);
    double wa = 1.0 - wb;

    int format = 0;
    loaded_image pair[2];
    c.total = 2;
    if (!load_pair("blend", &c, a_in, b_in, pair, &format)) return 0;
    // a speaks for the output; b in another colour space comes into a's.
    output_meta meta;
    if (!settle_inputs("blend", &c, pair, 2, 0, 0, &meta))
        return release_loaded(&pair[0]), release_loaded(&pair[1]), 0;
    rgba_image a = pair[0].image, b = pair[1].image;

    int width = a.width > b.width ? a.width : b.width;
    int height = a.height > b.height ? a.height : b.height;
    // An image of the canvas's size is the canvas: each output byte depends
    // only on the two input bytes at its own position, which are read
    // before it is written, so mixing into that image's pixels in place
    // gives the same bytes without a fresh buffer. An empty result still
    // goes to alloc_canvas, which refuses it.
    if (width >= 1 && height >= 1 && !check_canvas("blend", out, &c, width, height, format))
        return free(a.pixels), free(b.pixels), release_output_meta(&meta), 0;
    unsigned char *canvas = NULL;
    if (width >= 1 && height >= 1) {
        if (a.width == width && a.height == height) canvas = a.pixels;
        else if (b.width == width && b.height == height) canvas = b.pixels;
    }
    if (!canvas) {
        canvas = alloc_canvas(width, height);
        if (!canvas) {
            free(a.pixels), free(b.pixels), release_output_meta(&meta);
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
            free(a.pixels), free(b.pixels), release_output_meta(&meta);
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
    blend_work w = {canvas, width, &a, &b, back, &weights};
    run_bands(band_threads(c.threads, (int64_t)width * height), height, blend_band, &w);
    if (canvas != a.pixels) free(a.pixels);
    if (canvas != b.pixels) free(b.pixels);
    free(back);

    return finish("blend", out, &c, width, height, canvas, format, &meta);
}

// The path of input i of a list, NULL for one in memory.
static const char *input_path(const input_list *images, int i) {
    return images->images ? images->images[i].path : images->paths[i];
}

static int concat_images(const input_list *images, int count, quiltra_output *out, int direction,
                         const quiltra_options *options) {
    reset_output(out);
    if (!images || !out) return set_err(QUILTRA_E_ARGUMENT, "concat: NULL images/output"), 0;
    if (count < 1) return set_err(QUILTRA_E_ARGUMENT, "concat: count must be >= 1"), 0;
    if (direction != 0 && direction != 1)
        return set_err(QUILTRA_E_ARGUMENT, "concat: direction must be 0 (horizontal) or 1 (vertical)"), 0;
    call_options c;
    if (!read_options("concat", QUILTRA_OP_CONCAT, options, out, &c)) return 0;
    // The inputs are settled as they come: whether auto converts to sRGB
    // is decided first, from every input's profile.
    if (!decide_colour("concat", &c, images, count)) return 0;
    // Captions: the font before any input is read; a band of one line
    // under each image.
    font_face font = {};
    int band = 0;
    if (wants_captions(&c)) {
        if (!open_call_font("concat", &c, &font)) return 0;
        band = caption_band(&font, &c);
    }

    // Every image is held until the last one is in: the canvas's sides
    // depend on all of them. A skipped input keeps pixels NULL: it takes
    // no space.
    loaded_image *list = (loaded_image *)calloc((size_t)count, sizeof *list);
    if (!list) return close_call_font(&font), set_err(QUILTRA_E_MEMORY, "concat: out of memory"), 0;
    settled_list settled = {list, output_meta{}, 0, 1};
    output_meta &meta = settled.meta;
    input_run run = {};
    run.op = "concat", run.c = &c, run.images = images, run.place = keep_settled, run.state = &settled;
    c.total = count;
    if (!load_inputs(&run, count))
        return close_call_font(&font), free_loaded(list, count), release_output_meta(&meta), 0;
    int format = run.format, placed = count - run.skipped;
    // Every input skipped: the call fails with the last one's failure.
    if (!placed)
        return close_call_font(&font), free_loaded(list, count), release_output_meta(&meta),
               restore_err(&run.last_skip), 0;

    // The sides are summed in 64 bits so that an overflow is seen rather
    // than wrapped into a canvas smaller than its images: at most 2^31
    // images of 2^31 pixels, plus as many gaps, plus the margins.
    int64_t joined = 0, cross = 0;
    for (int i = 0; i < count; i++) {
        const rgba_image &im = list[i].image;
        if (!im.pixels) continue;
        int64_t along = direction == 0 ? im.width : im.height;
        int64_t across = direction == 0 ? im.height : im.width;
        joined += along;
        if (across > cross) cross = across;
    }
    if (joined < 1 || cross < 1)
        return close_call_font(&font), free_loaded(list, count), release_output_meta(&meta),
               set_err(QUILTRA_E_DECODE, "concat: empty result"), 0;
    // Side by side the bands make one row under the strip; stacked, each
    // image is followed by its own.
    int64_t joined_side = 2 * (int64_t)c.margin + joined + (int64_t)c.gap * (placed - 1) +
                          (direction == 1 ? (int64_t)band * placed : 0);
    int64_t cross_side = 2 * (int64_t)c.margin + cross + (direction == 0 ? band : 0);
    int64_t width = direction == 0 ? joined_side : cross_side;
    int64_t height = direction == 0 ? cross_side : joined_side;
    if (!check_canvas("concat", out, &c, width, height, format))
        return close_call_font(&font), free_loaded(list, count), release_output_meta(&meta), 0;
    unsigned char *canvas = alloc_background(width, height, c.background);
    char *caption = band ? (char *)malloc(TEXT_MAX_BYTES + 1) : NULL;
    if (!canvas || (band && !caption))
        return free(canvas), free(caption), close_call_font(&font), free_loaded(list, count),
               release_output_meta(&meta), set_err(QUILTRA_E_MEMORY, "concat: out of memory"), 0;
    if (c.caption_layout) memset(c.caption_layout, 0, (size_t)count * sizeof *c.caption_layout);

    // Each image is freed once placed, so the call's peak falls as the
    // canvas fills.
    int64_t offset = c.margin;
    for (int i = 0; i < count; i++) {
        rgba_image *im = &list[i].image;
        if (!im->pixels) continue;
        int64_t along = direction == 0 ? im->width : im->height;
        int64_t shift = c.margin + place_part(c.align, cross, direction == 0 ? im->height : im->width);
        int64_t x = direction == 0 ? offset : shift, y = direction == 0 ? shift : offset;
        place_rows(canvas, (int)width, im->pixels, im->width, im->height, (int)x, (int)y);
        note_placed(&c, i, x, y, im->width, im->height);
        if (band && caption_text(&c, i, input_path(images, i), im->width, im->height, caption)) {
            int64_t by = direction == 0 ? c.margin + cross : y + im->height;
            quiltra_rect at;
            if (!draw_caption("concat", &c, &font, caption, canvas, (int)width, (int)height, x, by, im->width,
                              band, &at))
                return free(canvas), free(caption), close_call_font(&font), free_loaded(list, count),
                       release_output_meta(&meta), 0;
            if (c.caption_layout) c.caption_layout[i] = at;
        }
        offset += along + c.gap + (direction == 1 ? band : 0);
        free(im->pixels), im->pixels = NULL;
    }
    free(caption);
    close_call_font(&font);

    free_loaded(list, count);
    return finish("concat", out, &c, (int)width, (int)height, canvas, format, &meta);
}

// A sheet being filled: each image goes into its cell as soon as it is
// handed over, and is freed at once.
struct grid_state {
    unsigned char *canvas;
    int width, columns, cell_w, cell_h;
    int64_t step_x, step_y;
    int col_part, row_part;
    int out_of_memory;
    plan_cache *cache;
    // Captions: the call's font, the band under each cell (0: none), and
    // the first caption that could not be drawn, reported after loading
    // as the cells' other failures are.
    const font_face *font;
    int band, height;
    int caption_failed;
    err_record caption_error;
    char *caption;  // TEXT_MAX_BYTES + 1 bytes
    output_meta meta;  // of the first image placed, which speaks for the sheet
    int have_chosen;
};


static int place_cell(input_run *run, int i, loaded_image *loaded) {
    rgba_image *im = &loaded->image;
    grid_state *g = (grid_state *)run->state;
    const call_options &c = *run->c;
    if (!im->pixels) return 1;  // skipped: the cell stays empty
    if (!settle_cell(run->op, &c, loaded, &g->meta, &g->have_chosen, 1)) g->out_of_memory = 1;
    // Fitted by the sides before any shrink on load, so that shrinking
    // never moves an image.
    int fw = 0, fh = 0;
    if (c.fit != QUILTRA_FIT_CONTAIN) {
        // Cover and fill: the part of the scaled image that lies in the
        // cell, drawn there and recorded as drawn.
        fit_view v;
        if (im->width < 1 || im->height < 1 ||
            !fit_place(c.fit, loaded->full_width, loaded->full_height, g->cell_w, g->cell_h, c.enlarge, g->col_part, g->row_part, &v))
            g->out_of_memory = 1;
        if (!g->out_of_memory) {
            int64_t x0 = c.margin + i % g->columns * g->step_x + v.left;
            int64_t y0 = c.margin + i / g->columns * g->step_y + v.top;
            if (draw_scaled_view(g->canvas, g->width, im, &v, (int)x0, (int)y0, &c, g->cache))
                note_placed(&c, i, x0, y0, v.width, v.height);
            else
                g->out_of_memory = 1;
        }
    } else if (im->width < 1 || im->height < 1 ||
               !fit_box(loaded->full_width, loaded->full_height, g->cell_w, g->cell_h, c.enlarge, &fw, &fh)) {
        g->out_of_memory = 1;
    }
    if (!g->out_of_memory && c.fit == QUILTRA_FIT_CONTAIN) {
        int64_t x0 = c.margin + i % g->columns * g->step_x + place_part(g->col_part, g->cell_w, fw);
        int64_t y0 = c.margin + i / g->columns * g->step_y + place_part(g->row_part, g->cell_h, fh);
        if (draw_scaled(g->canvas, g->width, im, fw, fh, (int)x0, (int)y0, &c, g->cache))
            note_placed(&c, i, x0, y0, fw, fh);
        else
            g->out_of_memory = 1;
    }
    if (g->band && g->canvas && !g->caption_failed &&
        caption_text(&c, i, input_path(run->images, i), loaded->full_width, loaded->full_height, g->caption)) {
        int64_t x = c.margin + i % g->columns * g->step_x;
        int64_t y = c.margin + i / g->columns * g->step_y + g->cell_h;
        quiltra_rect placed;
        if (draw_caption("grid", &c, g->font, g->caption, g->canvas, g->width, g->height, x, y, g->cell_w,
                         g->band, &placed)) {
            if (c.caption_layout) c.caption_layout[i] = placed;
        } else {
            g->caption_failed = 1, save_err(&g->caption_error);
        }
    }
    recycle_free(run->bin, im->pixels), im->pixels = NULL;
    return 1;
}

static int grid_images(const input_list *images, int count, quiltra_output *out, int columns,
                       int cell_size, const quiltra_options *options) {
    reset_output(out);
    if (!images || !out) return set_err(QUILTRA_E_ARGUMENT, "grid: NULL images/output"), 0;
    if (count < 1) return set_err(QUILTRA_E_ARGUMENT, "grid: count must be >= 1"), 0;
    if (columns < 1) return set_err(QUILTRA_E_ARGUMENT, "grid: columns must be >= 1"), 0;
    // Either side of the cell may come from the options; cell_size stands
    // in for a side they leave 0 (a negative one is refused below).
    int cell_w = OPTION(options, cell_width) > 0 ? OPTION(options, cell_width) : cell_size;
    int cell_h = OPTION(options, cell_height) > 0 ? OPTION(options, cell_height) : cell_size;
    if (cell_w < 1 || cell_h < 1) return set_err(QUILTRA_E_ARGUMENT, "grid: cell_size must be > 0"), 0;
    call_options c;
    if (!read_options("grid", QUILTRA_OP_GRID, options, out, &c)) return 0;
    c.load.box_width = cell_w, c.load.box_height = cell_h, c.load.enlarge = c.enlarge;
    c.load.fit = c.fit;
    // Each image is placed as it comes: whether auto converts to sRGB is
    // settled first, from every input's profile.
    if (!decide_colour("grid", &c, images, count)) return 0;
    // Captions: the font first (its failure is the call's before any
    // input is read), then each cell grows by a band of one line.
    font_face font = {};
    int band = 0;
    if (wants_captions(&c)) {
        if (!open_call_font("grid", &c, &font)) return 0;
        band = caption_band(&font, &c);
        if (c.caption_layout) memset(c.caption_layout, 0, (size_t)count * sizeof *c.caption_layout);
    }
    char *caption = band ? (char *)malloc(TEXT_MAX_BYTES + 1) : NULL;
    if (band && !caption) return close_call_font(&font), set_err(QUILTRA_E_MEMORY, "grid: out of memory"), 0;

    // A contact sheet often covers hundreds of photos, so each image is
    // placed into its cell as soon as it is decoded and freed at once. The
    // canvas depends only on the arguments and is made before loading; any
    // failure that the cells would report ("grid: out of memory": canvas
    // too large or not allocated, an image with a side of 0, no memory to
    // scale) is only noted and reported once every input has loaded, so a
    // load failure still wins exactly as if all images were held until the
    // end. A skipped input leaves its cell empty: the others keep theirs.
    // Sides in 64 bits: at most 2^31 cells and gaps of 2^31, plus margins.
    int64_t rows = ((int64_t)count - 1) / columns + 1;
    int64_t step_x = (int64_t)cell_w + c.gap, step_y = (int64_t)cell_h + band + c.gap;
    int64_t width = 2 * (int64_t)c.margin + (int64_t)columns * cell_w + (int64_t)(columns - 1) * c.gap;
    int64_t height = 2 * (int64_t)c.margin + rows * (cell_h + band) + (rows - 1) * c.gap;
    // A canvas its format cannot hold is never made; when the output's
    // format is known before loading (given, or the path's), that is seen
    // now and reported after loading, as the canvas's other failures are.
    // A canvas beyond the call's own limit is refused before any input is
    // read: the limit is there to spare the work.
    if (c.max_canvas_pixels && width >= 1 && height >= 1 && width <= INT_MAX && height <= INT_MAX &&
        (uint64_t)width * (uint64_t)height > c.max_canvas_pixels)
        return free(caption), close_call_font(&font), check_canvas("grid", out, &c, width, height, 0);
    err_record refused;
    int known = out->format || (out->path && format_from_path(out->path, 0));
    int fits = !known || check_canvas("grid", out, &c, width, height, 0);
    if (!fits) save_err(&refused), fits = refused.code == QUILTRA_E_MEMORY;
    unsigned char *canvas = fits ? alloc_background(width, height, c.background) : NULL;
    int out_of_memory = canvas == NULL;
    int col_part = anchor_column(c.anchor, QUILTRA_CENTRE), row_part = anchor_row(c.anchor, QUILTRA_CENTRE);
    plan_cache cache = {{NULL}, 0};

    grid_state g = {canvas, (int)width, columns, cell_w, cell_h, step_x, step_y,
                    col_part, row_part, out_of_memory, &cache,
                    &font, band, (int)height, 0, {}, caption, output_meta{}, 0};
    input_run run = {};
    run.op = "grid", run.c = &c, run.images = images, run.place = place_cell, run.state = &g;
    c.total = count;
    int ok = load_inputs(&run, count);
    free_plans(&cache);
    free(caption);
    close_call_font(&font);
    if (!ok) return free(canvas), release_output_meta(&g.meta), 0;
    int format = run.format;
    // Every input skipped: the call fails with the last one's failure.
    if (run.skipped == count) return free(canvas), release_output_meta(&g.meta), restore_err(&run.last_skip), 0;
    if (!fits) return release_output_meta(&g.meta), restore_err(&refused), 0;
    if (g.out_of_memory)
        return free(canvas), release_output_meta(&g.meta), set_err(QUILTRA_E_MEMORY, "grid: out of memory"), 0;
    if (g.caption_failed) return free(canvas), release_output_meta(&g.meta), restore_err(&g.caption_error), 0;

    return finish("grid", out, &c, (int)width, (int)height, canvas, format, &g.meta);
}

// The canvas of a result of width x height with the extension added at
// each edge, filled with the background, once the writer's limits allow
// it (its sides formed in 64 bits); *ew and *eh its sides. NULL with the
// call's message set when it is refused or cannot be had.
static unsigned char *extended_canvas(const char *op, const quiltra_output *out, int format, int width, int height,
                                      const call_options *c, int *ew, int *eh) {
    const int *e = c->extend;
    int64_t w = (int64_t)width + e[1] + e[3], h = (int64_t)height + e[0] + e[2];
    if (!check_canvas(op, out, c, w, h, format)) return NULL;
    unsigned char *canvas = w <= INT_MAX && h <= INT_MAX ? alloc_background(w, h, c->background) : NULL;
    if (!canvas) return set_err(QUILTRA_E_MEMORY, "%s: out of memory", op), (unsigned char *)NULL;
    *ew = (int)w, *eh = (int)h;
    return canvas;
}

static int has_extend(const call_options *c) { return c->extend[0] || c->extend[1] || c->extend[2] || c->extend[3]; }

static int resize_images(const quiltra_image *in, quiltra_output *out, int box_w, int box_h,
                         const quiltra_options *options) {
    reset_output(out);
    if (!in || !out || !has_source(in)) return set_err(QUILTRA_E_ARGUMENT, "resize: NULL input/output"), 0;
    if (box_w < 0 || box_h < 0) return set_err(QUILTRA_E_ARGUMENT, "resize: width and height must be >= 0"), 0;
    if (!box_w && !box_h) return set_err(QUILTRA_E_ARGUMENT, "resize: width or height must be > 0"), 0;
    call_options c;
    if (!read_options("resize", QUILTRA_OP_RESIZE, options, out, &c)) return 0;
    if (c.fit != QUILTRA_FIT_CONTAIN && (!box_w || !box_h))
        return set_err(QUILTRA_E_ARGUMENT, "resize: fit cover and fill need width and height > 0"), 0;
    c.load.box_width = box_w, c.load.box_height = box_h, c.load.enlarge = c.enlarge;
    c.load.fit = c.fit;

    loaded_image loaded;
    c.total = 1;
    c.load.threads = c.threads;  // one image: its conversion may take the call's threads
    if (cancelled_at("resize", &c, 0)) return 0;
    if (!load_image("resize", &c.load, in, 0, &loaded)) return 0;
    output_meta meta;
    if (!settle_inputs("resize", &c, &loaded, 1, 0, 0, &meta)) return release_loaded(&loaded), 0;
    rgba_image im = loaded.image;
    int format = loaded.format;
    // The part of the scaled image that is drawn and where it lands: for
    // contain the whole fitted image, on a canvas of its size or, padded,
    // the box's (a free side: the fitted one), at the anchor; for cover and
    // fill the part that lies in the box, which is the canvas.
    fit_view v;
    int width = 0, height = 0;
    int col = anchor_column(c.anchor, QUILTRA_CENTRE), row = anchor_row(c.anchor, QUILTRA_CENTRE);
    if (im.width < 1 || im.height < 1)
        return free(im.pixels), release_output_meta(&meta), set_err(QUILTRA_E_MEMORY, "resize: out of memory"), 0;
    if (c.fit == QUILTRA_FIT_CONTAIN) {
        int fw = 0, fh = 0;
        if (!fit_box(loaded.full_width, loaded.full_height, box_w, box_h, c.enlarge, &fw, &fh))
            return free(im.pixels), release_output_meta(&meta), set_err(QUILTRA_E_MEMORY, "resize: out of memory"), 0;
        int padded = c.pad;
        width = padded && box_w ? box_w : fw, height = padded && box_h ? box_h : fh;
        v = fit_view{fw, fh, 0, 0, (int)place_part(col, width, fw), (int)place_part(row, height, fh), fw, fh};
    } else {
        if (!fit_place(c.fit, loaded.full_width, loaded.full_height, box_w, box_h, c.enlarge, col, row, &v))
            return free(im.pixels), release_output_meta(&meta), set_err(QUILTRA_E_MEMORY, "resize: out of memory"), 0;
        width = box_w, height = box_h;
    }
    // The decoded image itself when it is the result as it stands.
    if (width == im.width && height == im.height && v.scaled_width == im.width && v.scaled_height == im.height &&
        !has_extend(&c))
        return finish("resize", out, &c, width, height, im.pixels, format, &meta);
    int ew = 0, eh = 0;
    unsigned char *canvas = extended_canvas("resize", out, format, width, height, &c, &ew, &eh);
    if (!canvas) return free(im.pixels), release_output_meta(&meta), 0;
    plan_cache cache = {{NULL}, 0};
    int x0 = v.left + c.extend[3], y0 = v.top + c.extend[0];
    int ok = (c.fit == QUILTRA_FIT_CONTAIN
                            ? draw_scaled(canvas, ew, &im, v.scaled_width, v.scaled_height, x0, y0, &c, &cache)
                            : draw_scaled_view(canvas, ew, &im, &v, x0, y0, &c, &cache));
    free_plans(&cache);
    free(im.pixels);
    if (!ok) return free(canvas), release_output_meta(&meta), set_err(QUILTRA_E_MEMORY, "resize: out of memory"), 0;
    return finish("resize", out, &c, ew, eh, canvas, format, &meta);
}

static int crop_images(const quiltra_image *in, quiltra_output *out, int x, int y, int w, int h,
                       const quiltra_options *options) {
    reset_output(out);
    if (!in || !out || !has_source(in)) return set_err(QUILTRA_E_ARGUMENT, "crop: NULL input/output"), 0;
    if (x < 0 || y < 0 || w < 0 || h < 0)
        return set_err(QUILTRA_E_ARGUMENT, "crop: x, y, width and height must be >= 0"), 0;
    call_options c;
    if (!read_options("crop", QUILTRA_OP_CROP, options, out, &c)) return 0;

    loaded_image loaded;
    c.total = 1;
    c.load.threads = c.threads;  // one image: its conversion may take the call's threads
    if (cancelled_at("crop", &c, 0)) return 0;
    if (!load_image("crop", &c.load, in, 0, &loaded)) return 0;
    output_meta meta;
    if (!settle_inputs("crop", &c, &loaded, 1, 0, 0, &meta)) return release_loaded(&loaded), 0;
    rgba_image im = loaded.image;
    // A side of 0 reaches the image's edge; the rectangle is then checked
    // against the decoded (and turned) image, an argument of the call.
    int cw = w ? w : im.width - (x < im.width ? x : im.width), ch = h ? h : im.height - (y < im.height ? y : im.height);
    if (!crop_inside(im.width, im.height, x, y, cw, ch)) {
        free(im.pixels), release_output_meta(&meta);
        return set_err(QUILTRA_E_ARGUMENT, "crop: %dx%d at %d,%d is outside the %dx%d image", cw, ch, x, y, im.width,
                       im.height),
               0;
    }
    if (cw == im.width && ch == im.height && !has_extend(&c))
        return finish("crop", out, &c, cw, ch, im.pixels, loaded.format, &meta);
    int ew = 0, eh = 0;
    unsigned char *canvas = extended_canvas("crop", out, loaded.format, cw, ch, &c, &ew, &eh);
    if (!canvas) return free(im.pixels), release_output_meta(&meta), 0;
    fit_view v = {im.width, im.height, x, y, 0, 0, cw, ch};
    plan_cache cache = {{NULL}, 0};
    draw_scaled_view(canvas, ew, &im, &v, c.extend[3], c.extend[0], &c, &cache);  // a copy: never fails
    free(im.pixels);
    return finish("crop", out, &c, ew, eh, canvas, loaded.format, &meta);
}

// The watermark: text drawn over the base, placed as overlay places its
// top, on a canvas of the base's size.
static int text_image(const quiltra_image *base_in, const char *text, quiltra_output *out, int x, int y,
                      float opacity, const quiltra_options *options) {
    reset_output(out);
    if (!base_in || !text || !out || !has_source(base_in))
        return set_err(QUILTRA_E_ARGUMENT, "text: NULL input/output"), 0;
    call_options c;
    if (!read_options("text", QUILTRA_OP_TEXT, options, out, &c)) return 0;
    size_t len = strnlen(text, TEXT_MAX_BYTES + 1);
    if (len > TEXT_MAX_BYTES) return set_err(QUILTRA_E_ARGUMENT, "text: text longer than 4096 bytes"), 0;
    double op = clamp_weight(opacity);
    font_face font;
    if (!open_call_font("text", &c, &font)) return 0;

    loaded_image loaded;
    c.total = 1;
    c.load.threads = c.threads;  // one image: its conversion may take the call's threads
    if (cancelled_at("text", &c, 0) || !load_image("text", &c.load, base_in, 0, &loaded))
        return close_call_font(&font), 0;
    output_meta meta;
    if (!settle_inputs("text", &c, &loaded, 1, 0, 0, &meta)) return close_call_font(&font), release_loaded(&loaded), 0;
    rgba_image base = loaded.image;
    int drawn = draw_watermark("text", &c, &font, text, len, base.pixels, base.width, base.height, x, y, op);
    close_call_font(&font);
    if (!drawn) return free(base.pixels), release_output_meta(&meta), 0;
    return finish("text", out, &c, base.width, base.height, base.pixels, loaded.format, &meta);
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

QUILTRA_API int quiltra_text_ex(const quiltra_image *base, const char *text, quiltra_output *out, int x,
                                int y, float opacity, const quiltra_options *options) {
    return text_image(base, text, out, x, y, opacity, options);
}

QUILTRA_API int quiltra_resize_ex(const quiltra_image *in, quiltra_output *out, int width,
                                  int height, const quiltra_options *options) {
    return resize_images(in, out, width, height, options);
}

QUILTRA_API int quiltra_composite_ex(const quiltra_image *base, const quiltra_layer *layers, int count,
                                     quiltra_output *out, const quiltra_options *options) {
    return composite_images(base, layers, count, out, options);
}

QUILTRA_API int quiltra_crop_ex(const quiltra_image *in, quiltra_output *out, int x, int y, int width,
                                int height, const quiltra_options *options) {
    return crop_images(in, out, x, y, width, height, options);
}

QUILTRA_API int quiltra_probe(const quiltra_image *image, int *width, int *height, int *format) {
    if (!image || !has_source(image)) return set_err(QUILTRA_E_ARGUMENT, "probe: NULL image"), 0;
    int w = 0, h = 0, f = 0, orientation = 1;
    if (!probe_input(image, &w, &h, &f, &orientation)) return 0;
    if (width) *width = w;
    if (height) *height = h;
    if (format) *format = f;
    clear_err();
    return 1;
}

// A field of the caller's record is written only when its size reaches it.
#define SET_INFO(info, field, value) \
    do { \
        if ((info)->size >= offsetof(quiltra_probe_info, field) + sizeof((info)->field)) \
            (info)->field = (value); \
    } while (0)

QUILTRA_API int quiltra_probe_ex(const quiltra_image *image, quiltra_probe_info *info) {
    if (!image || !has_source(image)) return set_err(QUILTRA_E_ARGUMENT, "probe: NULL image"), 0;
    if (!info) return set_err(QUILTRA_E_ARGUMENT, "probe: NULL info"), 0;
    int w = 0, h = 0, f = 0, orientation = 1;
    if (!probe_input(image, &w, &h, &f, &orientation)) return 0;
    int turned = orientation >= 5;
    SET_INFO(info, width, w);
    SET_INFO(info, height, h);
    SET_INFO(info, format, f);
    SET_INFO(info, orientation, orientation);
    SET_INFO(info, upright_width, turned ? h : w);
    SET_INFO(info, upright_height, turned ? w : h);
    clear_err();
    return 1;
}

QUILTRA_API void quiltra_free(void *data) { free(data); }

}  // extern "C"
