// What every operation does around its own pixels (see call.h). Calls the
// options, the loader, the writer, the kernels and blend modes, the scaler,
// the geometry, the EXIF rewrite, the colour conversion (through the
// loader), the call's threads, the recycle bin, the codec glue (which bin it
// uses), the large-block allocator and the error text.

#include "call.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codec.h"
#include "colour.h"
#include "exif.h"
#include "geometry.h"
#include "kernels.h"
#include "load.h"
#include "pages.h"
#include "pool.h"
#include "recycle.h"
#include "resample.h"
#include "write.h"

unsigned char *alloc_canvas(int64_t width, int64_t height) {
    if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) return NULL;
    uint64_t bytes = (uint64_t)width * (uint64_t)height * 4u;
    if (bytes > SIZE_MAX) return NULL;
    return (unsigned char *)pages_calloc((size_t)bytes);
}

float clamp_weight(float v) {
    if (0.0f > v) return 0.0f;
    if (v > 1.0f) return 1.0f;
    return v;
}

void free_loaded(loaded_image *images, int count) {
    for (int i = 0; i < count; i++) release_loaded(&images[i]);
    free(images);
}

unsigned char *alloc_background(int64_t width, int64_t height, uint32_t background) {
    unsigned char *canvas = alloc_canvas(width, height);
    if (canvas && background) fill_span(canvas, (size_t)width * (size_t)height, background);
    return canvas;
}

static quiltra_image input_at(const input_list *list, int i) {
    if (list->images) return list->images[i];
    quiltra_image im = {list->paths[i], NULL, 0, 0, 0, 0};
    return im;
}

// Tells the caller's progress hook that done of the call's inputs are in;
// 1 when it asks to stop, with the call's message set.
int cancelled_at(const char *op, const call_options *c, int done) {
    if (cancel_requested(c->cancel)) return set_err(QUILTRA_E_CANCELLED, "%s: cancelled", op), 1;
    if (!c->progress || !c->progress(c->progress_context, done, c->total)) return 0;
    set_err(QUILTRA_E_CANCELLED, "%s: cancelled", op);
    return 1;
}

// ---------------------------------------------------------------------------
// Inputs, placement and scaling.

// A load failure that skip_unreadable passes over: the input's own fault.
static int skippable(int code) {
    return code == QUILTRA_E_READ || code == QUILTRA_E_FORMAT || code == QUILTRA_E_DECODE ||
           code == QUILTRA_E_LIMIT;
}

// Layout entries: a placed input, and a skipped one with the failure that
// is still the thread's last error.
void note_placed(const call_options *c, int i, int64_t x, int64_t y, int w, int h) {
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

// Runs on any of the call's threads: reads only the run's constant parts.
static int load_listed(void *ctx, int index, loaded_image *image, err_record *failure) {
    const input_run *run = (const input_run *)ctx;
    quiltra_image in = input_at(run->images, index);
    if (!has_source(&in)) {
        set_err(QUILTRA_E_ARGUMENT, "%s: images[%d] is NULL", run->op, index);
        return save_err(failure), AHEAD_FAILED;
    }
    recycle_bin *old = codec_use_bin(run->bin);
    int ok = load_image(run->op, &run->c->load, &in, index, image);
    codec_use_bin(old);
    if (ok) return AHEAD_LOADED;
    save_err(failure);
    return run->c->skip && skippable(failure->code) ? AHEAD_SKIPPED : AHEAD_FAILED;
}

static int use_listed(void *ctx, int index, loaded_image *image, const err_record *skipped) {
    input_run *run = (input_run *)ctx;
    if (skipped) {
        restore_err(skipped);
        note_skipped(run->c, index);
        run->last_skip = *skipped, run->skipped++;
        *image = loaded_image{};
    } else if (image->format) {
        run->format = image->format;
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
int load_inputs(input_run *run, int count) {
    const call_options *c = run->c;
    if (cancelled_at(run->op, c, 0)) return 0;
    ahead_job job = {c->threads, count, load_listed, use_listed, c->progress ? progress_listed : NULL,
                     release_loaded, run, c->cancel};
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
int keep_input(input_run *run, int index, loaded_image *image) {
    ((loaded_image *)run->state)[index] = *image;
    return 1;
}

// The two inputs of overlay and blend, loaded at once on two threads when
// the call has them; held in images[0] and images[1].
int load_pair(const char *op, const call_options *c, const quiltra_image *first,
              const quiltra_image *second, loaded_image images[2], int *format) {
    quiltra_image both[2] = {*first, *second};
    input_list list = {both, NULL};
    input_run run = {};
    run.op = op, run.c = c, run.images = &list, run.place = keep_input, run.state = images;
    images[0] = images[1] = loaded_image{};
    if (!load_inputs(&run, 2)) return release_loaded(&images[0]), release_loaded(&images[1]), 0;
    *format = run.format;
    return 1;
}

void free_plans(plan_cache *cache) {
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
    const resample_plan *plan;
    int failed;  // set by any band whose scratch memory ran out
};

static void scale_band(void *ctx, int row0, int row1) {
    scale_work *w = (scale_work *)ctx;
    unsigned char *dst = w->canvas + pixel_offset(w->x0, w->y0, w->canvas_width);
    if (!resample_rows(w->plan, w->im->pixels, (size_t)w->im->width * 4, dst,
                       (size_t)w->canvas_width * 4, row0, row1))
        __atomic_store_n(&w->failed, 1, __ATOMIC_RELAXED);
}

// Draws im at fw x fh with its top-left at (x0, y0) of the canvas, which
// holds it: copied when the size is its own, else scaled by the call's
// filter, in row bands on the call's threads when there is enough to do.
// 0 when out of memory.
int draw_scaled(unsigned char *canvas, int canvas_width, const rgba_image *im, int fw,
                       int fh, int x0, int y0, const call_options *c, plan_cache *cache) {
    if (fw == im->width && fh == im->height) {
        place_rows(canvas, canvas_width, im->pixels, im->width, im->height, x0, y0);
        return 1;
    }
    scale_work w = {canvas, canvas_width, im, fw, fh, x0, y0, NULL, 0};
    int64_t work = (int64_t)fw * fh;
    w.plan = cached_plan(cache, c->filter, im->width, im->height, fw, fh);
    if (!w.plan) return 0;
    if (c->filter != QUILTRA_FILTER_NEAREST) work += (int64_t)im->width * im->height;
    run_bands(band_threads(c->threads, work), fh, scale_band, &w);
    return !w.failed;
}

int draw_scaled_view(unsigned char *canvas, int canvas_width, const rgba_image *im, const fit_view *v,
                     int x0, int y0, const call_options *c, plan_cache *cache) {
    if (v->width < 1 || v->height < 1) return 1;
    if (v->scaled_width == im->width && v->scaled_height == im->height) {
        size_t row = (size_t)v->width * 4;
        for (int r = 0; r < v->height; r++)
            memcpy(canvas + pixel_offset(x0, (int64_t)y0 + r, canvas_width),
                   im->pixels + pixel_offset(v->x, (int64_t)v->y + r, im->width), row);
        return 1;
    }
    // Nearest goes through the scaler's plan too (the same rule as the
    // grid's copy), since only a plan can be entered at the window.
    const resample_plan *plan = cached_plan(cache, c->filter, im->width, im->height, v->scaled_width, v->scaled_height);
    if (!plan) return 0;
    resample_plan view;
    resample_plan_view(plan, v->x, v->y, v->width, v->height, &view);
    scale_work w = {canvas, canvas_width, im, v->width, v->height, x0, y0, &view, 0};
    int64_t work = (int64_t)v->width * v->height + (int64_t)im->width * im->height;
    run_bands(band_threads(c->threads, work), v->height, scale_band, &w);
    return !w.failed;
}

// Empties the out values, so that a failure leaves them so.
void reset_output(quiltra_output *out) {
    if (!out) return;
    out->data = NULL;
    out->size = 0;
    out->width = out->height = 0;
}

// ---------------------------------------------------------------------------
// Metadata and colour: which input speaks for the output, and the inputs
// brought into one colour space.

void release_output_meta(output_meta *m) {
    meta_free(&m->blocks);
    m->upright = m->srgb = 0;
}

// Two inputs are in the same space when both are sRGB (no profile) or
// their profiles are the same bytes.
static int same_space(const meta_blocks *a, const meta_blocks *b) {
    if (!a->icc || !b->icc) return !a->icc && !b->icc;
    return a->icc_size == b->icc_size && memcmp(a->icc, b->icc, a->icc_size) == 0;
}

static void drop_profile(meta_blocks *m) {
    free(m->icc);
    m->icc = NULL, m->icc_size = 0;
}

// Converts im from its space into the profile to (NULL: sRGB): 2 when
// converted, 1 when Little CMS ignored a profile (the pixels are as they
// were), 0 with the message when out of memory.
static int convert_into(const char *op, const call_options *c, loaded_image *im, const unsigned char *to,
                        size_t to_n) {
    int r = convert_image(&im->image, im->meta.icc, im->meta.icc_size, to, to_n, c->threads);
    if (r == COLOUR_NOMEM) return set_err(QUILTRA_E_MEMORY, "%s: out of memory", op), 0;
    return r == COLOUR_OK ? 2 : 1;
}

static void take_chosen(output_meta *m, loaded_image *chosen, int list, const call_options *c) {
    m->blocks = chosen->meta;
    chosen->meta = meta_blocks{};
    m->upright = c->orient || list;
    m->srgb = chosen->converted;
}

int settle_inputs(const char *op, const call_options *c, loaded_image *images, int count, int chosen, int list,
                  output_meta *m) {
    *m = output_meta{};
    int mode = c->colour, ok = 1;
    if (mode == QUILTRA_COLOUR_AUTO) {
        const meta_blocks *first = NULL;
        int differ = 0;
        for (int i = 0; i < count; i++) {
            const meta_blocks *b = &images[i].meta;
            if (!images[i].image.pixels || !b->icc) continue;
            if (!first) first = b;
            else if (!same_space(first, b)) differ = 1;
        }
        mode = differ ? QUILTRA_COLOUR_SRGB : QUILTRA_COLOUR_KEEP;
    }
    for (int i = 0; i < count && ok; i++) {
        loaded_image *im = &images[i];
        if (!im->image.pixels) continue;
        if (mode == QUILTRA_COLOUR_SRGB && im->meta.icc) {
            // Converted here when auto chose sRGB; the loader converts
            // when the call asked for it.
            ok = convert_into(op, c, im, NULL, 0);
            im->converted = ok == 2;
            drop_profile(&im->meta);
        } else if (mode == QUILTRA_COLOUR_KEEP && i != chosen && !same_space(&im->meta, &images[chosen].meta)) {
            ok = convert_into(op, c, im, images[chosen].meta.icc, images[chosen].meta.icc_size);
        }
    }
    if (ok) take_chosen(m, &images[chosen], list, c);
    for (int i = 0; i < count; i++) meta_free(&images[i].meta);
    return ok;
}

int decide_colour(const char *op, call_options *c, const input_list *images, int count) {
    if (c->colour != QUILTRA_COLOUR_AUTO) return 1;
    unsigned char *first = NULL;
    size_t first_n = 0;
    int differ = 0;
    for (int i = 0; i < count && !differ; i++) {
        quiltra_image in = input_at(images, i);
        if (!has_source(&in)) continue;
        unsigned char *icc = NULL;
        size_t n = 0;
        if (!input_profile(&in, &icc, &n)) return free(first), set_err(QUILTRA_E_MEMORY, "%s: out of memory", op), 0;
        if (!icc) continue;
        if (!first) {
            first = icc, first_n = n;
            continue;
        }
        differ = n != first_n || memcmp(icc, first, n) != 0;
        free(icc);
    }
    free(first);
    c->colour = c->load.colour = differ ? QUILTRA_COLOUR_SRGB : QUILTRA_COLOUR_KEEP;
    return 1;
}

int settle_cell(const char *op, const call_options *c, loaded_image *image, output_meta *m, int *have_chosen,
                int sheet) {
    if (!*have_chosen) {
        *have_chosen = 1;
        take_chosen(m, image, sheet, c);
        return 1;
    }
    int ok = 1;
    if (c->colour == QUILTRA_COLOUR_KEEP && !same_space(&image->meta, &m->blocks))
        ok = convert_into(op, c, image, m->blocks.icc, m->blocks.icc_size);
    meta_free(&image->meta);
    return ok;
}

// ---------------------------------------------------------------------------
// Layers.

static void draw_span(unsigned char *d, const unsigned char *s, int n, const layer_draw *l) {
    if (l->mode == BLEND_OVER) overlay_span(d, s, n, l->over);
    else blend_mode_span(d, s, n, l->blend);
}

void layer_rows(int height, const layer_draw *l, int *row0, int *row1) {
    if (l->tile) {
        *row0 = 0, *row1 = height < l->area_height ? height : l->area_height;
        return;
    }
    int64_t a, b;
    clip_span(l->y, l->height, height, &a, &b);
    *row0 = a == b ? 0 : (int)(l->y + a), *row1 = a == b ? 0 : (int)(l->y + b);
}

void draw_layer_rows(unsigned char *canvas, int width, const layer_draw *l, int row0, int row1) {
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
    int64_t reach = width < l->area_width ? width : l->area_width;
    for (int Y = row0; Y < row1; Y++) {
        const unsigned char *row = l->pixels + (size_t)floor_mod(Y - l->y, l->height) * row_bytes;
        for (int64_t X = first; X < reach; X += l->width) {
            int64_t a = X < 0 ? -X : 0, b = reach - X < l->width ? reach - X : l->width;
            draw_span(canvas + pixel_offset(X + a, Y, width), row + (size_t)a * 4, (int)(b - a), l);
        }
    }
}

struct layer_work {
    unsigned char *canvas;
    int width, row0;
    const layer_draw *layer;
};

static void layer_band(void *ctx, int row0, int row1) {
    const layer_work *w = (const layer_work *)ctx;
    draw_layer_rows(w->canvas, w->width, w->layer, w->row0 + row0, w->row0 + row1);
}

void draw_layer(unsigned char *canvas, int width, int height, const layer_draw *layer, const call_options *c) {
    int row0, row1;
    layer_rows(height, layer, &row0, &row1);
    if (row0 >= row1) return;
    int64_t columns = layer->tile ? layer->area_width : layer->width < width ? layer->width : width;
    layer_work w = {canvas, width, row0, layer};
    run_bands(band_threads(c->threads, (int64_t)(row1 - row0) * columns), row1 - row0, layer_band, &w);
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
int output_format(const quiltra_output *out, int fallback) {
    // No input to follow, or one the writer cannot write (GIF, HEIC, AVIF).
    if (!fallback || fallback > FORMAT_WEBP) fallback = FORMAT_PNG;
    return out->format ? out->format : out->path ? format_from_path(out->path, fallback) : fallback;
}

int check_canvas(const char *op, const quiltra_output *out, const call_options *c, int64_t width,
                 int64_t height, int fallback) {
    // Sides no canvas can have are the allocation's to refuse.
    if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) return 1;
    uint64_t pixels = (uint64_t)width * (uint64_t)height;
    if (c->max_canvas_pixels && pixels > c->max_canvas_pixels)
        return set_err(QUILTRA_E_LIMIT, "%s: the canvas would be %llu pixels, above max_canvas_pixels (%llu)",
                       op, (unsigned long long)pixels, (unsigned long long)c->max_canvas_pixels),
               0;
    int format = output_format(out, fallback);
    const char *limit = format == QUILTRA_FORMAT_RGBA ? NULL : writer_limit(format, width, height);
    if (!limit) return 1;
    // Such a call has always failed at its canvas or at its writer,
    // whichever came first: the canvas is reserved (its pages never
    // touched) only to tell which, so the message is the same without the
    // work of filling, composing and encoding it.
    unsigned char *probe = alloc_canvas(width, height);
    if (!probe) return set_err(QUILTRA_E_MEMORY, "%s: out of memory", op), 0;
    free(probe);
    const char *name = out->path ? out->path : "<memory>";
    return set_sys_err(QUILTRA_E_WRITE, EFBIG, "%s: cannot write %s (%s)", op, name, limit), 0;
}

static int finish_canvas(const char *op, quiltra_output *out, const call_options *c, int width, int height,
                         unsigned char *canvas, int fallback, const write_settings *ws) {
    int format = output_format(out, fallback);
    if (!check_canvas(op, out, c, width, height, fallback)) return free(canvas), 0;
    // JPEG holds no alpha: with a background given, what is transparent
    // comes out as that background, not as black.
    int flatten = c->flatten || (format == FORMAT_JPEG && c->background != 0);
    if (flatten && !flatten_canvas(canvas, width, height, c->background, c))
        return free(canvas), set_err(QUILTRA_E_MEMORY, "%s: out of memory", op), 0;
    // The last progress call: everything is in, only the encoding is left.
    if (cancelled_at(op, c, c->total)) return free(canvas), 0;
    int err = 0;
    if (out->path) {
        int ok = encode_image(out->path, width, height, canvas, format, ws, &err);
        free(canvas);
        if (!ok && err == ECANCELED) return set_err(QUILTRA_E_CANCELLED, "%s: cancelled", op), 0;
        if (!ok) return set_sys_err(QUILTRA_E_WRITE, err, "%s: cannot write %s", op, out->path), 0;
    } else if (format == QUILTRA_RGBA) {
        if (cancel_requested(c->cancel)) return free(canvas), set_err(QUILTRA_E_CANCELLED, "%s: cancelled", op), 0;
        // The canvas is one block of exactly these bytes: given away as it is.
        out->data = canvas;
        out->size = (size_t)width * (size_t)height * 4;
    } else {
        unsigned char *data = NULL;
        size_t size = 0;
        int ok = encode_memory(width, height, canvas, format, ws, &data, &size, &err);
        free(canvas);
        if (!ok) {
            if (err == EFBIG) return set_sys_err(QUILTRA_E_WRITE, err, "%s: cannot write <memory>", op), 0;
            return set_err(QUILTRA_E_MEMORY, "%s: cannot write <memory>", op), 0;
        }
        // Cancelled while encoding: the caller gets nothing, as for a file.
        if (cancel_requested(c->cancel)) return free(data), set_err(QUILTRA_E_CANCELLED, "%s: cancelled", op), 0;
        out->data = data;
        out->size = size;
    }
    out->width = width;
    out->height = height;
    clear_err();
    return 1;
}


int finish(const char *op, quiltra_output *out, const call_options *c, int width, int height,
           unsigned char *canvas, int fallback, output_meta *meta) {
    // The blocks the file carries: the chosen input's EXIF rewritten for
    // this canvas (left out when it cannot be), its XMP and the profile as
    // they are.
    meta_blocks blocks = {};
    write_settings ws = c->write;
    if (meta) {
        const meta_blocks *in = &meta->blocks;
        if (in->exif) {
            exif_edit edit = {meta->upright, width, height, meta->srgb};
            if (exif_rewrite(in->exif, in->exif_size, &edit, &blocks.exif, &blocks.exif_size) == EXIF_REWRITE_NOMEM) {
                free(canvas), release_output_meta(meta);
                return set_err(QUILTRA_E_MEMORY, "%s: out of memory", op), 0;
            }
        }
        blocks.xmp = in->xmp, blocks.xmp_size = in->xmp_size;
        blocks.icc = in->icc, blocks.icc_size = in->icc_size;
        ws.meta = &blocks;
    }
    int ok = finish_canvas(op, out, c, width, height, canvas, fallback, &ws);
    free(blocks.exif);
    if (meta) release_output_meta(meta);
    return ok;
}
