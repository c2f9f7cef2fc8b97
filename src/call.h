// call.cpp: what every operation does around its own pixels. Its inputs in
// list order through the decode-ahead pipeline (turned upright when asked,
// skipped when allowed, laid out in the caller's records), scaled drawing,
// layers drawn by their blend mode (alone or tiled), the canvas, and the
// end of a call: flatten, the last progress call, and the output written
// to a file or to memory, with the chosen input's metadata and colour
// space. Calls the options, the loader, the writer, the kernels and blend
// modes, the scaler, the geometry, the EXIF rewrite, the call's threads,
// the recycle bin, the codec glue (which bin it uses), the large-block
// allocator and the error text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "blend_modes.h"
#include "error.h"
#include "geometry.h"
#include "kernels.h"
#include "internal.h"
#include "options.h"
#include "quiltra.h"

struct recycle_bin;
struct resample_plan;

// A zero-filled canvas of width x height pixels; NULL when the size cannot
// be held (sides must be positive; the byte count is formed in 64 bits).
unsigned char *alloc_canvas(int64_t width, int64_t height);
// A canvas whose uncovered pixels are the background: zero-filled as
// alloc_canvas gives it, or filled with a background other than 0.
unsigned char *alloc_background(int64_t width, int64_t height, uint32_t background);

// Clamps a weight to 0..1 in single precision; NaN passes unchanged.
float clamp_weight(float v);

// Releases count loaded images, then the array.
void free_loaded(loaded_image *images, int count);

// An input with something to read: a path, or data.
static inline int has_source(const quiltra_image *im) { return im->path != NULL || im->data != NULL; }

// The inputs of a list operation: the _ex form's records, or the plain
// form's paths seen as records, so the plain form allocates nothing more.
struct input_list {
    const quiltra_image *images;  // NULL: paths
    const char *const *paths;
};

// Empties the out values, so that a failure leaves them so.
void reset_output(quiltra_output *out);

// Tells the caller's progress hook that done of the call's inputs are in;
// 1 when it asks to stop, with the call's message set.
int cancelled_at(const char *op, const call_options *c, int done);

// Layout entry of a placed input.
void note_placed(const call_options *c, int i, int64_t x, int64_t y, int w, int h);

// Loading a call's inputs: in list order through the decode-ahead pipeline,
// which with one thread is the plain loop load 0, use 0, load 1, ... and
// with more loads ahead on the call's threads but hands every input over,
// and reports the first failure, in list order, so the result and the
// message are those of one thread.
struct input_run {
    const char *op;
    const call_options *c;
    const input_list *images;
    // Takes input index on the calling thread (its pixels NULL when it was
    // skipped); 0 stops the call with the message it set.
    int (*place)(input_run *run, int index, loaded_image *image);
    void *state;  // the operation's own
    int format;   // the last format of an input handed over
    int skipped;  // inputs skipped so far, the last one's failure in last_skip
    err_record last_skip;
    recycle_bin *bin;  // the decoders' freed blocks, while the inputs load
};

// Reports (0, count), then loads inputs 0 .. count - 1 and hands each to
// run->place; 0 with the message of the first failing input in list order,
// of the consumer, or "OP: cancelled".
int load_inputs(input_run *run, int count);
// A place function that keeps input index in the run's array of images.
int keep_input(input_run *run, int index, loaded_image *image);
// The two inputs of overlay and blend, loaded at once on two threads when
// the call has them; held in images[0] and images[1].
int load_pair(const char *op, const call_options *c, const quiltra_image *first,
              const quiltra_image *second, loaded_image images[2], int *format);

// The last few scaling plans, kept for the next images of the same sizes
// (a sheet of photos from a few cameras makes a few plans); replaced in
// turn when full.
enum { PLAN_CACHE_SIZE = 8 };
struct plan_cache {
    resample_plan *plans[PLAN_CACHE_SIZE];
    int next;
};
void free_plans(plan_cache *cache);

// Draws im at fw x fh with its top-left at (x0, y0) of the canvas, which
// holds it: copied when the size is its own, else scaled by the call's
// filter, in row bands on the call's threads when there is enough to do.
// 0 when out of memory.
int draw_scaled(unsigned char *canvas, int canvas_width, const rgba_image *im, int fw, int fh,
                int x0, int y0, const call_options *c, plan_cache *cache);

// One layer drawn on a canvas: a decoded image at any position, alone or
// repeated as tiles, composited by a blend mode. The canvas pixels it
// touches: those its image covers with its top-left at (x, y), or, tiled,
// every pixel of its area (the canvas as it stood when the layer came; a
// composite's later layers may grow it), pixel (X, Y) then taking the
// layer's pixel
// (floor_mod(X - x, w), floor_mod(Y - y, h)): copies of the image at
// x + i w, y + j h for all integers i, j. Every other pixel is left as it
// is, whatever the mode (so clear, source, in and the like act only where
// the layer lies). over goes through the overlay kernel (today's bytes),
// every other mode through its own.
struct layer_draw {
    const unsigned char *pixels;  // the layer's RGBA, rows of 4 * width bytes
    int width, height;            // >= 1
    int64_t x, y;                 // its top-left on the canvas, within +-2^62
    int tile;                     // non-zero: repeated across the area below
    int area_width, area_height;  // tiled: the canvas part covered, from (0, 0)
    int mode;                     // BLEND_*
    const overlay_weights *over;  // mode over: the weights of the opacity
    const blend_mode_weights *blend;  // other modes: theirs
};
// The canvas rows the layer touches: *row0 <= Y < *row1 (empty when equal).
void layer_rows(int height, const layer_draw *layer, int *row0, int *row1);
// Draws the layer into canvas rows row0 <= Y < row1 of a canvas width
// pixels wide. Each row depends on nothing but its own.
void draw_layer_rows(unsigned char *canvas, int width, const layer_draw *layer, int row0, int row1);
// The whole layer, in row bands on the call's threads when there is
// enough to do.
void draw_layer(unsigned char *canvas, int width, int height, const layer_draw *layer, const call_options *c);

// Draws the part v describes of im scaled to v->scaled_width x
// v->scaled_height (a fit_place view: columns v->x.., rows v->y.., of
// v->width x v->height) with its top-left at (x0, y0) of the canvas, which
// holds it; the bytes of those pixels of the whole scaled image (by the
// call's filter; copied when the scaled size is the image's own), in row
// bands on the call's threads. 0 when out of memory.
int draw_scaled_view(unsigned char *canvas, int canvas_width, const rgba_image *im, const fit_view *v,
                     int x0, int y0, const call_options *c, plan_cache *cache);

// The format a call writes: out's, else the path's extension, else
// fallback, else PNG.
int output_format(const quiltra_output *out, int fallback);

// Whether a canvas of width x height may be made for out: 0 with the
// call's max_canvas_pixels message (E_LIMIT) when it is larger, or with the
// operation's "cannot write" message (errno EFBIG) naming the writer's
// limit when the format cannot hold it; checked from the sides alone,
// before any pixel of it is allocated.
int check_canvas(const char *op, const quiltra_output *out, const call_options *c, int64_t width,
                 int64_t height, int fallback);

// What the output carries of its chosen input (the header's "Metadata and
// colour"): the input's EXIF block as read (rewritten by finish), its XMP
// packet and the profile of the output's colour space (NULL: sRGB, no
// profile written).
struct output_meta {
    meta_blocks blocks;
    int upright;  // the pixels are shown as they are: Orientation becomes 1
    int srgb;     // the chosen input was converted to sRGB
};
void release_output_meta(output_meta *m);

// Settles the colour of count loaded inputs (those with pixels NULL were
// skipped) by the call's colour rule, chosen being the one that speaks for
// the output: converts the others' pixels (or all, for sRGB) in bands on
// the call's threads, moves the chosen one's EXIF and XMP (when kept) and
// the output's profile into *m, and frees every other block. list: a
// concat or grid, whose canvas is shown as laid out. 0 with "OP: out of
// memory" when a conversion could not be had; *m is empty then.
int settle_inputs(const char *op, const call_options *c, loaded_image *images, int count, int chosen, int list,
                  output_meta *m);
// For composite, concat and grid, which settle each input as it comes:
// the call's colour rule decided beforehand. With QUILTRA_COLOUR_AUTO every input's profile is
// read first (input_profile): two or more different ones make the call's
// loads convert to sRGB (c->load.colour becomes SRGB), else it keeps.
// 0 with "OP: out of memory".
int decide_colour(const char *op, call_options *c, const input_list *images, int count);
// Settles one input of a list (composite, concat, grid) as it is handed
// over: the first one becomes the chosen input (its blocks move into *m;
// sheet: a concat or grid, shown as laid out); each later one is
// converted into its space when its own differs (colour keep), and its
// blocks are freed. 0 with "OP: out of memory".
int settle_cell(const char *op, const call_options *c, loaded_image *image, output_meta *m, int *have_chosen,
                int sheet);

// Finishes the call with the canvas (which it takes): flattens it when
// asked, writes it to the file or memory of out in the format it names
// (else the path's, else fallback, else PNG), with what meta carries of the
// chosen input (which it also takes and releases; NULL for nothing), and
// sets the call's result.
int finish(const char *op, quiltra_output *out, const call_options *c, int width, int height,
           unsigned char *canvas, int fallback, output_meta *meta = NULL);
