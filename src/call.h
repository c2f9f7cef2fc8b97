// call.cpp: what every operation does around its own pixels. Its inputs in
// list order through the decode-ahead pipeline (turned upright when asked,
// skipped when allowed, laid out in the caller's records), scaled drawing,
// the canvas, and the end of a call: flatten, the last progress call, and
// the output written to a file or to memory. Calls the options, the loader,
// the writer, the kernels, the scaler, the geometry, the call's threads,
// the recycle bin, the codec glue (which bin it uses) and the error text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "error.h"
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

// Finishes the call with the canvas (which it takes): flattens it when
// asked, writes it to the file or memory of out in the format it names
// (else the path's, else fallback, else PNG) and sets the call's result.
int finish(const char *op, quiltra_output *out, const call_options *c, int width, int height,
           unsigned char *canvas, int fallback);
