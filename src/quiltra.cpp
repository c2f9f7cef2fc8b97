// The four operations, their _ex forms and probe: each loads its inputs
// (files, encoded bytes or raw pixels), builds the canvas with the kernels
// and writes it to a file or to memory. Calls the loader, the writer, the
// kernels and the error text.

#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quiltra.h"
#include "error.h"
#include "exif.h"
#include "internal.h"
#include "kernels.h"
#include "load.h"
#include "pool.h"
#include "recycle.h"
#include "codec.h"
#include "resample.h"
#include "write.h"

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

// Fitted size of a w x h image (sides >= 1) in a box of bw x bh, a side of
// 0 being free: as it is when it fits and enlarge is 0, else scaled by the
// smaller ratio of the bounded sides, each side rounded, at least 1 and at
// most its bound. For a square box without enlarge this is the grid's
// original rule, by the same double operations. 0 when a side would leave
// the int range.
static int fit_box(int w, int h, int bw, int bh, int enlarge, int *fw, int *fh) {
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

// Where a box of inner pixels sits in one of outer along one axis: part 0
// at the start, 1 centred (rounded down, also when inner > outer), 2 at
// the end.
static int64_t place_part(int part, int64_t outer, int64_t inner) {
    int64_t d = outer - inner;
    if (part == 0) return 0;
    if (part == 2) return d;
    return d >= 0 ? d / 2 : -((1 - d) / 2);
}

// The column part (0 left, 1 centre, 2 right) and row part of an anchor
// 1..9, a 0 standing for fallback.
static int anchor_column(int anchor, int fallback) { return ((anchor ? anchor : fallback) - 1) % 3; }
static int anchor_row(int anchor, int fallback) { return ((anchor ? anchor : fallback) - 1) / 3; }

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
    int anchor, clip, gap, margin, align, cell_width, cell_height;
    int enlarge, filter, orient, pad, skip;
    quiltra_placement *layout;
    int threads;  // the call's threads, caller included: 1 or more
    int (*progress)(void *context, int done, int total);
    void *progress_context;
    int total;  // the inputs the progress hook counts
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

    c->anchor = OPTION(o, anchor), c->align = OPTION(o, align), c->filter = OPTION(o, filter);
    c->gap = OPTION(o, gap), c->margin = OPTION(o, margin);
    c->cell_width = OPTION(o, cell_width), c->cell_height = OPTION(o, cell_height);
    if (c->anchor < 0 || c->anchor > 9) return set_err(QUILTRA_E_ARGUMENT, "%s: anchor must be 0..9", op), 0;
    if (c->align < 0 || c->align > 2) return set_err(QUILTRA_E_ARGUMENT, "%s: align must be 0..2", op), 0;
    if (c->filter < 0 || c->filter > 2) return set_err(QUILTRA_E_ARGUMENT, "%s: filter must be 0..2", op), 0;
    if (c->gap < 0) return set_err(QUILTRA_E_ARGUMENT, "%s: gap must be >= 0", op), 0;
    if (c->margin < 0) return set_err(QUILTRA_E_ARGUMENT, "%s: margin must be >= 0", op), 0;
    if (c->cell_width < 0) return set_err(QUILTRA_E_ARGUMENT, "%s: cell_width must be >= 0", op), 0;
    if (c->cell_height < 0) return set_err(QUILTRA_E_ARGUMENT, "%s: cell_height must be >= 0", op), 0;
    c->clip = OPTION(o, clip) != 0;
    c->enlarge = OPTION(o, enlarge) != 0;
    c->orient = OPTION(o, orient) != 0;
    c->pad = OPTION(o, pad) != 0;
    c->skip = OPTION(o, skip_unreadable) != 0;
    c->layout = OPTION(o, layout);
    c->threads = call_threads(OPTION(o, threads));
    c->write.threads = c->threads;
    c->progress = OPTION(o, progress);
    c->progress_context = OPTION(o, progress_context);
    c->total = 0;
    return 1;
}

// Tells the caller's progress hook that done of the call's inputs are in;
// 1 when it asks to stop, with the call's message set.
static int cancelled_at(const char *op, const call_options *c, int done) {
    if (!c->progress || !c->progress(c->progress_context, done, c->total)) return 0;
    set_err(QUILTRA_E_CANCELLED, "%s: cancelled", op);
    return 1;
}

// ---------------------------------------------------------------------------
// Inputs, placement and scaling.

// Loads input index and, when the call asks, turns it upright by its EXIF
// orientation. On failure nothing stays allocated.
static int load_upright(const char *op, const call_options *c, const quiltra_image *in, int index,
                        rgba_image *im, int *format) {
    int orientation = 1;
    if (!load_input(op, in, index, im, format, c->orient ? &orientation : NULL)) return 0;
    if (orientation == 1 || im->width < 1 || im->height < 1) return 1;
    int w = 0, h = 0;
    unsigned char *turned = orient_pixels(im->pixels, im->width, im->height, orientation, &w, &h);
    free(im->pixels);
    im->pixels = turned;
    if (!turned) return set_err(QUILTRA_E_MEMORY, "%s: out of memory", op), 0;
    im->width = w, im->height = h;
    return 1;
}

// A load failure that skip_unreadable passes over: the input's own fault.
static int skippable(int code) {
    return code == QUILTRA_E_READ || code == QUILTRA_E_FORMAT || code == QUILTRA_E_DECODE;
}

// Layout entries: a placed input, and a skipped one with the failure that
// is still the thread's last error.
static void note_placed(const call_options *c, int i, int64_t x, int64_t y, int w, int h) {
    if (!c->layout) return;
    quiltra_placement *p = &c->layout[i];
    p->x = (int)x, p->y = (int)y, p->width = w, p->height = h;
    p->error = QUILTRA_OK;
    p->message[0] = '\0';
}

static void note_skipped(const call_options *c, int i) {
    if (!c->layout) return;
    quiltra_placement *p = &c->layout[i];
    p->x = p->y = p->width = p->height = 0;
    p->error = quiltra_last_error_code();
    snprintf(p->message, sizeof p->message, "%s", quiltra_last_error());
}

// ---------------------------------------------------------------------------
// Loading a call's inputs: in list order through the decode-ahead pipeline,
// which with one thread is the plain loop load 0, use 0, load 1, ... and
// with more loads ahead on the call's threads but hands every input over,
// and reports the first failure, in list order, so the result and the
// message are those of one thread.

// The most bytes of freed blocks a call keeps for reuse, per thread: the
// file, working blocks and result of one and a half decodes of a JPEG
// photo of 2.5 megapixels (about 14 MB each); of larger photos it keeps
// fewer blocks, the rest going back to the heap.
enum { RECYCLE_PER_THREAD = 24 << 20 };

struct input_run {
    const char *op;
    const call_options *c;
    const input_list *images;
    // Takes input index on the calling thread (its pixels NULL when it was
    // skipped); 0 stops the call with the message it set.
    int (*place)(input_run *run, int index, rgba_image *image);
    void *state;  // the operation's own
    int format;   // the last format of an input handed over
    int skipped;  // inputs skipped so far, the last one's failure in last_skip
    err_record last_skip;
    recycle_bin *bin;  // the decoders' freed blocks, while the inputs load
};

// Runs on any of the call's threads: reads only the run's constant parts.
static int load_listed(void *ctx, int index, rgba_image *image, int *format, err_record *failure) {
    const input_run *run = (const input_run *)ctx;
    quiltra_image in = input_at(run->images, index);
    if (!has_source(&in)) {
        set_err(QUILTRA_E_ARGUMENT, "%s: images[%d] is NULL", run->op, index);
        return save_err(failure), AHEAD_FAILED;
    }
    recycle_bin *old = codec_use_bin(run->bin);
    int ok = load_upright(run->op, run->c, &in, index, image, format);
    codec_use_bin(old);
    if (ok) return AHEAD_LOADED;
    save_err(failure);
    return run->c->skip && skippable(failure->code) ? AHEAD_SKIPPED : AHEAD_FAILED;
}

static int use_listed(void *ctx, int index, rgba_image *image, int format, const err_record *skipped) {
    input_run *run = (input_run *)ctx;
    if (skipped) {
        restore_err(skipped);
        note_skipped(run->c, index);
        run->last_skip = *skipped, run->skipped++;
        image->pixels = NULL;
    } else if (format) {
        run->format = format;
    }
    return run->place(run, index, image);
}

// The hook for every input but the last: the call reports that one just
// before it encodes.
static int progress_listed(void *ctx, int done, int total) {
    const call_options *c = ((const input_run *)ctx)->c;
    return done < total && c->progress(c->progress_context, done, total) != 0;
}

// Reports (0, count), then loads inputs 0 .. count - 1 and hands each to
// run->place; 0 with the message of the first failing input in list order,
// of the consumer, or "OP: cancelled".
static int load_inputs(input_run *run, int count) {
    const call_options *c = run->c;
    if (cancelled_at(run->op, c, 0)) return 0;
    ahead_job job = {c->threads, count, load_listed, use_listed, c->progress ? progress_listed : NULL,
                     run, NULL};
    err_record failure;
    int failed = -1;
    // On several threads the decoders' large blocks, the file bytes and the
    // images placed and freed go round again within the call; every thread
    // is joined before the bin closes. On one thread fresh pages cost less
    // than clearing a recycled block first (the kernel clears each page just
    // before its first write, while it is in the cache): no bin.
    recycle_bin bin;
    if (c->threads > 1 && count > 1)
        recycle_open(&bin, (size_t)c->threads * RECYCLE_PER_THREAD), run->bin = &bin;
    int end = decode_ahead(&job, &failure, &failed);
    if (run->bin) recycle_close(run->bin), run->bin = NULL;
    if (end == AHEAD_DONE) return 1;
    if (end == AHEAD_LOAD_FAILED) restore_err(&failure);
    else if (end == AHEAD_CANCELLED) set_err(QUILTRA_E_CANCELLED, "%s: cancelled", run->op);
    return 0;
}

// Keeps input index in the run's array of images (overlay, blend, concat).
static int keep_input(input_run *run, int index, rgba_image *image) {
    ((rgba_image *)run->state)[index] = *image;
    return 1;
}

// The two inputs of overlay and blend, loaded at once on two threads when
// the call has them; held in images[0] and images[1].
static int load_pair(const char *op, const call_options *c, const quiltra_image *first,
                     const quiltra_image *second, rgba_image images[2], int *format) {
    quiltra_image both[2] = {*first, *second};
    input_list list = {both, NULL};
    input_run run = {};
    run.op = op, run.c = c, run.images = &list, run.place = keep_input, run.state = images;
    images[0] = images[1] = rgba_image{0, 0, NULL};
    if (!load_inputs(&run, 2)) return free(images[0].pixels), free(images[1].pixels), 0;
    *format = run.format;
    return 1;
}

// The last few scaling plans, kept for the next images of the same sizes
// (a sheet of photos from a few cameras makes a few plans); replaced in
// turn when full.
enum { PLAN_CACHE_SIZE = 8 };
struct plan_cache {
    resample_plan *plans[PLAN_CACHE_SIZE];
    int next;
};

static void free_plans(plan_cache *cache) {
    for (resample_plan *p : cache->plans) resample_plan_free(p);
}

static const resample_plan *cached_plan(plan_cache *cache, int filter, int w, int h, int fw, int fh) {
    for (resample_plan *p : cache->plans)
        if (p && p->filter == filter && p->src_width == w && p->src_height == h && p->width == fw &&
            p->height == fh)
            return p;
    resample_plan **slot = &cache->plans[cache->next];
    cache->next = (cache->next + 1) % PLAN_CACHE_SIZE;
    resample_plan_free(*slot);
    *slot = resample_plan_make(filter, w, h, fw, fh);
    return *slot;
}

// One scaled drawing split into row bands of its output.
struct scale_work {
    unsigned char *canvas;
    int canvas_width;
    const rgba_image *im;
    int fw, fh, x0, y0;
    const resample_plan *plan;  // NULL: nearest
    int failed;                 // set by any band whose scratch memory ran out
};

static void scale_band(void *ctx, int row0, int row1) {
    scale_work *w = (scale_work *)ctx;
    if (!w->plan) {
        place_scaled_rows(w->canvas, w->canvas_width, w->im, w->fw, w->fh, w->x0, w->y0, row0, row1);
        return;
    }
    unsigned char *dst = w->canvas + pixel_offset(w->x0, w->y0, w->canvas_width);
    if (!resample_rows(w->plan, w->im->pixels, (size_t)w->im->width * 4, dst,
                       (size_t)w->canvas_width * 4, row0, row1))
        __atomic_store_n(&w->failed, 1, __ATOMIC_RELAXED);
}

// Draws im at fw x fh with its top-left at (x0, y0) of the canvas, which
// holds it: copied when the size is its own, else scaled by the filter
// (nearest: the grid's place_scaled), in row bands on the call's threads
// when there is enough to do. 0 when out of memory.
static int draw_scaled(unsigned char *canvas, int canvas_width, const rgba_image *im, int fw,
                       int fh, int x0, int y0, const call_options *c, plan_cache *cache) {
    if (fw == im->width && fh == im->height) {
        place_rows(canvas, canvas_width, im->pixels, im->width, im->height, x0, y0);
        return 1;
    }
    scale_work w = {canvas, canvas_width, im, fw, fh, x0, y0, NULL, 0};
    int64_t work = (int64_t)fw * fh;
    if (c->filter != QUILTRA_NEAREST) {
        w.plan = cached_plan(cache, c->filter, im->width, im->height, fw, fh);
        if (!w.plan) return 0;
        work += (int64_t)im->width * im->height;
    }
    run_bands(band_threads(c->threads, work), fh, scale_band, &w);
    return !w.failed;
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

// The flatten of one call in row bands; each band has a row of its own in
// rows (or all share one when the call runs on its own thread).
struct flatten_work {
    unsigned char *canvas;
    int width;
    uint32_t background;
    const overlay_weights *weights;
    unsigned char *rows;
    int shared;
};

static void flatten_band(void *ctx, int row0, int row1) {
    const flatten_work *w = (const flatten_work *)ctx;
    size_t n = (size_t)w->width * 4;
    unsigned char *row = w->rows + (w->shared ? 0 : (size_t)(row0 / BAND_ROWS) * n);
    for (int y = row0; y < row1; y++) {
        unsigned char *d = w->canvas + pixel_offset(0, y, w->width);
        fill_span(row, (size_t)w->width, w->background | 0xFFu);
        overlay_span(row, d, w->width, w->weights);
        memcpy(d, row, n);
    }
}

// Composites every canvas pixel, as the top, over the background made
// opaque, by the overlay rule at opacity 1: one background row at a time
// takes a canvas row and is copied back. 0 when out of memory.
static int flatten_canvas(unsigned char *canvas, int width, int height, uint32_t background,
                          const call_options *c) {
    int threads = band_threads(c->threads, (int64_t)width * height);
    size_t slots = threads > 1 ? (size_t)((height - 1) / BAND_ROWS + 1) : 1;
    unsigned char *rows = (unsigned char *)malloc(slots * (size_t)width * 4);
    overlay_weights *weights = (overlay_weights *)malloc(sizeof *weights);
    if (!rows || !weights) return free(rows), free(weights), 0;
    overlay_weights_init(weights, 1.0);
    flatten_work w = {canvas, width, background, weights, rows, slots == 1};
    run_bands(threads, height, flatten_band, &w);
    free(rows), free(weights);
    return 1;
}

// Finishes the call with the canvas (which it takes): flattens it when
// asked, writes it to the file or memory of out in the format it names
// (else the path's, else fallback, else PNG) and sets the call's result.
static int finish(const char *op, quiltra_output *out, const call_options *c, int width,
                  int height, unsigned char *canvas, int fallback) {
    if (c->flatten && !flatten_canvas(canvas, width, height, c->background, c))
        return free(canvas), set_err(QUILTRA_E_MEMORY, "%s: out of memory", op), 0;
    // The last progress call: everything is in, only the encoding is left.
    if (cancelled_at(op, c, c->total)) return free(canvas), 0;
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

// The overlay's compositing in row bands of the top: each top row lands on
// its own canvas row.
struct overlay_work {
    unsigned char *canvas;
    int width, height;
    const rgba_image *top;
    int64_t ox, oy, c0, c1;
    const overlay_weights *weights;
};

static void overlay_band(void *ctx, int row0, int row1) {
    const overlay_work *w = (const overlay_work *)ctx;
    const rgba_image *top = w->top;
    for (int r = row0; r < row1; r++) {
        int64_t cy = w->oy + r;
        if (cy < 0 || cy >= w->height) continue;
        const unsigned char *s = top->pixels + ((size_t)r * top->width + (size_t)w->c0) * 4;
        overlay_span(w->canvas + pixel_offset(w->ox + w->c0, cy, w->width), s, (int)(w->c1 - w->c0),
                     w->weights);
    }
}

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
    rgba_image pair[2];
    c.total = 2;
    if (!load_pair("overlay", &c, base_in, top_in, pair, &format)) return 0;
    rgba_image base = pair[0], top = pair[1];

    // The top's top-left against the anchored edge of the base, x and y
    // measured inward from it. Sides are formed in 64 bits: an offset that
    // pushes the overlay's far edge past the int range cannot be held by
    // any canvas.
    int col = anchor_column(c.anchor, QUILTRA_TOP_LEFT), row = anchor_row(c.anchor, QUILTRA_TOP_LEFT);
    int64_t ox = place_part(col, base.width, top.width) + (col == 2 ? -(int64_t)x : (int64_t)x);
    int64_t oy = place_part(row, base.height, top.height) + (row == 2 ? -(int64_t)y : (int64_t)y);
    int64_t cw = base.width, ch = base.height;
    if (!c.clip && ox + top.width > cw) cw = ox + top.width;
    if (!c.clip && oy + top.height > ch) ch = oy + top.height;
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

    // The columns of the top on the canvas, c0 <= k < c1, are one span per
    // row: left of column 0 is cut, and (only when clipped) right of the
    // canvas too.
    overlay_weights weights;
    overlay_weights_init(&weights, op);
    int64_t c0 = ox < 0 ? (-ox < top.width ? -ox : top.width) : 0;
    int64_t c1 = width - ox < top.width ? width - ox : top.width;
    overlay_work w = {canvas, width, height, &top, ox, oy, c0, c1, &weights};
    if (c0 < c1) run_bands(band_threads(c.threads, (int64_t)top.height * (c1 - c0)), top.height, overlay_band, &w);
    free(top.pixels);

    return finish("overlay", out, &c, width, height, canvas, format);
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
    if (!read_options("blend", options, out, &c)) return 0;
    double wb = clamp_weight(alpha);
    double wa = 1.0 - wb;

    int format = 0;
    rgba_image pair[2];
    c.total = 2;
    if (!load_pair("blend", &c, a_in, b_in, pair, &format)) return 0;
    rgba_image a = pair[0], b = pair[1];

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
    blend_work w = {canvas, width, &a, &b, back, &weights};
    run_bands(band_threads(c.threads, (int64_t)width * height), height, blend_band, &w);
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

    // Every image is held until the last one is in: the canvas's sides
    // depend on all of them. A skipped input keeps pixels NULL: it takes
    // no space.
    rgba_image *list = (rgba_image *)calloc((size_t)count, sizeof *list);
    if (!list) return set_err(QUILTRA_E_MEMORY, "concat: out of memory"), 0;
    input_run run = {};
    run.op = "concat", run.c = &c, run.images = images, run.place = keep_input, run.state = list;
    c.total = count;
    if (!load_inputs(&run, count)) return free_images(list, count), 0;
    int format = run.format, placed = count - run.skipped;
    // Every input skipped: the call fails with the last one's failure.
    if (!placed) return free_images(list, count), restore_err(&run.last_skip), 0;

    // The sides are summed in 64 bits so that an overflow is seen rather
    // than wrapped into a canvas smaller than its images: at most 2^31
    // images of 2^31 pixels, plus as many gaps, plus the margins.
    int64_t joined = 0, cross = 0;
    for (int i = 0; i < count; i++) {
        if (!list[i].pixels) continue;
        int64_t along = direction == 0 ? list[i].width : list[i].height;
        int64_t across = direction == 0 ? list[i].height : list[i].width;
        joined += along;
        if (across > cross) cross = across;
    }
    if (joined < 1 || cross < 1) return free_images(list, count), set_err(QUILTRA_E_DECODE, "concat: empty result"), 0;
    int64_t joined_side = 2 * (int64_t)c.margin + joined + (int64_t)c.gap * (placed - 1);
    int64_t cross_side = 2 * (int64_t)c.margin + cross;
    int64_t width = direction == 0 ? joined_side : cross_side;
    int64_t height = direction == 0 ? cross_side : joined_side;
    unsigned char *canvas = alloc_background(width, height, c.background);
    if (!canvas) return free_images(list, count), set_err(QUILTRA_E_MEMORY, "concat: out of memory"), 0;

    // Each image is freed once placed, so the call's peak falls as the
    // canvas fills.
    int64_t offset = c.margin;
    for (int i = 0; i < count; i++) {
        rgba_image *im = &list[i];
        if (!im->pixels) continue;
        int64_t along = direction == 0 ? im->width : im->height;
        int64_t shift = c.margin + place_part(c.align, cross, direction == 0 ? im->height : im->width);
        int64_t x = direction == 0 ? offset : shift, y = direction == 0 ? shift : offset;
        place_rows(canvas, (int)width, im->pixels, im->width, im->height, (int)x, (int)y);
        note_placed(&c, i, x, y, im->width, im->height);
        offset += along + c.gap;
        free(im->pixels), im->pixels = NULL;
    }

    free_images(list, count);
    return finish("concat", out, &c, (int)width, (int)height, canvas, format);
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
};

static int place_cell(input_run *run, int i, rgba_image *im) {
    grid_state *g = (grid_state *)run->state;
    const call_options &c = *run->c;
    if (!im->pixels) return 1;  // skipped: the cell stays empty
    int fw = 0, fh = 0;
    if (im->width < 1 || im->height < 1 ||
        !fit_box(im->width, im->height, g->cell_w, g->cell_h, c.enlarge, &fw, &fh))
        g->out_of_memory = 1;
    if (!g->out_of_memory) {
        int64_t x0 = c.margin + i % g->columns * g->step_x + place_part(g->col_part, g->cell_w, fw);
        int64_t y0 = c.margin + i / g->columns * g->step_y + place_part(g->row_part, g->cell_h, fh);
        if (draw_scaled(g->canvas, g->width, im, fw, fh, (int)x0, (int)y0, &c, g->cache))
            note_placed(&c, i, x0, y0, fw, fh);
        else
            g->out_of_memory = 1;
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
    if (!read_options("grid", options, out, &c)) return 0;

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
    int64_t step_x = (int64_t)cell_w + c.gap, step_y = (int64_t)cell_h + c.gap;
    int64_t width = 2 * (int64_t)c.margin + (int64_t)columns * cell_w + (int64_t)(columns - 1) * c.gap;
    int64_t height = 2 * (int64_t)c.margin + rows * cell_h + (rows - 1) * c.gap;
    unsigned char *canvas = alloc_background(width, height, c.background);
    int out_of_memory = canvas == NULL;
    int col_part = anchor_column(c.anchor, QUILTRA_CENTRE), row_part = anchor_row(c.anchor, QUILTRA_CENTRE);
    plan_cache cache = {{NULL}, 0};

    grid_state g = {canvas, (int)width, columns, cell_w, cell_h, step_x, step_y,
                    col_part, row_part, out_of_memory, &cache};
    input_run run = {};
    run.op = "grid", run.c = &c, run.images = images, run.place = place_cell, run.state = &g;
    c.total = count;
    int ok = load_inputs(&run, count);
    free_plans(&cache);
    if (!ok) return free(canvas), 0;
    int format = run.format;
    // Every input skipped: the call fails with the last one's failure.
    if (run.skipped == count) return free(canvas), restore_err(&run.last_skip), 0;
    if (g.out_of_memory) return free(canvas), set_err(QUILTRA_E_MEMORY, "grid: out of memory"), 0;

    return finish("grid", out, &c, (int)width, (int)height, canvas, format);
}

static int resize_images(const quiltra_image *in, quiltra_output *out, int box_w, int box_h,
                         const quiltra_options *options) {
    reset_output(out);
    if (!in || !out || !has_source(in)) return set_err(QUILTRA_E_ARGUMENT, "resize: NULL input/output"), 0;
    if (box_w < 0 || box_h < 0) return set_err(QUILTRA_E_ARGUMENT, "resize: width and height must be >= 0"), 0;
    if (!box_w && !box_h) return set_err(QUILTRA_E_ARGUMENT, "resize: width or height must be > 0"), 0;
    call_options c;
    if (!read_options("resize", options, out, &c)) return 0;

    int format = 0;
    rgba_image im = {0, 0, NULL};
    c.total = 1;
    if (cancelled_at("resize", &c, 0)) return 0;
    if (!load_upright("resize", &c, in, 0, &im, &format)) return 0;
    int fw = 0, fh = 0;
    if (im.width < 1 || im.height < 1 || !fit_box(im.width, im.height, box_w, box_h, c.enlarge, &fw, &fh))
        return free(im.pixels), set_err(QUILTRA_E_MEMORY, "resize: out of memory"), 0;
    // Padded, the canvas is the box (a free side: the fitted one) with the
    // image at the anchor; else the image at its fitted size, which is the
    // decoded image itself when that size is its own.
    int padded = c.pad || c.background;
    int width = padded && box_w ? box_w : fw, height = padded && box_h ? box_h : fh;
    if (width == im.width && height == im.height && fw == im.width && fh == im.height)
        return finish("resize", out, &c, width, height, im.pixels, format);
    unsigned char *canvas = alloc_background(width, height, c.background);
    int64_t x0 = place_part(anchor_column(c.anchor, QUILTRA_CENTRE), width, fw);
    int64_t y0 = place_part(anchor_row(c.anchor, QUILTRA_CENTRE), height, fh);
    plan_cache cache = {{NULL}, 0};
    int ok = canvas && draw_scaled(canvas, width, &im, fw, fh, (int)x0, (int)y0, &c, &cache);
    free_plans(&cache);
    free(im.pixels);
    if (!ok) return free(canvas), set_err(QUILTRA_E_MEMORY, "resize: out of memory"), 0;
    return finish("resize", out, &c, width, height, canvas, format);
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

QUILTRA_API int quiltra_resize_ex(const quiltra_image *in, quiltra_output *out, int width,
                                  int height, const quiltra_options *options) {
    return resize_images(in, out, width, height, options);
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
