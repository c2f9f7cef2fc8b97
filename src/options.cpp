// The option table and the reading of a call's options (see options.h and
// the header's "Options as data"). Calls the option values, the error
// text, the writer's settings and the call's threads.
//
// Adding an option: a field at the end of quiltra_options, its row here
// (the operations that read it, its type and range, its help line), its
// use in call_options, and its tests; the tool, the bindings and their help
// texts take it from this table. HACKING.md has the steps.

#include "options.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "error.h"
#include "pool.h"
#include "values.h"

// Drives options from one static table: each row gives a field's name, aliases, type, range,
// reading operations and byte offset in quiltra_options. quiltra_option_set parses text by the
// row's type and writes the value at that offset in the caller's struct. read_options later checks
// that struct against the rows and copies the fields the operation reads into a zeroed
// call_options, then fills in defaults and derived settings. Both compare the caller's size member
// with a field's end before touching it, so a shorter struct works and its missing fields count as
// 0. Failures return 0 with the error text set.
#define ALL_OPS                                                                                   \
    (QUILTRA_OP_OVERLAY | QUILTRA_OP_BLEND | QUILTRA_OP_CONCAT | QUILTRA_OP_GRID | QUILTRA_OP_RESIZE | \
     QUILTRA_OP_TEXT | QUILTRA_OP_COMPOSITE | QUILTRA_OP_CROP)
// These groups fill the operations column of the rows. Adding an operation to one makes it read
// every option whose row uses that group, and makes read_options range-check those fields for it
// too.
#define LISTS (QUILTRA_OP_CONCAT | QUILTRA_OP_GRID)
#define SCALING (QUILTRA_OP_GRID | QUILTRA_OP_RESIZE)
#define TEXTS (QUILTRA_OP_CONCAT | QUILTRA_OP_GRID | QUILTRA_OP_TEXT)

// Both spellings of centre carry one value, so either is accepted as text. The entry with a NULL
// name ends the table; set_choice and choice_failed walk until they meet it and take no count.
static const quiltra_choice kAnchors[] = {
    {"top-left", QUILTRA_ANCHOR_TOP_LEFT}, {"top", QUILTRA_ANCHOR_TOP},
    {"top-right", QUILTRA_ANCHOR_TOP_RIGHT}, {"left", QUILTRA_ANCHOR_LEFT},
    {"centre", QUILTRA_ANCHOR_CENTRE}, {"center", QUILTRA_ANCHOR_CENTRE},
    {"right", QUILTRA_ANCHOR_RIGHT}, {"bottom-left", QUILTRA_ANCHOR_BOTTOM_LEFT},
    {"bottom", QUILTRA_ANCHOR_BOTTOM}, {"bottom-right", QUILTRA_ANCHOR_BOTTOM_RIGHT},
    {NULL, 0}};
static const quiltra_choice kAligns[] = {
    {"start", QUILTRA_ALIGN_START}, {"centre", QUILTRA_ALIGN_CENTRE},
    {"center", QUILTRA_ALIGN_CENTRE}, {"end", QUILTRA_ALIGN_END}, {NULL, 0}};
// read_options checks a stored mode against the min and max of the blend_mode row, not against
// this list, so a mode with a value above 24 needs that max raised as well. The order here is the
// order in which choice_failed names the modes.
static const quiltra_choice kBlendModes[] = {
    {"over", QUILTRA_BLEND_OVER}, {"clear", QUILTRA_BLEND_CLEAR}, {"source", QUILTRA_BLEND_SOURCE},
    {"in", QUILTRA_BLEND_IN}, {"out", QUILTRA_BLEND_OUT}, {"atop", QUILTRA_BLEND_ATOP},
    {"dest", QUILTRA_BLEND_DEST}, {"dest-over", QUILTRA_BLEND_DEST_OVER},
    {"dest-in", QUILTRA_BLEND_DEST_IN}, {"dest-out", QUILTRA_BLEND_DEST_OUT},
    {"dest-atop", QUILTRA_BLEND_DEST_ATOP}, {"xor", QUILTRA_BLEND_XOR}, {"add", QUILTRA_BLEND_ADD},
    {"saturate", QUILTRA_BLEND_SATURATE}, {"multiply", QUILTRA_BLEND_MULTIPLY},
    {"screen", QUILTRA_BLEND_SCREEN}, {"overlay", QUILTRA_BLEND_OVERLAY},
    {"darken", QUILTRA_BLEND_DARKEN}, {"lighten", QUILTRA_BLEND_LIGHTEN},
    {"colour-dodge", QUILTRA_BLEND_COLOUR_DODGE}, {"color-dodge", QUILTRA_BLEND_COLOUR_DODGE},
    {"colour-burn", QUILTRA_BLEND_COLOUR_BURN}, {"color-burn", QUILTRA_BLEND_COLOUR_BURN},
    {"hard-light", QUILTRA_BLEND_HARD_LIGHT}, {"soft-light", QUILTRA_BLEND_SOFT_LIGHT},
    {"difference", QUILTRA_BLEND_DIFFERENCE}, {"exclusion", QUILTRA_BLEND_EXCLUSION},
    {NULL, 0}};
static const quiltra_choice kFits[] = {
    {"contain", QUILTRA_FIT_CONTAIN}, {"cover", QUILTRA_FIT_COVER}, {"fill", QUILTRA_FIT_FILL}, {NULL, 0}};
static const quiltra_choice kFilters[] = {
    {"nearest", QUILTRA_FILTER_NEAREST}, {"area", QUILTRA_FILTER_AREA},
    {"lanczos3", QUILTRA_FILTER_LANCZOS3}, {NULL, 0}};

static const quiltra_choice kMetadata[] = {
    {"drop", QUILTRA_METADATA_DROP}, {"keep", QUILTRA_METADATA_KEEP}, {NULL, 0}};
static const quiltra_choice kColours[] = {
    {"ignore", QUILTRA_COLOUR_IGNORE}, {"keep", QUILTRA_COLOUR_KEEP}, {"srgb", QUILTRA_COLOUR_SRGB},
    {"auto", QUILTRA_COLOUR_AUTO}, {NULL, 0}};

// The name, offset and size all come from the one field f, so they cannot disagree; the sizeof
// operand is never evaluated, so the null pointer in it is not followed. The type is given by hand
// and must fit the field: INT, FLAG and CHOICE need an int, COLOUR a uint32_t, UINT64 a uint64_t
// and TEXT a char pointer, because the setter copies exactly that many bytes.
#define ROW(f, aliases, type, ops, min, max, choices, group, summary) \
    {sizeof(quiltra_option_info), #f, aliases, type, ops, offsetof(quiltra_options, f), \
     sizeof(((quiltra_options *)0)->f), min, max, choices, group, summary}

// In check order: the encoding settings, then (in read_options) the output
// format, then the layout fields as 0.2.0 checked them, then the rest.
static const quiltra_option_info kOptions[] = {
    ROW(jpeg_quality, "quality", QUILTRA_TYPE_INT, ALL_OPS, 0, 100, NULL, "output",
        "JPEG quality 1..100 (0: 90)"),
    ROW(png_effort, "", QUILTRA_TYPE_INT, ALL_OPS, 0, INT_MAX, NULL, "output",
        "PNG compression effort, higher packs harder (0: the process-wide setting, 8 by default)"),
    ROW(background, "", QUILTRA_TYPE_COLOUR, ALL_OPS, 0, 0, NULL, "output",
        "colour of every pixel no image covers (0: transparent black)"),
    ROW(flatten, "", QUILTRA_TYPE_FLAG, ALL_OPS, 0, 1, NULL, "output",
        "composite everything over the background made opaque"),
    ROW(durable, "sync", QUILTRA_TYPE_FLAG, ALL_OPS, 0, 1, NULL, "output",
        "flush the output file to stable storage before returning"),
    ROW(webp_quality, "", QUILTRA_TYPE_INT, ALL_OPS, 0, 100, NULL, "output",
        "WebP quality 1..100, lossy quality or lossless effort (0: 80)"),
    ROW(webp_lossless, "", QUILTRA_TYPE_FLAG, ALL_OPS, 0, 1, NULL, "output",
        "write WebP losslessly"),
    ROW(anchor, "", QUILTRA_TYPE_CHOICE, QUILTRA_OP_OVERLAY | QUILTRA_OP_TEXT | SCALING, 0, 9, kAnchors, "layout",
        "overlay, text: the base's edge x and y count from; grid: where an image sits in its cell; "
        "resize: where a padded image sits (0: top-left for overlay and text, else centre)"),
    ROW(align, "", QUILTRA_TYPE_CHOICE, QUILTRA_OP_CONCAT, 0, 2, kAligns, "layout",
        "where a shorter image sits across the strip (0: start)"),
    ROW(filter, "", QUILTRA_TYPE_CHOICE, SCALING, 0, 2, kFilters, "scaling",
        "how scaled images are sampled (0: nearest)"),
    ROW(gap, "", QUILTRA_TYPE_INT, LISTS, 0, INT_MAX, NULL, "layout",
        "pixels of background between images"),
    ROW(margin, "", QUILTRA_TYPE_INT, LISTS, 0, INT_MAX, NULL, "layout",
        "pixels of background around the whole"),
    ROW(cell_width, "", QUILTRA_TYPE_INT, QUILTRA_OP_GRID, 0, INT_MAX, NULL, "layout",
        "width of the cells (0: the cell side, cell_size)"),
    ROW(cell_height, "", QUILTRA_TYPE_INT, QUILTRA_OP_GRID, 0, INT_MAX, NULL, "layout",
        "height of the cells (0: the cell side, cell_size)"),
    ROW(clip, "", QUILTRA_TYPE_FLAG, QUILTRA_OP_OVERLAY | QUILTRA_OP_COMPOSITE, 0, 1, NULL, "layout",
        "keep the canvas at the base's size, cutting what sticks out"),
    ROW(enlarge, "", QUILTRA_TYPE_FLAG, SCALING, 0, 1, NULL, "scaling",
        "scale smaller images up to fit as well"),
    ROW(orient, "", QUILTRA_TYPE_FLAG, ALL_OPS, 0, 1, NULL, "input",
        "turn each input upright by its EXIF orientation"),
    ROW(pad, "", QUILTRA_TYPE_FLAG, QUILTRA_OP_RESIZE, 0, 1, NULL, "layout",
        "make the result exactly width x height, background around the image"),
    ROW(skip_unreadable, "", QUILTRA_TYPE_FLAG, LISTS, 0, 1, NULL, "input",
        "leave out inputs that cannot be read or decoded"),
    ROW(layout, "", QUILTRA_TYPE_POINTER, LISTS, 0, 0, NULL, "call",
        "the caller's records of where each input landed"),
    ROW(threads, "", QUILTRA_TYPE_INT, ALL_OPS, INT_MIN, INT_MAX, NULL, "call",
        "threads for this call (0 or 1: the calling thread; negative: one per CPU it may use)"),
    ROW(progress, "", QUILTRA_TYPE_POINTER, ALL_OPS, 0, 0, NULL, "call",
        "called after each input; non-zero cancels"),
    ROW(progress_context, "", QUILTRA_TYPE_POINTER, ALL_OPS, 0, 0, NULL, "call",
        "passed to progress"),
    ROW(max_pixels, "", QUILTRA_TYPE_UINT64, ALL_OPS, 0, INT64_MAX, NULL, "input",
        "refuse an input that declares more pixels, before decoding it (0: no limit)"),
    ROW(max_canvas_pixels, "", QUILTRA_TYPE_UINT64, ALL_OPS, 0, INT64_MAX, NULL, "output",
        "refuse a canvas of more pixels, before making it (0: no limit)"),
    ROW(cancel, "", QUILTRA_TYPE_POINTER, ALL_OPS, 0, 0, NULL, "call",
        "a flag that cancels the call when set, up to the moment the output is in place"),
    ROW(caption, "", QUILTRA_TYPE_TEXT, LISTS, 0, 0, NULL, "text",
        "a caption under each image from this template: %f its file name, %n its index, "
        "%w and %h its size, %% a %"),
    ROW(captions, "", QUILTRA_TYPE_POINTER, LISTS, 0, 0, NULL, "text",
        "one UTF-8 caption per image, instead of the template"),
    ROW(font, "", QUILTRA_TYPE_TEXT, TEXTS, 0, 0, NULL, "text",
        "TrueType or OpenType font file of the text (default: DejaVu Sans)"),
    ROW(font_data, "", QUILTRA_TYPE_POINTER, TEXTS, 0, 0, NULL, "text",
        "the font's bytes, when no font file is named"),
    ROW(font_size, "", QUILTRA_TYPE_INT, TEXTS, 0, 1024, NULL, "text",
        "the text's size in pixels per em (0: 14 for captions, 32 for text)"),
    ROW(caption_colour, "caption_color text_colour text_color", QUILTRA_TYPE_COLOUR, TEXTS, 0, 0, NULL,
        "text", "colour of the captions and the text (0: opaque black)"),
    ROW(caption_layout, "", QUILTRA_TYPE_POINTER, LISTS, 0, 0, NULL, "call",
        "the caller's records of where each caption was drawn"),
    ROW(blend_mode, "mode", QUILTRA_TYPE_CHOICE, QUILTRA_OP_OVERLAY, 0, 24, kBlendModes, "layout",
        "how the top is composited where it lies (0: over, the overlay rule)"),
    ROW(tile, "", QUILTRA_TYPE_FLAG, QUILTRA_OP_OVERLAY, 0, 1, NULL, "layout",
        "repeat the top across the canvas from where it lands"),
    ROW(fit, "", QUILTRA_TYPE_CHOICE, SCALING, 0, 2, kFits, "scaling",
        "contain (0: inside the box), cover (fill the box, crop at the anchor) or fill (stretch)"),
    ROW(extend_top, "", QUILTRA_TYPE_INT, QUILTRA_OP_RESIZE | QUILTRA_OP_CROP, 0, INT_MAX, NULL, "layout",
        "pixels of background added above the result"),
    ROW(extend_right, "", QUILTRA_TYPE_INT, QUILTRA_OP_RESIZE | QUILTRA_OP_CROP, 0, INT_MAX, NULL, "layout",
        "pixels of background added right of the result"),
    ROW(extend_bottom, "", QUILTRA_TYPE_INT, QUILTRA_OP_RESIZE | QUILTRA_OP_CROP, 0, INT_MAX, NULL, "layout",
        "pixels of background added below the result"),
    ROW(extend_left, "", QUILTRA_TYPE_INT, QUILTRA_OP_RESIZE | QUILTRA_OP_CROP, 0, INT_MAX, NULL, "layout",
        "pixels of background added left of the result"),
    ROW(metadata, "", QUILTRA_TYPE_CHOICE, ALL_OPS, 0, 1, kMetadata, "output",
        "keep: the chosen input's EXIF (rewritten for the output) and XMP go into the output "
        "(0: drop)"),
    ROW(colour, "color", QUILTRA_TYPE_CHOICE, ALL_OPS, 0, 3, kColours, "output",
        "keep: the chosen input's ICC profile written, other inputs converted into it; srgb: "
        "inputs with a profile converted to sRGB; auto: srgb when the inputs' profiles differ, "
        "else keep (0: ignore profiles)"),
    ROW(shrink_on_load, "", QUILTRA_TYPE_FLAG, SCALING, 0, 1, NULL, "scaling",
        "decode a JPEG drawn at half its size or less at 1/2, 1/4 or 1/8 of it (not with nearest)"),
};
// Taken from the table itself, so a new row is within reach of quiltra_option_at without a count
// to update.
enum { OPTION_COUNT = sizeof kOptions / sizeof kOptions[0] };

// The int field a row describes (INT, FLAG and CHOICE rows are ints).
static int int_field(const quiltra_options *o, const quiltra_option_info *row) {
    // The whole field must lie inside the size the caller declared. A struct that ends before it
    // gives 0, the same as a field left unset.
    if (o->size < row->offset + row->field_size) return 0;
    int v;
    // The field is reached by byte offset, so it is copied out rather than read through a cast
    // pointer.
    memcpy(&v, (const char *)o + row->offset, sizeof v);
    return v;
}

// The row of the field at offset.
static const quiltra_option_info *row_at(size_t offset) {
    // A plain scan; offsets are unique because each row describes a different field.
    for (const quiltra_option_info &row : kOptions)
        if (row.offset == offset) return &row;
    // read_field treats this as a field nobody reads, so a field with a READ line but no row
    // silently stays 0.
    return NULL;
}

// Copies the field at offset into dst when operation op_bit reads it and
// the caller's options reach it; else dst stays 0.
static void read_field(const quiltra_options *o, unsigned op_bit, size_t offset, void *dst, size_t size) {
    // dst is written only when every condition holds, so the caller must have zeroed it first.
    // With o NULL nothing is copied and the call runs on defaults. size is that of the
    // destination, which therefore has to be as wide as the field.
    const quiltra_option_info *row = row_at(offset);
    if (o && row && (row->operations & op_bit) && o->size >= offset + size)
        memcpy(dst, (const char *)o + offset, size);
}

// Returns 1 when the row's value is acceptable, 0 with the error set. Only INT and CHOICE are held
// to a range here; flags may hold any int, since read_options reduces them to 0 or 1. A field
// beyond the caller's size reads as 0, which lies in the range of every INT and CHOICE row, so a
// short struct does not fail.
static int check_row(const char *op, const quiltra_options *o, const quiltra_option_info *row) {
    if (!o || (row->type != QUILTRA_TYPE_INT && row->type != QUILTRA_TYPE_CHOICE)) return 1;
    int v = int_field(o, row);
    if (v >= row->min && v <= row->max) return 1;
    // No int exceeds INT_MAX, so with that max only the lower bound can have failed and the
    // message names it alone: a gap of -1 gives "gap must be >= 0", while a jpeg_quality of 101
    // gives "jpeg_quality must be 0..100".
    if (row->max == INT_MAX)
        return set_err(QUILTRA_E_ARGUMENT, "%s: %s must be >= %d", op, row->name, (int)row->min), 0;
    return set_err(QUILTRA_E_ARGUMENT, "%s: %s must be %d..%d", op, row->name, (int)row->min,
                   (int)row->max),
           0;
}

// Checks the destination apart from any option; out must not be NULL. Format 0 passes the range
// test and means the format is to come from the path, which is why the extension is looked at only
// in that case.
static int check_output(const char *op, const quiltra_output *out) {
    // Relies on QUILTRA_FORMAT_WEBP being the highest format value; a format added after it would
    // be refused until this bound moves.
    if (out->format < 0 || out->format > QUILTRA_FORMAT_WEBP)
        return set_err(QUILTRA_E_ARGUMENT, "%s: unknown output format %d", op, out->format), 0;
    if (out->format == QUILTRA_FORMAT_RGBA && out->path)
        return set_err(QUILTRA_E_ARGUMENT, "%s: RGBA output is memory only", op), 0;
    // A name the format would come from but the writer cannot honour.
    const char *ext = !out->format && out->path ? unwritable_extension(out->path) : NULL;
    if (ext) return set_err(QUILTRA_E_ARGUMENT, "%s: cannot write .%s files: %s", op, ext, out->path), 0;
    return 1;
}

// Turns the caller's options into *c for one operation. All checks run before *c is touched, so on
// a 0 return it is left as it was and the error is set. o may be NULL for defaults throughout; out
// may not.
int read_options(const char *op, unsigned op_bit, const quiltra_options *o,
                 const quiltra_output *out, call_options *c) {
    int output_checked = 0;
    // The table's order decides which error is reported when several values are wrong, so moving a
    // row can change the message a caller sees.
    for (const quiltra_option_info &row : kOptions) {
        // The first row outside the "output" group, at present anchor, triggers the output check,
        // whether or not the operation reads that row. So a jpeg_quality of 101 is reported before
        // an unknown format, but the unknown format before a gap of -1. Output rows further down,
        // such as max_canvas_pixels, come after it.
        if (!output_checked && strcmp(row.group, "output") != 0) {
            if (!check_output(op, out)) return 0;
            output_checked = 1;
        }
        // A field the operation does not read is not checked either: a gap of -1 passes in a
        // resize and has no effect.
        if ((row.operations & op_bit) && !check_row(op, o, &row)) return 0;
    }
    // Reached with the check still undone only if every row belonged to the "output" group; it
    // keeps the check from being lost should the table change.
    if (!output_checked && !check_output(op, out)) return 0;

    // A field the operation does not read stays 0 here, whatever it holds.
#define READ(field, dst) read_field(o, op_bit, offsetof(quiltra_options, field), &(dst), sizeof(dst))
    // Must come before the READ lines, which leave their destination alone when a field is absent
    // or not read by the operation.
    memset(c, 0, sizeof *c);
    // These go through locals because 0 means a default for some of them and the others need
    // converting before they are stored.
    int quality = 0, effort = 0, durable = 0, threads = 0, webp_quality = 0, webp_lossless = 0;
    READ(jpeg_quality, quality), READ(png_effort, effort), READ(durable, durable);
    READ(webp_quality, webp_quality), READ(webp_lossless, webp_lossless);
    READ(background, c->background), READ(flatten, c->flatten), READ(orient, c->orient);
    READ(anchor, c->anchor), READ(align, c->align), READ(filter, c->filter), READ(enlarge, c->enlarge);
    READ(gap, c->gap), READ(margin, c->margin), READ(skip_unreadable, c->skip), READ(layout, c->layout);
    READ(cell_width, c->cell_width), READ(cell_height, c->cell_height);
    READ(clip, c->clip), READ(pad, c->pad);
    READ(threads, threads), READ(progress, c->progress), READ(progress_context, c->progress_context);
    READ(max_pixels, c->load.max_pixels), READ(max_canvas_pixels, c->max_canvas_pixels), READ(cancel, c->cancel);
    READ(caption, c->caption), READ(captions, c->captions), READ(font, c->font), READ(font_data, c->font_data);
    READ(font_size, c->font_size), READ(caption_colour, c->caption_colour), READ(caption_layout, c->caption_layout);
    READ(blend_mode, c->blend_mode), READ(tile, c->tile), READ(fit, c->fit);
    // The extend array runs clockwise from the top: top, right, bottom, left.
    READ(extend_top, c->extend[0]), READ(extend_right, c->extend[1]);
    READ(extend_bottom, c->extend[2]), READ(extend_left, c->extend[3]);
    READ(metadata, c->metadata), READ(colour, c->colour);
    READ(shrink_on_load, c->load.shrink);
#undef READ
    // The colour's lowest byte is its alpha, so this is opaque black. As 0 stands for unset, a
    // wholly transparent black cannot be asked for here; background has no such step, and its 0
    // stays transparent black.
    if (!c->caption_colour) c->caption_colour = 0x000000FF;
    // Assigns the whole structure, so it has to precede the lines that set single members. Quality
    // and effort replace the defaults only when non-zero.
    c->write = default_write_settings();
    if (quality) c->write.jpeg_quality = quality;
    if (effort) c->write.png_level = effort;
    c->write.durable = durable != 0;
    // Passed on even when 0, unlike jpeg_quality, so the meaning of 0 is left to the code that
    // uses the setting.
    c->write.webp_quality = webp_quality;
    c->write.webp_lossless = webp_lossless != 0;
    // Flags arrive as any int; after this step they are exactly 0 or 1. The copy into
    // c->load.orient below relies on it having run.
    c->flatten = c->flatten != 0, c->orient = c->orient != 0, c->enlarge = c->enlarge != 0;
    c->skip = c->skip != 0, c->clip = c->clip != 0, c->pad = c->pad != 0, c->tile = c->tile != 0;
    // The raw request may be 0 or negative, so it is resolved once here and the writer gets the
    // same result as the call.
    c->threads = call_threads(threads);
    c->write.threads = c->threads;
    c->write.cancel = c->cancel;
    c->load.orient = c->orient;
    c->load.metadata = c->metadata;
    c->load.colour = c->colour;
    // Loading is given one thread whatever the call asked for; the call's own count stays in
    // c->threads.
    c->load.threads = 1;
    // Nearest sampling keeps its rule: source pixels as stored.
    c->load.shrink = c->load.shrink != 0 && c->filter != QUILTRA_FILTER_NEAREST;
    return 1;
}

// ---------------------------------------------------------------------------
// The table as data, for the tool and the bindings.

static int has_alias(const char *aliases, const char *name) {
    // Lengths are compared before bytes, so a prefix never matches. Looking for "text_color" (10
    // characters) in "caption_color text_colour text_color" passes over words of 13 and 11
    // characters and matches the third.
    size_t n = strlen(name);
    for (const char *p = aliases; *p;) {
        size_t len = strcspn(p, " ");
        if (len == n && memcmp(p, name, n) == 0) return 1;
        p += len;
        // Skips one separator, or nothing at the end of the string. Aliases must be parted by
        // single spaces: a double one would yield an empty word, which an empty name would match.
        p += *p == ' ';
    }
    return 0;
}

// Tries the text as a name first and only then as a number, so a name always wins. *value is
// written only on success.
static int set_choice(const quiltra_option_info *row, const char *text, int *value) {
    int64_t number;
    for (const quiltra_choice *c = row->choices; c->name; c++)
        if (same_name(text, c->name)) return *value = c->value, 1;
    if (!parse_int_text(text, &number)) return 0;
    // A number counts only if some entry carries it; the row's min and max play no part. The
    // comparison is made in 64 bits, so a number too large for an int cannot be cut down to a
    // valid choice.
    for (const quiltra_choice *c = row->choices; c->name; c++)
        if (c->value == number) return *value = c->value, 1;
    return 0;
}

// "NAME: 'TEXT' is not one of a, b, c".
static int choice_failed(const quiltra_option_info *row, const char *text) {
    // The longest list, the 27 names of kBlendModes, takes 244 characters with its separators,
    // which leaves little room in 256. Longer lists are cut, not overrun.
    char names[256] = "";
    size_t used = 0;
    for (const quiltra_choice *c = row->choices; c->name; c++) {
        int n = snprintf(names + used, sizeof names - used, "%s%s", used ? ", " : "", c->name);
        // snprintf returns the length it wanted, so a result as large as the space left means the
        // name was cut. Stopping here keeps used inside the buffer, and the text is still
        // terminated.
        if (n < 0 || (size_t)n >= sizeof names - used) break;
        used += (size_t)n;
    }
    return set_err(QUILTRA_E_ARGUMENT, "%s: '%s' is not one of %s", row->name, text, names), 0;
}

extern "C" {

// Callers can list the options by counting up from 0 until NULL. The index is the row's place in
// the table, so it shifts when a row is inserted before it; the name is the steadier key. The row
// is static and must not be freed.
QUILTRA_API const quiltra_option_info *quiltra_option_at(int index) {
    return index >= 0 && index < OPTION_COUNT ? &kOptions[index] : NULL;
}

// Matches the name or an alias exactly, case included. Not finding one returns NULL without
// setting an error; quiltra_option_set adds the message.
QUILTRA_API const quiltra_option_info *quiltra_option_find(const char *name) {
    if (!name) return NULL;
    for (const quiltra_option_info &row : kOptions)
        if (strcmp(row.name, name) == 0 || has_alias(row.aliases, name)) return &row;
    return NULL;
}

// Sets one field from text: 1 with the error cleared, or 0 with it set. The field is written only
// after its text has been parsed and accepted, so a failure leaves the options as they were.
// o->size must be filled in beforehand, because it decides which fields may be written.
QUILTRA_API int quiltra_option_set(quiltra_options *o, const char *name, const char *text) {
    if (!o || !name || !text) return set_err(QUILTRA_E_ARGUMENT, "NULL options/name/value"), 0;
    const quiltra_option_info *row = quiltra_option_find(name);
    if (!row) return set_err(QUILTRA_E_ARGUMENT, "unknown option '%s'", name), 0;
    if (row->type == QUILTRA_TYPE_POINTER)
        return set_err(QUILTRA_E_ARGUMENT, "%s: set in code only", row->name), 0;
    // Without this, setting a field the caller's struct is too short to have would write past its
    // end.
    if (o->size < row->offset + row->field_size)
        return set_err(QUILTRA_E_ARGUMENT, "%s: not in these options", row->name), 0;
    char *field = (char *)o + row->offset;
    // Since only the pointer is stored, the text has to stay valid and unchanged for as long as
    // these options are used.
    if (row->type == QUILTRA_TYPE_TEXT) {
        // The caller's text itself, not a copy: the options own nothing.
        memcpy(field, &text, sizeof text);
        return clear_err(), 1;
    }
    if (row->type == QUILTRA_TYPE_COLOUR) {
        uint32_t colour;
        if (!parse_colour_text(text, &colour))
            return set_err(QUILTRA_E_ARGUMENT,
                           "%s: '%s' is not a colour (#rrggbb, #rrggbbaa, #rgb, #rgba, r,g,b[,a] "
                           "with each 0..255, or a CSS colour name)",
                           row->name, text),
                   0;
        // A colour that parses to 0 is stored as such, and for caption_colour read_options then
        // takes it as unset and uses opaque black.
        memcpy(field, &colour, sizeof colour);
        return clear_err(), 1;
    }
    if (row->type == QUILTRA_TYPE_UINT64) {
        int64_t v;
        // A leading minus is refused outright, so "-0" fails too. v is looked at only after
        // parsing has succeeded, and the row's bounds are compared in 64 bits.
        if (text[0] == '-' || !parse_int_text(text, &v) || v < row->min || v > row->max)
            return set_err(QUILTRA_E_ARGUMENT, "%s: '%s' is not an integer from %lld to %lld", row->name,
                           text, (long long)row->min, (long long)row->max),
                   0;
        // The UINT64 rows have a min of 0, so v is not negative here and the conversion keeps its
        // value.
        uint64_t u = (uint64_t)v;
        memcpy(field, &u, sizeof u);
        return clear_err(), 1;
    }
    // FLAG, CHOICE and INT all end in this one int and share the copy at the end.
    int value = 0;
    if (row->type == QUILTRA_TYPE_FLAG) {
        if (!parse_flag_text(text, &value))
            return set_err(QUILTRA_E_ARGUMENT, "%s: '%s' is not a flag (1, 0, true, false, yes, no, on, off)",
                           row->name, text),
                   0;
    } else if (row->type == QUILTRA_TYPE_CHOICE) {
        if (!set_choice(row, text, &value)) return choice_failed(row, text);
    } else {
        int64_t v;
        // The range is tested before narrowing: "4294967297" for jpeg_quality is refused as above
        // 100, where a cast to int first would typically have made it 1.
        if (!parse_int_text(text, &v) || v < row->min || v > row->max)
            return set_err(QUILTRA_E_ARGUMENT, "%s: '%s' is not an integer from %lld to %lld", row->name,
                           text, (long long)row->min, (long long)row->max),
                   0;
        // Every INT row's bounds lie within int, so the cast loses nothing.
        value = (int)v;
    }
    // Copies the size of an int, so a new type that falls through to here must have an int field.
    memcpy(field, &value, sizeof value);
    return clear_err(), 1;
}

}  // extern "C"
