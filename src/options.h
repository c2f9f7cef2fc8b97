// options.cpp: the option table (one record per field of quiltra_options:
// name, the operations that read it, type, range, help) and the reading of
// one call's options through it. Calls the option values, the error text,
// the writer's settings and the call's threads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "load.h"
#include "quiltra.h"
#include "write.h"

// A field counts only when the caller's options reach its end.
#define OPTION(o, field) \
    ((o) && (o)->size >= offsetof(quiltra_options, field) + sizeof((o)->field) ? (o)->field : 0)

// What one call was asked for, with the defaults filled in.
struct call_options {
    write_settings write;
    load_request load;
    uint32_t background;
    int flatten;
    int anchor, clip, gap, margin, align, cell_width, cell_height;
    int enlarge, filter, orient, pad, skip;
    int blend_mode, tile, fit;
    int extend[4];  // top, right, bottom, left
    quiltra_placement *layout;
    int threads;  // the call's threads, caller included: 1 or more
    int (*progress)(void *context, int done, int total);
    void *progress_context;
    const int *cancel;           // the caller's flag, or NULL
    uint64_t max_canvas_pixels;  // 0: no limit
    int total;  // the inputs the progress hook counts
    // Text: captions (concat, grid) and watermarks (text).
    const char *caption;
    const char *const *captions;
    const char *font;
    const quiltra_font_data *font_data;
    int font_size;             // as given: 0 leaves the operation's default
    uint32_t caption_colour;   // 0 already made opaque black
    quiltra_rect *caption_layout;
    int metadata;  // QUILTRA_METADATA_*
    int colour;    // QUILTRA_COLOUR_*
};

// Reads the options of operation op (its QUILTRA_OP_* bit) and the output
// format: checks, in the table's order, only the fields op reads, and
// fills c. 0 with the argument message.
int read_options(const char *op, unsigned op_bit, const quiltra_options *o,
                 const quiltra_output *out, call_options *c);
