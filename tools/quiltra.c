/* quiltra: the command-line tool. A host like any other: it parses its
   arguments, calls the public API (an operation, or quiltra_probe_ex for
   probe) and reports the result. Its flags, their help lines and which
   command takes which are built from the library's option table
   (quiltra_option_at), beside the few arguments of its own below.

   Exit status: 0 done, 1 the job failed (the library's text, a list or an
   image that cannot be read, or standard output that cannot be written),
   2 the command line is wrong, 3 done with unreadable images skipped
   (--skip-unreadable), 130 or 143 cancelled by SIGINT (Ctrl-C) or
   SIGTERM. */
#define _XOPEN_SOURCE 700

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "quiltra.h"

#include "layer_args.h"

enum { EXIT_OK = 0, EXIT_JOB = 1, EXIT_USAGE = 2, EXIT_SKIPPED = 3 };

/* ------------------------------------------------------------------------
   The commands. */

enum command { CMD_OVERLAY, CMD_BLEND, CMD_CONCAT, CMD_GRID, CMD_RESIZE, CMD_TEXT, CMD_COMPOSITE, CMD_CROP, CMD_PROBE,
               CMD_COUNT };
#define ON(cmd) (1u << (cmd))
#define ON_OPERATIONS                                                                                   \
    (ON(CMD_OVERLAY) | ON(CMD_BLEND) | ON(CMD_CONCAT) | ON(CMD_GRID) | ON(CMD_RESIZE) | ON(CMD_TEXT) | \
     ON(CMD_COMPOSITE) | ON(CMD_CROP))
#define ON_LISTS (ON(CMD_CONCAT) | ON(CMD_GRID))

struct command_info {
    const char *name;
    const char *alias;    /* another name for it, or NULL */
    unsigned operation;   /* QUILTRA_OP_* bit, 0 for probe */
    const char *args;     /* the positional part of the usage line */
    int inputs;           /* fixed number of input paths; -1: a list */
    const char *about;    /* what it does, a paragraph */
    const char *examples; /* example lines */
};

static const struct command_info COMMANDS[CMD_COUNT] = {
    {"overlay", NULL, QUILTRA_OP_OVERLAY, "BASE TOP OUT", 2,
     "Composites TOP over BASE with TOP's top-left pixel at column --x, row\n"
     "--y of BASE (measured inward from --anchor), and writes OUT. The\n"
     "canvas grows right and down to hold all of TOP unless --clip; parts at\n"
     "negative offsets are cut off. BASE or TOP may be '-', an image read\n"
     "from standard input.\n",
     "  quiltra overlay photo.jpg logo.png out.jpg --x 20 --y 20 --opacity 0.8\n"
     "  quiltra overlay photo.jpg mark.png out.jpg --anchor bottom-right --x 20 --y 20 --clip\n"
     "  cat photo.jpg | quiltra overlay - logo.png - --format jpeg > out.jpg\n"},
    {"blend", NULL, QUILTRA_OP_BLEND, "A B OUT", 2,
     "Cross-fades A and B, every channel including alpha, on a canvas as\n"
     "large as the larger of both, and writes OUT. Where an image does not\n"
     "reach, it counts as the background. A or B may be '-', an image read\n"
     "from standard input.\n",
     "  quiltra blend day.jpg night.jpg dusk.jpg --alpha 0.3\n"},
    {"concat", NULL, QUILTRA_OP_CONCAT, "IMAGE... -o OUT", -1,
     "Joins the images in list order, side by side and top aligned, or\n"
     "stacked and left aligned, and writes OUT. In the list, @FILE reads one\n"
     "path per line from FILE and '-' reads them from standard input.\n",
     "  quiltra concat a.png b.jpg c.bmp -o strip.png\n"
     "  quiltra concat @pages.txt --vertical --background white -o column.jpg\n"
     "  quiltra concat before.jpg after.jpg --gap 10 --align centre -o pair.png\n"},
    {"grid", NULL, QUILTRA_OP_GRID, "IMAGE... -o OUT", -1,
     "Lays the images out row by row in cells of --cell pixels, --columns to\n"
     "a row, shrinking any image larger than its cell (never enlarging unless\n"
     "--enlarge) and placing it at --anchor, and writes OUT. In the list,\n"
     "@FILE reads one path per line from FILE and '-' reads them from\n"
     "standard input.\n",
     "  quiltra grid photos/*.jpg --columns 8 --cell 200 -o sheet.jpg\n"
     "  find photos -name '*.jpg' | sort | quiltra grid - --gap 8 --background '#222' -o sheet.jpg\n"
     "  quiltra grid icons/*.png --cell 32 --filter nearest --layout atlas.json -o atlas.png\n"},
    {"resize", NULL, QUILTRA_OP_RESIZE, "IMAGE OUT", 1,
     "Scales IMAGE to fit inside --width x --height keeping its aspect ratio\n"
     "(a side not given is free), never enlarging unless --enlarge, and\n"
     "writes OUT. With --pad the result is exactly that size, the image at\n"
     "--anchor. IMAGE may be '-', an image read from standard input.\n",
     "  quiltra resize photo.jpg thumb.jpg --width 200 --height 200\n"
     "  quiltra resize photo.jpg tile.png --width 256 --height 256 --pad --background white\n"},
    {"text", NULL, QUILTRA_OP_TEXT, "BASE OUT", 1,
     "Draws --text over BASE, its box's top-left at column --x, row --y\n"
     "(measured inward from --anchor), in --caption-colour at --opacity, and\n"
     "writes OUT at BASE's size: a watermark. The font is --font (a TrueType\n"
     "or OpenType file) or DejaVu Sans, --font-size pixels to the em (32 by\n"
     "default). BASE may be '-', an image read from standard input.\n",
     "  quiltra text photo.jpg out.jpg --text '\xc2\xa9 2027 Name' --anchor bottom-right --x 20 --y 20 --opacity 0.5\n"
     "  quiltra text scan.png out.png --text 'DRAFT' --font-size 120 --caption-colour '#ff000080' --anchor centre\n"},
    {"composite", NULL, QUILTRA_OP_COMPOSITE, "BASE OUT", 1,
     "Draws the layers given by --layer (each FILE[:x,y][:anchor][:mode]\n"
     "[:opacity][:tile], in order) or --layers (a JSON list) over BASE on one\n"
     "canvas, and writes OUT. Each layer is anchored against the canvas as it\n"
     "stands and grows it right and down unless --clip (a tiled one never\n"
     "does): the same bytes as overlaying them one after another. The fields\n"
     "after FILE are told apart by their form: x,y offsets, an anchor name,\n"
     "a blend mode name (over, multiply, screen, ... dest-in, xor), an\n"
     "opacity 0..1 and the word tile; a file name ending in such a part is\n"
     "given with a ':' after it. BASE may be '-', an image read from standard\n"
     "input.\n",
     "  quiltra composite photo.jpg -o out.jpg --layer logo.png:20,20:bottom-right:0.8\n"
     "  quiltra composite photo.jpg -o out.jpg --layer mark.png:0,0:centre:multiply:0.3:tile\n"
     "  quiltra composite card.png -o out.png --layers layers.json\n"},
    {"crop", NULL, QUILTRA_OP_CROP, "IMAGE OUT", 1,
     "Cuts the --width x --height rectangle whose top-left is at --x, --y out\n"
     "of IMAGE (a side not given reaches the image's edge; the rectangle must\n"
     "lie inside the image) and writes OUT, with --extend-top, --extend-right,\n"
     "--extend-bottom and --extend-left pixels of --background added at the\n"
     "edges. IMAGE may be '-', an image read from standard input.\n",
     "  quiltra crop photo.jpg face.jpg --x 120 --y 40 --width 256 --height 256\n"
     "  quiltra crop photo.jpg framed.jpg --extend-top 20 --extend-bottom 20 --background white\n"},
    {"probe", "info", 0, "FILE...", -1,
     "Prints one line for each FILE, read from its header: width, height,\n"
     "format, EXIF orientation (1..8), the upright width and height (the\n"
     "sides swapped for orientations 5..8) and the path, separated by\n"
     "spaces; in the path a backslash, a tab, a line break and every other\n"
     "control byte are written as \\\\, \\t, \\n, \\r and \\xHH, so each file is\n"
     "one line. FILE '-' reads an image from standard input. A file that\n"
     "cannot be read is reported on standard error and the others are still\n"
     "printed; the exit status is then 1.\n",
     "  quiltra probe photo.jpg logo.png\n"
     "  curl -s https://example.com/a.png | quiltra probe - --json\n"},
};

static const char TOOL_HELP_HEAD[] =
    "usage: quiltra COMMAND ARGS... [OPTIONS]\n"
    "       quiltra COMMAND --help\n"
    "       quiltra --help | --version\n"
    "\n"
    "Composes image files (JPEG, PNG, BMP, WebP, GIF, HEIC and AVIF in; the\n"
    "output's extension or --format picks JPEG, PNG, BMP or WebP out).\n"
    "\n"
    "commands:\n";

static const char TOOL_HELP_TAIL[] =
    "\n"
    "Every command that writes takes its output as -o OUT (--output OUT);\n"
    "overlay, blend, resize, composite and crop also take it as their last\n"
    "path. Options may come before or after the other arguments; '--' ends\n"
    "them. '-' as an input reads that image from standard input; OUT '-'\n"
    "writes standard output.\n"
    "\n"
    "exit status: 0 done, 1 the job failed, 2 the command line is wrong,\n"
    "3 done but unreadable images were skipped (concat and grid with\n"
    "--skip-unreadable), 130 cancelled by Ctrl-C (SIGINT), 143 by SIGTERM;\n"
    "a cancelled job writes nothing\n"
    "\n"
    "examples:\n"
    "  quiltra overlay photo.jpg logo.png out.jpg --x 20 --y 20 --opacity 0.8\n"
    "  quiltra grid photos/*.jpg --columns 8 --cell 200 -o sheet.jpg\n"
    "  quiltra resize photo.jpg thumb.jpg --width 200 --height 200\n";

/* The tool's own defaults where they differ from the library's zero:
   photos come out upright and scaled images smooth, and keep their
   metadata and colour, as users expect of a command (ImageMagick and
   libvips keep them too). Each is an option value text, set before the
   command line is read, so the command line overrides it. */
static const struct {
    const char *option, *value;
} TOOL_DEFAULTS[] = {
    {"orient", "1"},
    {"filter", "area"},
    /* Limits like Pillow's: an input of more than about 179 million pixels,
       or a canvas of more than 2^28 (1 GiB of pixels), is refused before
       anything of its size is allocated; 0 lifts either. */
    {"max_pixels", "178956970"},
    {"max_canvas_pixels", "268435456"},
    {"metadata", "keep"},
    {"colour", "auto"},
    {"shrink_on_load", "1"},
};

static const char *tool_default(const char *option) {
    for (size_t k = 0; k < sizeof TOOL_DEFAULTS / sizeof TOOL_DEFAULTS[0]; k++)
        if (strcmp(TOOL_DEFAULTS[k].option, option) == 0) return TOOL_DEFAULTS[k].value;
    return NULL;
}

/* ------------------------------------------------------------------------
   A growable list of paths. The strings are either argv entries or lines
   read from a list file; owned records which ones must be freed. */

struct path_list {
    char **items;
    unsigned char *owned;
    size_t count, cap;
};

static int list_push(struct path_list *l, char *path, int owned) {
    if (l->count == l->cap) {
        size_t cap = l->cap ? l->cap * 2 : 16;
        char **items = realloc(l->items, cap * sizeof *items);
        if (!items) return 0;
        l->items = items;
        unsigned char *own = realloc(l->owned, cap);
        if (!own) return 0;
        l->owned = own;
        l->cap = cap;
    }
    l->items[l->count] = path;
    l->owned[l->count] = (unsigned char)owned;
    l->count++;
    return 1;
}

static void list_free(struct path_list *l) {
    for (size_t i = 0; i < l->count; i++)
        if (l->owned[i]) free(l->items[i]);
    free(l->items);
    free(l->owned);
}

/* Appends every non-empty line of f, byte for byte, with only the line
   ending (\n or \r\n) removed. name is what messages call the source. */
static int read_list(struct path_list *l, FILE *f, const char *name) {
    char *line = NULL;
    size_t size = 0;
    ssize_t n;
    long lineno = 0;
    int ok = 1;
    errno = 0;
    while ((n = getline(&line, &size, f)) >= 0) {
        lineno++;
        if (n > 0 && line[n - 1] == '\n') {
            line[--n] = 0;
            if (n > 0 && line[n - 1] == '\r') line[--n] = 0;
        }
        if (n == 0) continue;
        if (memchr(line, 0, (size_t)n)) {
            fprintf(stderr, "quiltra: %s, line %ld: a path cannot hold a NUL byte\n", name, lineno);
            ok = 0;
            break;
        }
        char *copy = malloc((size_t)n + 1);
        if (!copy || !list_push(l, copy, 1)) {
            free(copy);
            fprintf(stderr, "quiltra: out of memory reading %s\n", name);
            ok = 0;
            break;
        }
        memcpy(copy, line, (size_t)n + 1);
        errno = 0;
    }
    if (ok && ferror(f)) {
        fprintf(stderr, "quiltra: cannot read %s: %s\n", name, strerror(errno ? errno : EIO));
        ok = 0;
    }
    free(line);
    return ok;
}


/* ------------------------------------------------------------------------
   Usage errors and the tool's own argument parsers. */

/* Says what is wrong, then the command's usage line and where to read
   more (cmd NULL: the tool's). */
static const struct command_info *s_usage_cmd;

__attribute__((format(printf, 1, 2)))
static int usage_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("quiltra: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    const struct command_info *c = s_usage_cmd;
    if (!c) {
        fputs("usage: quiltra COMMAND ARGS... [OPTIONS]\nTry 'quiltra --help'.\n", stderr);
    } else {
        fprintf(stderr, "usage: quiltra %s %s [OPTIONS]\n", c->name, c->args);
        fprintf(stderr, "Try 'quiltra %s --help'.\n", c->name);
    }
    return EXIT_USAGE;
}

/* Value parsers of the tool's own arguments: each takes the whole text or
   returns what it should have been, for the message. */
typedef const char *parse_fn(const char *s, void *out);

/* A file name, kept as given. */
static const char *parse_path(const char *s, void *out) {
    if (!*s) return "is not a file name";
    *(const char **)out = s;
    return NULL;
}

/* Any text, kept as given (empty too). */
static const char *parse_words(const char *s, void *out) {
    *(const char **)out = s;
    return NULL;
}

static const char *parse_int(const char *s, void *out) {
    static const char *const want = "is not an integer from -2147483648 to 2147483647";
    if (!*s || isspace((unsigned char)*s)) return want;
    char *end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (*end || errno == ERANGE || v < INT_MIN || v > INT_MAX) return want;
    *(int *)out = (int)v;
    return NULL;
}

/* A side or a count of at least 1. */
static const char *parse_side(const char *s, void *out) {
    int v;
    if (parse_int(s, &v) || v < 1) return "is not an integer from 1 to 2147483647";
    *(int *)out = v;
    return NULL;
}

/* The text a weight outside 0..1 is refused with; the Python binding
   gives the same. */
#define WEIGHT_HINT "is outside 0..1 (a weight: 0.5 is half, not 50)"

/* A weight from 0 to 1. Finite values only (the library leaves a NaN
   weight unsettled, and an infinite one is a typo), and nothing outside
   the range: 50 is far more likely meant as 50 % than as "clamp to 1". */
static const char *parse_weight(const char *s, void *out) {
    if (!*s || isspace((unsigned char)*s)) return "is not a finite float";
    char *end;
    errno = 0;
    float v = strtof(s, &end);
    if (*end || !isfinite(v)) return "is not a finite float"; /* overflow gives infinity */
    if (!(v >= 0.0f && v <= 1.0f)) return WEIGHT_HINT;
    *(float *)out = v;
    return NULL;
}

/* ASCII only: a locale must not change what a name means. */
static int same_name(const char *a, const char *b) {
    for (; *a && *b; a++, b++) {
        int ca = (unsigned char)*a, cb = (unsigned char)*b;
        if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
        if (ca != cb) return 0;
    }
    return *a == *b;
}

/* The grid's cells: N (square) or WxH. */
struct cell_size {
    int side, width, height; /* width and height 0: the side */
};
static const char *parse_cell(const char *s, void *out) {
    static const char *const want = "is not a cell size (N, or WxH with each from 1 to 2147483647)";
    struct cell_size *c = out;
    const char *x = strpbrk(s, "xX");
    if (!x) return parse_side(s, &c->side) ? want : (c->width = c->height = 0, NULL);
    char w[16];
    size_t n = (size_t)(x - s);
    if (n == 0 || n >= sizeof w) return want;
    memcpy(w, s, n);
    w[n] = 0;
    int cw, ch;
    if (parse_side(w, &cw) || parse_side(x + 1, &ch)) return want;
    c->width = cw, c->height = ch;
    return NULL;
}

/* The names --format takes (also listed by --list-options). */
static const struct {
    const char *name;
    int format;
} FORMAT_NAMES[] = {{"jpeg", QUILTRA_FORMAT_JPEG}, {"jpg", QUILTRA_FORMAT_JPEG}, {"png", QUILTRA_FORMAT_PNG},
                    {"bmp", QUILTRA_FORMAT_BMP}, {"webp", QUILTRA_FORMAT_WEBP}};

static const char *parse_format(const char *s, void *out) {
    for (size_t k = 0; k < sizeof FORMAT_NAMES / sizeof FORMAT_NAMES[0]; k++)
        if (same_name(s, FORMAT_NAMES[k].name)) return *(int *)out = FORMAT_NAMES[k].format, NULL;
    return "is not a format (jpeg, jpg, png, bmp or webp)";
}

/* Extensions of image formats the library cannot write: the library's own
   list (the header's "Output format"), which it refuses too. The tool
   refuses them first with advice, unless --format says what is wanted;
   other extensions keep the library's fallback. */
static const char *const UNWRITABLE[] = {
    "apng", "avif", "dds", "exr", "gif", "hdr", "heic", "heif", "ico", "j2k", "jp2", "jpf",
    "jpx", "jxl", "jxr", "pbm", "pcx", "pgm", "pnm", "ppm", "psd", "qoi", "svg", "tga",
    "tif", "tiff", "xcf",
};

/* The extension of path's last component, if it names one of UNWRITABLE. */
static const char *unwritable_extension(const char *path) {
    const char *base = strrchr(path, '/');
    const char *dot = strrchr(base ? base + 1 : path, '.');
    if (!dot) return NULL;
    for (size_t k = 0; k < sizeof UNWRITABLE / sizeof UNWRITABLE[0]; k++)
        if (same_name(dot + 1, UNWRITABLE[k])) return dot + 1;
    return NULL;
}

/* ------------------------------------------------------------------------
   The job: what the command line asked for. */

struct job {
    enum command cmd;
    const struct command_info *info;
    int x, y, columns, vertical, width, height;
    struct cell_size cell;
    float opacity, alpha;
    int format, json;
    const char *text;          /* --text TEXT, or NULL */
    int threads;               /* --threads N, or 0: one per CPU */
    int progress, no_progress; /* neither: by the terminal and the count */
    int strip;                 /* --strip: set, then metadata drop */
    const char *layout_path;   /* --layout FILE, or NULL */
    const char *output;        /* -o OUT, or NULL */
    struct layer_list {
        struct layer_arg *items;
        int count, cap;
    } layers;                  /* composite: --layer, in order */
    const char *layers_path;   /* composite: --layers FILE, or NULL */
    quiltra_options options;   /* the library's options, from the table */
    struct path_list args;     /* the input paths, lists expanded */
    int stdin_arg;             /* index in args of the image read from standard input, or -1 */
    int to_stdout;             /* OUT is '-' */
};

/* One --layer: appended to the job's list. */
static const char *parse_layer(const char *s, void *out) {
    static char why[400];
    struct layer_list *l = out;
    if (l->count == l->cap) {
        int cap = l->cap ? l->cap * 2 : 8;
        struct layer_arg *grown = cap > l->cap ? realloc(l->items, (size_t)cap * sizeof *grown) : NULL;
        if (!grown) return ": out of memory";
        l->items = grown, l->cap = cap;
    }
    char err[256];
    if (!layer_arg_parse(s, &l->items[l->count], err, sizeof err)) {
        snprintf(why, sizeof why, "is not FILE[:x,y][:anchor][:mode][:opacity][:tile] (%s)", err);
        return why;
    }
    l->count++;
    return NULL;
}

/* The tool's own arguments, beside the library's options. */
static const struct tool_option {
    const char *name;   /* "--x" */
    const char *alias;  /* a short form, or NULL */
    unsigned commands;  /* ON() bits */
    parse_fn *parse;    /* NULL: a flag, set to 1 */
    size_t field;       /* in struct job */
    const char *value;  /* the value's placeholder in help */
    const char *help;
} TOOL_OPTIONS[] = {
    {"--output", "-o", ON_OPERATIONS, parse_path, offsetof(struct job, output), "OUT",
     "write the result to OUT ('-': standard output)"},
    {"--x", NULL, ON(CMD_OVERLAY) | ON(CMD_TEXT) | ON(CMD_CROP), parse_int, offsetof(struct job, x), "N",
     "column of TOP's (or the text's) edge, counted inward from BASE's anchored edge (default 0, may be "
     "negative); crop: the rectangle's left column (default 0)"},
    {"--y", NULL, ON(CMD_OVERLAY) | ON(CMD_TEXT) | ON(CMD_CROP), parse_int, offsetof(struct job, y), "N",
     "row of TOP's (or the text's) edge, counted likewise (default 0, may be negative); crop: the "
     "rectangle's top row (default 0)"},
    {"--layer", NULL, ON(CMD_COMPOSITE), parse_layer, offsetof(struct job, layers), "LAYER",
     "one layer, FILE[:x,y][:anchor][:mode][:opacity][:tile] (defaults 0,0, top-left, over, 1, "
     "not tiled); give it once per layer, in drawing order"},
    {"--layers", NULL, ON(CMD_COMPOSITE), parse_path, offsetof(struct job, layers_path), "FILE",
     "the layers as a JSON list of file names or objects {\"image\", \"x\", \"y\", \"anchor\", "
     "\"mode\", \"opacity\", \"tile\"}, drawn before any --layer"},
    {"--opacity", NULL, ON(CMD_OVERLAY) | ON(CMD_TEXT), parse_weight, offsetof(struct job, opacity), "F",
     "scales TOP's (or the text's) alpha, 0..1 (default 1)"},
    {"--text", NULL, ON(CMD_TEXT), parse_words, offsetof(struct job, text), "TEXT",
     "the words to draw, UTF-8; '\\n' in them does not break lines, a real line break does"},
    {"--alpha", NULL, ON(CMD_BLEND), parse_weight, offsetof(struct job, alpha), "F",
     "the weight of B, 0..1 (default 0.5)"},
    {"--vertical", NULL, ON(CMD_CONCAT), NULL, offsetof(struct job, vertical), NULL,
     "stack the images instead of placing them side by side"},
    {"--columns", NULL, ON(CMD_GRID), parse_side, offsetof(struct job, columns), "N",
     "cells to a row (default 4)"},
    {"--cell", NULL, ON(CMD_GRID), parse_cell, offsetof(struct job, cell), "N|WxH",
     "cells of N x N pixels, or W wide and H tall (default 256)"},
    {"--width", NULL, ON(CMD_RESIZE) | ON(CMD_CROP), parse_side, offsetof(struct job, width), "W",
     "resize: the box's width in pixels; crop: the rectangle's (default: to the right edge)"},
    {"--height", NULL, ON(CMD_RESIZE) | ON(CMD_CROP), parse_side, offsetof(struct job, height), "H",
     "resize: the box's height in pixels (give at least one of the two; a side not given is free); "
     "crop: the rectangle's (default: to the bottom edge)"},
    {"--format", NULL, ON_OPERATIONS, parse_format, offsetof(struct job, format), "F",
     "write F: jpeg (or jpg), png, bmp or webp, whatever OUT is called; without it OUT's extension "
     "decides, else an input's format"},
    {"--threads", NULL, ON_OPERATIONS, parse_side, offsetof(struct job, threads), "N",
     "decode and compose on up to N threads (default: one per CPU this process may use; 1: this "
     "thread only); the bytes are the same for any N"},
    {"--progress", NULL, ON_OPERATIONS, NULL, offsetof(struct job, progress), NULL,
     "show a progress line on standard error (by default only on a terminal, for 16 images or more)"},
    {"--no-progress", NULL, ON_OPERATIONS, NULL, offsetof(struct job, no_progress), NULL,
     "never show it"},
    {"--strip", NULL, ON_OPERATIONS, NULL, offsetof(struct job, strip), NULL,
     "write no EXIF or XMP metadata (--metadata drop); the ICC profile follows --colour"},
    {"--layout", NULL, ON_LISTS, parse_path, offsetof(struct job, layout_path), "FILE",
     "write where each image landed as JSON: the canvas's width and height and, per input, its "
     "path and x, y, width, height (or error, for a skipped one)"},
    {"--json", NULL, ON(CMD_PROBE), NULL, offsetof(struct job, json), NULL,
     "print a JSON array of {\"path\", \"width\", \"height\", \"format\", \"orientation\", "
     "\"upright_width\", \"upright_height\"} objects instead, one for each file that was read; "
     "path bytes that are not UTF-8 are written as \\udc80..\\udcff (as Python's surrogateescape)"},
};
enum { TOOL_OPTION_COUNT = sizeof TOOL_OPTIONS / sizeof TOOL_OPTIONS[0] };

/* The commands that take a library option: those whose operation reads it. */
static unsigned option_commands(const quiltra_option_info *o) {
    unsigned on = 0;
    for (int c = 0; c < CMD_COUNT; c++)
        if (COMMANDS[c].operation & o->operations) on |= ON(c);
    return on;
}

/* "--jpeg-quality" for "jpeg_quality" (prefix "--" or "--no-"). */
static void flag_name(char *buf, size_t size, const char *prefix, const char *name) {
    snprintf(buf, size, "%s%s", prefix, name);
    for (char *p = buf + strlen(prefix); *p; p++)
        if (*p == '_') *p = '-';
}

/* Whether a tool argument takes the flag name: then the library's option
   of that name is the tool's own (threads). */
static const struct tool_option *tool_option_named(const char *flag, size_t len) {
    for (int k = 0; k < TOOL_OPTION_COUNT; k++) {
        const struct tool_option *t = &TOOL_OPTIONS[k];
        if ((strlen(t->name) == len && strncmp(t->name, flag, len) == 0) ||
            (t->alias && strlen(t->alias) == len && strncmp(t->alias, flag, len) == 0))
            return t;
    }
    return NULL;
}

/* The library options the tool offers as flags: every one set from a value
   text, but those a tool argument stands for. */
static int offered(const quiltra_option_info *o) {
    char flag[64];
    flag_name(flag, sizeof flag, "--", o->name);
    return o->type != QUILTRA_TYPE_POINTER && !tool_option_named(flag, strlen(flag));
}

/* The library option whose flag (or an alias's, or a flag's --no- form)
   is flag[0..len); *negated when it was the --no- form. */
static const quiltra_option_info *library_option_named(const char *flag, size_t len, int *negated) {
    for (int i = 0; quiltra_option_at(i); i++) {
        const quiltra_option_info *o = quiltra_option_at(i);
        if (!offered(o)) continue;
        char name[64];
        const char *names = o->aliases;
        for (int pass = 0;; pass++) {
            /* Pass 0 is the field's own name, then each alias. */
            size_t n = pass == 0 ? strlen(o->name) : strcspn(names, " ");
            if (pass > 0 && n == 0) break;
            char word[48];
            snprintf(word, sizeof word, "%.*s", (int)n, pass == 0 ? o->name : names);
            if (pass > 0) names += n + (names[n] == ' ');
            for (int neg = 0; neg <= (o->type == QUILTRA_TYPE_FLAG); neg++) {
                flag_name(name, sizeof name, neg ? "--no-" : "--", word);
                if (strlen(name) == len && strncmp(name, flag, len) == 0) return *negated = neg, o;
            }
        }
    }
    return NULL;
}

/* Takes option argv[*i] for the job's command; the option's value is the
   text after '=' or the next argument, whatever it looks like (so --x -20
   works). Returns 0 on success or the usage exit status. */
static int take_option(struct job *j, int argc, char **argv, int *i) {
    const char *arg = argv[*i];
    const char *eq = strncmp(arg, "--", 2) == 0 ? strchr(arg, '=') : NULL;
    size_t len = eq ? (size_t)(eq - arg) : strlen(arg);
    const char *value = eq ? eq + 1 : NULL;
    const char *cmd = j->info->name;

    const struct tool_option *t = tool_option_named(arg, len);
    int negated = 0;
    const quiltra_option_info *o = t ? NULL : library_option_named(arg, len, &negated);
    if (!t && !o) return usage_error("unknown option '%.*s'", (int)len, arg);
    unsigned commands = t ? t->commands : option_commands(o);
    if (!(commands & ON(j->cmd))) return usage_error("%.*s is not an option of %s", (int)len, arg, cmd);

    int is_flag = t ? t->parse == NULL : o->type == QUILTRA_TYPE_FLAG;
    if (is_flag) {
        if (eq) return usage_error("%.*s takes no value: '%s'", (int)len, arg, arg);
        if (t) {
            *(int *)((char *)j + t->field) = 1;
            /* Of --progress and --no-progress, the last one given counts. */
            if (t->field == offsetof(struct job, progress)) j->no_progress = 0;
            if (t->field == offsetof(struct job, no_progress)) j->progress = 0;
            /* --strip stands for --metadata drop: of the two, the last one
               given counts. */
            if (t->field == offsetof(struct job, strip)) quiltra_option_set(&j->options, "metadata", "drop");
            return 0;
        }
        quiltra_option_set(&j->options, o->name, negated ? "0" : "1");
        return 0;
    }
    if (!value) {
        if (*i + 1 >= argc) return usage_error("%.*s needs a value", (int)len, arg);
        value = argv[++*i];
    }
    if (t) {
        const char *want = t->parse(value, (char *)j + t->field);
        return want ? usage_error("%.*s: '%s' %s", (int)len, arg, value, want) : 0;
    }
    if (quiltra_option_set(&j->options, o->name, value)) return 0;
    /* The library's text starts with the field's name: the flag stands
       there instead. */
    const char *text = quiltra_last_error();
    size_t skip = strlen(o->name);
    if (strncmp(text, o->name, skip) == 0 && strncmp(text + skip, ": ", 2) == 0) text += skip + 2;
    return usage_error("%.*s: %s", (int)len, arg, text);
}

/* ------------------------------------------------------------------------
   Help texts, made from the same tables as the parsing. */

/* Prints "  FLAGS  HELP" with the help wrapped at 78 columns, indented. */
static void put_help_line(FILE *f, const char *flags, const char *help) {
    enum { INDENT = 22, WIDTH = 78 };
    int col = fprintf(f, "  %s", flags);
    if (col >= INDENT) fputc('\n', f), col = 0;
    while (*help) {
        fprintf(f, "%*s", INDENT - col, "");
        col = INDENT;
        size_t room = WIDTH - INDENT, n = strlen(help);
        if (n > room) {
            n = room;
            while (n > 0 && help[n] != ' ') n--;
            if (n == 0) n = strcspn(help, " ");
        }
        fprintf(f, "%.*s\n", (int)n, help);
        col = 0;
        help += n;
        while (*help == ' ') help++;
    }
    if (col) fputc('\n', f);
}

/* The flags (the option's, its aliases', and the --no- form where the
   tool turns it on) and the help text of one library option, as the help
   and --list-options show them. */
static void library_option_text(const quiltra_option_info *o, char *flags, size_t flags_size, char *help,
                                size_t help_size) {
    char name[64];
    flag_name(name, sizeof name, "--", o->name);
    const char *value = o->type == QUILTRA_TYPE_INT || o->type == QUILTRA_TYPE_UINT64 ? " N"
                        : o->type == QUILTRA_TYPE_COLOUR ? " C"
                        : o->type == QUILTRA_TYPE_CHOICE ? " NAME" : o->type == QUILTRA_TYPE_TEXT ? " TEXT" : "";
    int n = snprintf(flags, flags_size, "%s%s", name, value);
    for (const char *a = o->aliases; *a && n > 0 && (size_t)n < flags_size;) {
        size_t len = strcspn(a, " ");
        char word[48], alias[64];
        snprintf(word, sizeof word, "%.*s", (int)len, a);
        flag_name(alias, sizeof alias, "--", word);
        n += snprintf(flags + n, flags_size - (size_t)n, ", %s", alias);
        a += len + (a[len] == ' ');
    }
    const char *dflt = tool_default(o->name);
    /* The --no- form matters where the tool turns the option on. */
    if (o->type == QUILTRA_TYPE_FLAG && dflt) {
        flag_name(name, sizeof name, "--no-", o->name);
        if (n > 0 && (size_t)n < flags_size) snprintf(flags + n, flags_size - (size_t)n, ", %s", name);
    }
    n = snprintf(help, help_size, "%s", o->summary);
    if (o->type == QUILTRA_TYPE_CHOICE && n > 0) {
        n += snprintf(help + n, help_size - (size_t)n, "; NAME: ");
        for (const quiltra_choice *c = o->choices; c->name && (size_t)n < help_size; c++)
            n += snprintf(help + n, help_size - (size_t)n, "%s%s", c == o->choices ? "" : ", ", c->name);
    }
    if (o->type == QUILTRA_TYPE_COLOUR && n > 0)
        n += snprintf(help + n, help_size - (size_t)n,
                      "; C: #rrggbb, #rrggbbaa, #rgb, #rgba, r,g,b[,a] (0..255) or a CSS name such as white");
    if (dflt && n > 0 && (size_t)n < help_size)
        snprintf(help + n, help_size - (size_t)n, o->type == QUILTRA_TYPE_FLAG ? " (on by default)" : " (default: %s)", dflt);
}

/* The help line of one library option for the tool. */
static void put_library_option(FILE *f, const quiltra_option_info *o) {
    char flags[160], help[640];
    library_option_text(o, flags, sizeof flags, help, sizeof help);
    put_help_line(f, flags, help);
}

static const char *const GROUPS[][2] = {
    {"layout", "layout options"}, {"scaling", "scaling options"}, {"input", "input options"},
    {"text", "text options"}, {"output", "output options"}, {"call", "job options"},
};

static void put_command_help(FILE *f, enum command cmd) {
    const struct command_info *c = &COMMANDS[cmd];
    fprintf(f, "usage: quiltra %s %s [OPTIONS]\n", c->name, c->args);
    if (c->inputs >= 0 && c->operation) fprintf(f, "       quiltra %s %.*s -o OUT [OPTIONS]\n", c->name,
                                               (int)(strlen(c->args) - strlen(" OUT")), c->args);
    fprintf(f, "\n%s", c->about);
    fputs("\noptions:\n", f);
    for (int k = 0; k < TOOL_OPTION_COUNT; k++) {
        const struct tool_option *t = &TOOL_OPTIONS[k];
        if (!(t->commands & ON(cmd)) || strcmp(t->name, "--threads") == 0 || strstr(t->name, "progress")) continue;
        char flags[64];
        if (t->alias) snprintf(flags, sizeof flags, "%s, %s%s%s", t->alias, t->name, t->value ? " " : "", t->value ? t->value : "");
        else snprintf(flags, sizeof flags, "%s%s%s", t->name, t->value ? " " : "", t->value ? t->value : "");
        put_help_line(f, flags, t->help);
    }
    for (size_t g = 0; g < sizeof GROUPS / sizeof GROUPS[0]; g++) {
        int shown = 0;
        for (int i = 0; quiltra_option_at(i); i++) {
            const quiltra_option_info *o = quiltra_option_at(i);
            if (!offered(o) || strcmp(o->group, GROUPS[g][0]) != 0 || !(option_commands(o) & ON(cmd))) continue;
            if (!shown++) fprintf(f, "\n%s:\n", GROUPS[g][1]);
            put_library_option(f, o);
        }
        /* The tool's own job options sit with the library's. */
        if (strcmp(GROUPS[g][0], "call") == 0 && c->operation) {
            if (!shown++) fprintf(f, "\n%s:\n", GROUPS[g][1]);
            for (int k = 0; k < TOOL_OPTION_COUNT; k++) {
                const struct tool_option *t = &TOOL_OPTIONS[k];
                if (strcmp(t->name, "--threads") != 0 && !strstr(t->name, "progress")) continue;
                char flags[64];
                snprintf(flags, sizeof flags, "%s%s%s", t->name, t->value ? " " : "", t->value ? t->value : "");
                put_help_line(f, flags, t->help);
            }
        }
    }
    if (c->operation)
        fputs("\nCtrl-C (SIGINT) cancels the job at the next image and nothing is written\n"
              "(exit status 130; 143 for SIGTERM).\n", f);
    fprintf(f, "\nexamples:\n%s", c->examples);
}

/* Each command in a few words, for the tool's help and --list-options. */
static const char *const COMMAND_SUMMARIES[CMD_COUNT] = {
    "put TOP over BASE at an offset, with an opacity", "cross-fade two images",
    "join images side by side or stacked", "lay images out as a contact sheet",
    "scale an image to fit a box: a thumbnail", "draw words over an image: a watermark",
    "draw layers over an image, each with its mode", "cut a rectangle out of an image, add a border",
    "print the size, format and orientation of images",
};

static void put_tool_help(FILE *f) {
    fputs(TOOL_HELP_HEAD, f);
    for (int c = 0; c < CMD_COUNT; c++) {
        char left[64];
        snprintf(left, sizeof left, "%s %s", COMMANDS[c].name, COMMANDS[c].args);
        fprintf(f, "  %-24s%s", left, COMMAND_SUMMARIES[c]);
        if (COMMANDS[c].alias) fprintf(f, " (also '%s')", COMMANDS[c].alias);
        fputc('\n', f);
    }
    fputs(TOOL_HELP_TAIL, f);
}

/* quiltra --list-options: the commands and the flags each one takes, as
   the help shows them, for programs that write the manual pages and the
   shell completions (tools/docs/gen_docs.py). One record a line, fields
   separated by tabs:
     command NAME ALIAS ARGS SUMMARY
     option COMMAND FLAG OTHER-NAMES KIND PLACEHOLDER VALUES HELP
   ALIAS may be empty; OTHER-NAMES (the flag's other spellings) and VALUES
   (the names a choice takes) are space-separated or empty; KIND is flag,
   value, path or choice. */
static void put_option_record(FILE *f, const char *cmd, const char *flags, const char *kind,
                              const char *values, const char *help) {
    /* flags is "--name PLACEHOLDER, --alias, ...", as in the help. */
    char first[64] = "", placeholder[32] = "", others[160] = "";
    const char *comma = strstr(flags, ", ");
    size_t head = comma ? (size_t)(comma - flags) : strlen(flags);
    const char *space = memchr(flags, ' ', head);
    snprintf(first, sizeof first, "%.*s", (int)(space ? (size_t)(space - flags) : head), flags);
    if (space) snprintf(placeholder, sizeof placeholder, "%.*s", (int)(head - (size_t)(space + 1 - flags)), space + 1);
    for (size_t n = 0; comma; comma = strstr(comma + 2, ", ")) {
        const char *word = comma + 2;
        size_t len = strcspn(word, ", ");
        n += (size_t)snprintf(others + n, n < sizeof others ? sizeof others - n : 0, "%s%.*s", n ? " " : "",
                              (int)len, word);
    }
    fprintf(f, "option\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", cmd, first, others, kind, placeholder, values, help);
}

static int list_options(FILE *f) {
    for (int c = 0; c < CMD_COUNT; c++)
        fprintf(f, "command\t%s\t%s\t%s\t%s\n", COMMANDS[c].name, COMMANDS[c].alias ? COMMANDS[c].alias : "",
                COMMANDS[c].args, COMMAND_SUMMARIES[c]);
    char formats[64] = "";
    for (size_t k = 0, n = 0; k < sizeof FORMAT_NAMES / sizeof FORMAT_NAMES[0]; k++)
        n += (size_t)snprintf(formats + n, sizeof formats - n, "%s%s", k ? " " : "", FORMAT_NAMES[k].name);
    for (int c = 0; c < CMD_COUNT; c++) {
        for (int k = 0; k < TOOL_OPTION_COUNT; k++) {
            const struct tool_option *t = &TOOL_OPTIONS[k];
            if (!(t->commands & ON(c))) continue;
            char flags[96];
            snprintf(flags, sizeof flags, "%s%s%s%s%s", t->name, t->value ? " " : "", t->value ? t->value : "",
                     t->alias ? ", " : "", t->alias ? t->alias : "");
            const char *kind = !t->parse ? "flag" : t->parse == parse_path ? "path"
                               : t->parse == parse_format ? "choice" : "value";
            put_option_record(f, COMMANDS[c].name, flags, kind, t->parse == parse_format ? formats : "", t->help);
        }
        for (int i = 0; quiltra_option_at(i); i++) {
            const quiltra_option_info *o = quiltra_option_at(i);
            if (!offered(o) || !(option_commands(o) & ON(c))) continue;
            char flags[160], help[640], values[256] = "";
            library_option_text(o, flags, sizeof flags, help, sizeof help);
            for (size_t n = 0; o->type == QUILTRA_TYPE_CHOICE && o->choices[n].name; n++) {
                size_t used = strlen(values);
                snprintf(values + used, sizeof values - used, "%s%s", n ? " " : "", o->choices[n].name);
            }
            const char *kind = o->type == QUILTRA_TYPE_FLAG ? "flag" : o->type == QUILTRA_TYPE_CHOICE ? "choice" : "value";
            put_option_record(f, COMMANDS[c].name, flags, kind, values, help);
        }
    }
    return fflush(f) == 0 && !ferror(f) ? EXIT_OK : EXIT_JOB;
}

/* ------------------------------------------------------------------------
   Standard input and output as images. */

/* Reads all of f into one malloc block. Returns 0 with errno set on
   failure; nothing at all is a failure too (most likely a forgotten pipe),
   with errno 0. */
static int read_all(FILE *f, unsigned char **data, size_t *size) {
    unsigned char *buf = NULL;
    size_t n = 0, cap = 0;
    errno = 0;
    for (;;) {
        if (n == cap) {
            size_t more = cap ? cap : 65536;
            unsigned char *grown = cap > SIZE_MAX - more ? NULL : realloc(buf, cap + more);
            if (!grown) return free(buf), errno = ENOMEM, 0;
            buf = grown;
            cap += more;
        }
        size_t got = fread(buf + n, 1, cap - n, f);
        n += got;
        if (got == 0) break;
    }
    if (ferror(f)) {
        int e = errno ? errno : EIO;
        return free(buf), errno = e, 0;
    }
    if (n == 0) return free(buf), errno = 0, 0;
    *data = buf;
    *size = n;
    return 1;
}

static void report_stdin_failure(void) {
    fprintf(stderr, "quiltra: cannot read standard input: %s\n", errno ? strerror(errno) : "it is empty");
}

/* Writes a finished image to standard output; with sync, also flushes it
   to storage when standard output is a file (pipes and terminals cannot
   be, and are fine). */
static int write_stdout(const void *data, size_t size, int sync) {
    errno = 0;
    if (fwrite(data, 1, size, stdout) != size || fflush(stdout) != 0 ||
        (sync && fsync(STDOUT_FILENO) != 0 && errno != EINVAL && errno != EROFS)) {
        fprintf(stderr, "quiltra: cannot write standard output: %s\n", strerror(errno ? errno : EIO));
        return 0;
    }
    return 1;
}

/* The library's last text, with ": REASON" when the system said why.
   The library calls an input from memory "<memory #I>" (I its place in
   the call) and a memory output "<memory>"; here those are standard input
   (stdin_index, or -1 when no input came from it) and standard output. */
static void report_failure(int stdin_index, int to_stdout) {
    const char *text = quiltra_last_error();
    char input[32];
    snprintf(input, sizeof input, "<memory #%d>", stdin_index);
    const struct {
        int used;
        const char *token, *name;
    } names[] = {{stdin_index >= 0, input, "standard input"}, {to_stdout, "<memory>", "standard output"}};
    int done = 0;
    for (size_t k = 0; k < 2 && !done; k++) {
        const char *at = names[k].used ? strstr(text, names[k].token) : NULL;
        if (at)
            done = fprintf(stderr, "quiltra: %.*s%s%s", (int)(at - text), text, names[k].name,
                           at + strlen(names[k].token));
    }
    if (!done) fprintf(stderr, "quiltra: %s", text);
    int e = quiltra_last_errno();
    if (e) fprintf(stderr, ": %s", strerror(e));
    fputc('\n', stderr);
}

/* ------------------------------------------------------------------------
   Progress and cancelling. The library calls back on this thread with
   (images done, images total), once before the first image is read, once
   after each is placed (the last just before encoding); a non-zero answer
   cancels the call, which then writes nothing. */

/* The line is drawn by default only on a terminal and only for jobs this
   large: a single overlay has nothing worth watching. */
enum { PROGRESS_MIN_IMAGES = 16 };

/* The signal (SIGINT or SIGTERM) that asked to stop, or 0. The handler
   only records it; the next progress call turns it into a cancel. */
static volatile sig_atomic_t stop_signal;
/* The library's cancel flag (options->cancel): it is read up to the moment
   the output is put in place, so a signal during the final encoding still
   cancels. */
static int stop_flag;

static void on_stop_signal(int sig) {
    stop_signal = sig;
    __atomic_store_n(&stop_flag, 1, __ATOMIC_RELAXED);
}

struct progress {
    int show;          /* draw at all */
    int tty;           /* redraw one line in place; else whole lines */
    double start;      /* when the job began, seconds */
    double drawn_at;   /* when last drawn; < 0 before the first */
    int width;         /* characters of the line on screen, to blank them */
};

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* "1:05" or "2:03:04" for whole seconds left. */
static void put_duration(char *buf, size_t size, double seconds) {
    long s = seconds < 0 ? 0 : seconds > 359999 ? 359999 : (long)(seconds + 0.999);
    if (s >= 3600) snprintf(buf, size, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else snprintf(buf, size, "%ld:%02ld", s / 60, s % 60);
}

static void draw_progress(struct progress *p, int done, int total, double now) {
    char line[160], rate[40] = "", left[48] = "";
    double elapsed = now - p->start;
    if (done > 0 && elapsed > 0) {
        double per_second = done / elapsed;
        snprintf(rate, sizeof rate, per_second < 10 ? ", %.1f/s" : ", %.0f/s", per_second);
        if (done < total) {
            char d[32];
            put_duration(d, sizeof d, (total - done) / per_second);
            snprintf(left, sizeof left, ", %s left", d);
        }
    }
    if (done == total) snprintf(left, sizeof left, ", encoding");
    int n = snprintf(line, sizeof line, "quiltra: %d/%d images%s%s", done, total, rate, left);
    if (n < 0) return;
    if (n >= (int)sizeof line) n = (int)sizeof line - 1;
    if (p->tty) {
        /* Over the previous line: back to its start, blanks past the end. */
        fprintf(stderr, "\r%s%*s", line, p->width > n ? p->width - n : 0, "");
        if (p->width > n) fprintf(stderr, "\r%s", line);
        p->width = n;
    } else {
        fprintf(stderr, "%s\n", line);
    }
    p->drawn_at = now;
}

static int on_progress(void *context, int done, int total) {
    struct progress *p = context;
    if (stop_signal) return 1;
    if (!p->show) return 0;
    double now = now_seconds();
    /* At most ten redraws a second on a terminal, one line a second
       elsewhere; always the first and the last. */
    double interval = p->tty ? 0.1 : 1.0;
    if (p->drawn_at < 0 || done >= total || now - p->drawn_at >= interval) draw_progress(p, done, total, now);
    return 0;
}

/* Ends the line on a terminal: blanked, so that the terminal is left as it
   was; or, when a signal stopped the job, kept and ended (after the
   terminal's own "^C"), to show how far it came. */
static void finish_progress(struct progress *p) {
    if (p->tty && stop_signal) fputc('\n', stderr);
    else if (p->tty && p->width > 0) fprintf(stderr, "\r%*s\r", p->width, "");
    p->width = 0;
}

/* SIGINT and SIGTERM set stop_signal while a call runs; a signal the tool
   was started with ignored (a background job of a script) stays ignored.
   SA_RESTART: a read or write inside the library is not cut short by the
   signal, which is answered at the next progress call instead.
   SA_RESETHAND: a second one acts as usual, ending the tool at once (while
   the output is encoded, when the first can no longer cancel). */
static void catch_stop_signals(struct sigaction saved[2]) {
    static const int signals[2] = {SIGINT, SIGTERM};
    struct sigaction catch_it = {.sa_handler = on_stop_signal, .sa_flags = SA_RESTART | SA_RESETHAND};
    sigemptyset(&catch_it.sa_mask);
    for (int k = 0; k < 2; k++) {
        sigaction(signals[k], NULL, &saved[k]);
        if (saved[k].sa_handler != SIG_IGN) sigaction(signals[k], &catch_it, NULL);
    }
}

static void restore_stop_signals(const struct sigaction saved[2]) {
    sigaction(SIGINT, &saved[0], NULL);
    sigaction(SIGTERM, &saved[1], NULL);
}


/* ------------------------------------------------------------------------
   Writing a text file whole or not at all: the layout. */

/* Writes size bytes of data to path as the library writes an image: a new
   name or a regular file gets a hidden file in the same directory, renamed
   over it once complete (with durable, flushed first); a device or FIFO
   (such as /dev/stdout) is written directly; a symbolic link is followed.
   On failure only the hidden file is removed: nothing the tool did not
   create. 0 with errno on failure. */
static int write_whole(const char *path, const char *data, size_t size, int durable) {
    struct stat st;
    int exists = stat(path, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return 0;
        size_t done = 0;
        while (done < size) {
            ssize_t n = write(fd, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0 ? (errno = EIO) : 0, close(fd), 0;
            done += (size_t)n;
        }
        return close(fd) == 0;
    }
    /* The file a link names, so the link stays a link. */
    char *target = exists ? realpath(path, NULL) : NULL;
    const char *name = target ? target : path;
    const char *slash = strrchr(name, '/');
    size_t dir_len = slash ? (size_t)(slash - name) + 1 : 0;
    char *tmp = malloc(dir_len + sizeof ".quiltra-layout-XXXXXX");
    if (!tmp) return free(target), errno = ENOMEM, 0;
    memcpy(tmp, name, dir_len);
    strcpy(tmp + dir_len, ".quiltra-layout-XXXXXX");
    int fd = mkstemp(tmp);
    int ok = fd >= 0, err = 0;
    if (ok) {
        /* A replacement keeps the old file's permission bits; a new file
           gets 0666 less the umask, as the library's outputs do. */
        mode_t mode = exists ? st.st_mode & 07777 : 0;
        if (!exists) {
            mode_t mask = umask(0);
            umask(mask);
            mode = 0666 & ~mask;
        }
        ok = fchmod(fd, mode) == 0;
        for (size_t done = 0; ok && done < size;) {
            ssize_t n = write(fd, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = 0, errno = n == 0 ? EIO : errno;
            else done += (size_t)n;
        }
        if (ok && durable && fsync(fd) != 0) ok = 0;
        if (!ok) err = errno;
        if (close(fd) != 0 && ok) ok = 0, err = errno;
        if (ok && rename(tmp, name) != 0) ok = 0, err = errno;
        if (!ok) unlink(tmp);
    } else {
        err = errno;
    }
    free(tmp), free(target);
    errno = err;
    return ok;
}

static void put_json_string(FILE *f, const char *s);

/* The sprite atlas of --layout: the canvas's size and, per input in
   order, its path and rectangle, or its path and the error that made it
   skipped. Made in memory, then written whole or reported. */
static int write_layout(const char *path, const quiltra_output *out, const quiltra_image *images,
                        const quiltra_placement *layout, size_t n, int durable) {
    char *text = NULL;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    if (!f) return fprintf(stderr, "quiltra: cannot write %s: %s\n", path, strerror(errno)), 0;
    fprintf(f, "{\"width\": %d, \"height\": %d, \"images\": [", out->width, out->height);
    for (size_t k = 0; k < n; k++) {
        fputs(k ? ",\n  {\"path\": " : "\n  {\"path\": ", f);
        put_json_string(f, images[k].path ? images[k].path : "-");
        if (layout[k].error == QUILTRA_OK) {
            fprintf(f, ", \"x\": %d, \"y\": %d, \"width\": %d, \"height\": %d}", layout[k].x, layout[k].y,
                    layout[k].width, layout[k].height);
        } else {
            fputs(", \"error\": ", f);
            put_json_string(f, layout[k].message);
            fputc('}', f);
        }
    }
    fputs(n ? "\n]}\n" : "]}\n", f);
    int ok = !ferror(f);
    if (fclose(f) != 0) ok = 0;
    errno = ENOMEM;
    if (ok) ok = write_whole(path, text, size, durable);
    if (!ok) fprintf(stderr, "quiltra: cannot write %s: %s\n", path, strerror(errno ? errno : EIO));
    free(text);
    return ok;
}

/* ------------------------------------------------------------------------
   Running a command. */

/* composite: the --layers list (read here, after every argument has been
   checked), then the --layer arguments, as quiltra_layer records. 0 with
   the library's or the list's failure reported. */
static int run_composite(struct job *j, const quiltra_image *base, quiltra_output *out,
                         const quiltra_options *options) {
    struct layer_arg *listed = NULL;
    int n_listed = 0;
    if (j->layers_path) {
        FILE *f = fopen(j->layers_path, "rb");
        unsigned char *text = NULL;
        size_t size = 0;
        int read = f && read_all(f, &text, &size);
        if (f) fclose(f);
        if (!read) {
            fprintf(stderr, "quiltra: cannot read %s: %s\n", j->layers_path, strerror(errno ? errno : EIO));
            return free(text), -1;
        }
        char err[256];
        int ok = layer_json_parse((const char *)text, size, &listed, &n_listed, err, sizeof err);
        free(text);
        if (!ok) return fprintf(stderr, "quiltra: %s: %s\n", j->layers_path, err), -1;
    }
    int n = n_listed + j->layers.count;
    quiltra_layer *layers = calloc((size_t)(n ? n : 1), sizeof *layers);
    if (!layers) return layer_args_free(listed, n_listed), fputs("quiltra: out of memory\n", stderr), -1;
    for (int k = 0; k < n; k++) {
        const struct layer_arg *a = k < n_listed ? &listed[k] : &j->layers.items[k - n_listed];
        layers[k] = (quiltra_layer){.size = sizeof layers[k], .image = {.path = a->path}, .x = a->x, .y = a->y,
                                    .anchor = a->anchor, .opacity = a->opacity, .mode = a->mode, .tile = a->tile};
    }
    int ok = quiltra_composite_ex(base, layers, n, out, options);
    free(layers);
    layer_args_free(listed, n_listed);
    return ok;
}

/* Runs one operation. The image from standard input, if any, is read
   here, after every argument has been checked. */
static int run(struct job *j) {
    struct path_list *a = &j->args;
    const int lists = j->info->inputs < 0;
    size_t n = lists ? a->count : (size_t)j->info->inputs; /* inputs */
    const char *out_path = j->output;
    if (n > INT_MAX) {
        fprintf(stderr, "quiltra: too many images (%zu; at most %d)\n", n, INT_MAX);
        return EXIT_JOB;
    }
    quiltra_image *images = calloc(n ? n : 1, sizeof *images);
    if (!images) return fputs("quiltra: out of memory\n", stderr), EXIT_JOB;
    for (size_t k = 0; k < n; k++) images[k].path = a->items[k];

    unsigned char *input = NULL;
    int stdin_index = j->stdin_arg;
    if (stdin_index >= 0) {
        size_t size;
        if (!read_all(stdin, &input, &size)) {
            report_stdin_failure();
            return free(images), EXIT_JOB;
        }
        images[stdin_index] = (quiltra_image){.data = input, .size = size};
    }

    /* Where each image landed: wanted for --layout, and for the warnings
       of --skip-unreadable. */
    quiltra_options *options = &j->options;
    quiltra_placement *layout = NULL;
    if (lists && (options->skip_unreadable || j->layout_path) && !(layout = calloc(n, sizeof *layout))) {
        free(input), free(images);
        return fputs("quiltra: out of memory\n", stderr), EXIT_JOB;
    }
    options->layout = layout;
    options->threads = j->threads ? j->threads : QUILTRA_THREADS_AUTO;
    options->progress = on_progress;
    options->cancel = &stop_flag;
    const int tty = isatty(STDERR_FILENO);
    struct progress progress = {
        .show = j->progress || (!j->no_progress && n >= PROGRESS_MIN_IMAGES && tty),
        .tty = tty,
        .start = now_seconds(),
        .drawn_at = -1,
    };
    options->progress_context = &progress;
    quiltra_output out = {.path = j->to_stdout ? NULL : out_path, .format = j->format};
    struct sigaction saved[2];
    catch_stop_signals(saved);
    int ok = 0;
    switch (j->cmd) {
    case CMD_OVERLAY:
        ok = quiltra_overlay_ex(&images[0], &images[1], &out, j->x, j->y, j->opacity, options);
        break;
    case CMD_BLEND:
        ok = quiltra_blend_ex(&images[0], &images[1], &out, j->alpha, options);
        break;
    case CMD_CONCAT:
        ok = quiltra_concat_ex(images, (int)n, &out, j->vertical ? QUILTRA_VERTICAL : QUILTRA_HORIZONTAL,
                               options);
        break;
    case CMD_GRID:
        ok = quiltra_grid_ex(images, (int)n, &out, j->columns, j->cell.side, options);
        break;
    case CMD_RESIZE:
        ok = quiltra_resize_ex(&images[0], &out, j->width, j->height, options);
        break;
    case CMD_TEXT:
        ok = quiltra_text_ex(&images[0], j->text, &out, j->x, j->y, j->opacity, options);
        break;
    case CMD_COMPOSITE:
        ok = run_composite(j, &images[0], &out, options);
        break;
    case CMD_CROP:
        ok = quiltra_crop_ex(&images[0], &out, j->x, j->y, j->width, j->height, options);
        break;
    default:
        break;
    }
    restore_stop_signals(saved);
    finish_progress(&progress);
    /* run_composite reports its own failures to read the layer list. */
    int reported = ok < 0;
    if (reported) ok = 0;
    /* A signal after the last progress call came too late to cancel: the
       output is complete, and the job ends as it would have. */
    int cancelled = !ok && !reported && quiltra_last_error_code() == QUILTRA_E_CANCELLED;
    if (!ok && !reported) report_failure(stdin_index, j->to_stdout);
    free(input);
    int skipped = 0;
    if (ok && layout) {
        for (size_t k = 0; k < n; k++)
            if (layout[k].error != QUILTRA_OK) skipped++, fprintf(stderr, "quiltra: skipped: %s\n", layout[k].message);
        if (j->layout_path && !write_layout(j->layout_path, &out, images, layout, n, options->durable)) ok = 0;
    }
    free(layout);
    free(images);
    if (cancelled) return quiltra_free(out.data), 128 + (stop_signal ? stop_signal : SIGINT);
    if (!ok) return quiltra_free(out.data), EXIT_JOB;
    if (j->to_stdout) {
        ok = write_stdout(out.data, out.size, options->durable);
        quiltra_free(out.data);
        if (!ok) return EXIT_JOB;
    }
    return skipped ? EXIT_SKIPPED : EXIT_OK;
}

/* A JSON string of arbitrary bytes. Valid UTF-8 is kept as it is; every
   byte that is not part of a valid sequence becomes \udc80..\udcff, the
   escape Python's surrogateescape reads back to the same byte. */
static size_t utf8_sequence(const unsigned char *p) {
    unsigned c = p[0];
    int more;
    unsigned lo = 0x80, hi = 0xBF; /* allowed range of the second byte */
    if (c >= 0xC2 && c <= 0xDF) more = 1;
    else if (c >= 0xE0 && c <= 0xEF) more = 2, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) more = 3, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    else return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (int k = 2; k <= more; k++)
        if (p[k] < 0x80 || p[k] > 0xBF) return 0; /* a NUL ends the string here too */
    return (size_t)more + 1;
}

static void put_json_string(FILE *f, const char *s) {
    fputc('"', f);
    for (const unsigned char *p = (const unsigned char *)s; *p;) {
        size_t n;
        if (*p == '"' || *p == '\\') fprintf(f, "\\%c", *p++);
        else if (*p == '\n') fputs("\\n", f), p++;
        else if (*p == '\t') fputs("\\t", f), p++;
        else if (*p == '\r') fputs("\\r", f), p++;
        else if (*p < 0x20) fprintf(f, "\\u%04x", *p++);
        else if (*p < 0x80) fputc(*p++, f);
        else if ((n = utf8_sequence(p)) != 0) fwrite(p, 1, n, f), p += n;
        else fprintf(f, "\\udc%02x", *p++);
    }
    fputc('"', f);
}


/* A path on one line of text: backslash, tab, line breaks and the other
   control bytes escaped, every other byte as it is. */
static void put_line_path(FILE *f, const char *s) {
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        if (*p == '\\') fputs("\\\\", f);
        else if (*p == '\n') fputs("\\n", f);
        else if (*p == '\t') fputs("\\t", f);
        else if (*p == '\r') fputs("\\r", f);
        else if (*p < 0x20 || *p == 0x7F) fprintf(f, "\\x%02x", *p);
        else fputc(*p, f);
    }
}

/* probe: one probe per file, failures reported and skipped. */
static int probe(struct job *j) {
    static const char *const names[] = {"", "jpeg", "png", "bmp", "rgba", "webp", "gif", "heic", "avif"};
    int status = EXIT_OK, printed = 0;
    unsigned char *input = NULL;
    size_t size = 0;
    if (j->stdin_arg >= 0 && !read_all(stdin, &input, &size)) {
        report_stdin_failure();
        status = EXIT_JOB;
    }
    if (j->json) fputs("[", stdout);
    for (size_t k = 0; k < j->args.count; k++) {
        const char *path = j->args.items[k];
        quiltra_image image = {.path = path};
        if ((int)k == j->stdin_arg) {
            if (!input) continue; /* reported above */
            image = (quiltra_image){.data = input, .size = size};
        }
        quiltra_probe_info info = {.size = sizeof info};
        if (!quiltra_probe_ex(&image, &info)) {
            if (!j->json) fflush(stdout); /* keep lines in order when both go to one place */
            report_failure(image.path ? -1 : 0, 0);
            status = EXIT_JOB;
            continue;
        }
        const char *name = info.format > 0 && info.format < 9 ? names[info.format] : "unknown";
        if (j->json) {
            fputs(printed ? ",\n  {\"path\": " : "\n  {\"path\": ", stdout);
            put_json_string(stdout, path);
            printf(", \"width\": %d, \"height\": %d, \"format\": \"%s\", \"orientation\": %d, "
                   "\"upright_width\": %d, \"upright_height\": %d}",
                   info.width, info.height, name, info.orientation, info.upright_width, info.upright_height);
        } else {
            printf("%d %d %s %d %d %d ", info.width, info.height, name, info.orientation, info.upright_width,
                   info.upright_height);
            put_line_path(stdout, path);
            putchar('\n');
        }
        printed++;
    }
    if (j->json) fputs(printed ? "\n]\n" : "]\n", stdout);
    free(input);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "quiltra: cannot write standard output: %s\n", strerror(errno ? errno : EIO));
        status = EXIT_JOB;
    }
    return status;
}

static int print_help(enum command cmd, int tool) {
    if (tool) put_tool_help(stdout);
    else put_command_help(stdout, cmd);
    return fflush(stdout) == 0 && !ferror(stdout) ? EXIT_OK : EXIT_JOB;
}

/* Parses argv[2..] for the command; on success runs it. */
static int command(struct job *j, int argc, char **argv) {
    const int lists = j->info->inputs < 0;
    int options_done = 0, stdin_used = 0, status;
    size_t given = 0; /* positionals on the command line, before expansion */
    const char **list_args = calloc((size_t)argc, sizeof *list_args);
    if (!list_args) return fputs("quiltra: out of memory\n", stderr), EXIT_JOB;

    /* First the whole command line, so that a usage error wins over any
       file access; list files and standard input are read afterwards. */
    for (int i = 2; i < argc; i++) {
        const char *arg = argv[i];
        if (!options_done && arg[0] == '-' && arg[1]) {
            if (strcmp(arg, "--") == 0) {
                options_done = 1;
                continue;
            }
            if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0)
                return free(list_args), print_help(j->cmd, 0);
            if ((status = take_option(j, argc, argv, &i)) != 0) return free(list_args), status;
            continue;
        }
        list_args[given++] = arg;
    }

    /* The output: -o OUT, or the last path of the commands with a fixed
       number of inputs. A list command without -o is refused rather than
       guessed: 0.2's OUT-first form would overwrite the first image. */
    const char *name = j->info->name;
    if (j->info->operation) {
        size_t want = (size_t)j->info->inputs;
        if (lists && !j->output)
            return free(list_args),
                   usage_error("%s writes its output to -o OUT (quiltra %s IMAGE... -o OUT); "
                               "the first path is no longer the output",
                               name, name);
        if (!lists && !j->output) {
            if (given != want + 1)
                return free(list_args), usage_error("expected %zu paths, got %zu", want + 1, given);
            j->output = list_args[--given];
        } else if (!lists && given != want) {
            return free(list_args), usage_error("expected %zu paths and -o OUT, got %zu paths", want, given);
        }
        if (lists && given < 1) return free(list_args), usage_error("expected at least one IMAGE");
        const char *ext;
        j->to_stdout = strcmp(j->output, "-") == 0;
        if (!j->to_stdout && !j->format && (ext = unwritable_extension(j->output)))
            return free(list_args),
                   usage_error("OUT '%s': quiltra cannot write .%s (only JPEG, PNG, BMP and WebP); "
                               "name it .jpg, .png, .bmp or .webp, or give --format",
                               j->output, ext);
    } else if (given < 1) {
        return free(list_args), usage_error("expected at least one FILE");
    }
    if (j->cmd == CMD_RESIZE && !j->width && !j->height)
        return free(list_args), usage_error("give --width, --height or both");
    if (j->cmd == CMD_TEXT && !j->text) return free(list_args), usage_error("give the words as --text TEXT");
    if (j->cmd == CMD_COMPOSITE && !j->layers.count && !j->layers_path)
        return free(list_args), usage_error("give --layer or --layers");
    for (size_t k = 0; k < given; k++)
        if (strcmp(list_args[k], "-") == 0 && stdin_used++)
            return free(list_args),
                   usage_error("'-' may be given only once (standard input is read once)");

    status = EXIT_OK;
    for (size_t k = 0; k < given && status == EXIT_OK; k++) {
        const char *arg = list_args[k];
        if (lists && j->info->operation && strcmp(arg, "-") == 0) {
            if (!read_list(&j->args, stdin, "standard input")) status = EXIT_JOB;
        } else if (lists && j->info->operation && arg[0] == '@') {
            FILE *f = fopen(arg + 1, "rb");
            if (!f) {
                fprintf(stderr, "quiltra: cannot read %s: %s\n", arg + 1, strerror(errno));
                status = EXIT_JOB;
            } else {
                if (!read_list(&j->args, f, arg + 1)) status = EXIT_JOB;
                fclose(f);
            }
        } else {
            if ((!lists || !j->info->operation) && strcmp(arg, "-") == 0) j->stdin_arg = (int)j->args.count;
            if (!list_push(&j->args, (char *)arg, 0)) {
                fputs("quiltra: out of memory\n", stderr);
                status = EXIT_JOB;
            }
        }
    }
    free(list_args);
    if (status != EXIT_OK) return status;
    if (j->cell.width) j->options.cell_width = j->cell.width, j->options.cell_height = j->cell.height;
    return j->info->operation ? run(j) : probe(j);
}

int main(int argc, char **argv) {
    /* A file-size limit then fails the write with EFBIG, which is reported,
       instead of killing the tool mid-write. */
    signal(SIGXFSZ, SIG_IGN);
    if (argc < 2) return usage_error("missing COMMAND");
    const char *name = argv[1];
    if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0 || strcmp(name, "help") == 0)
        return print_help(CMD_COUNT, 1);
    if (strcmp(name, "--list-options") == 0) return list_options(stdout);
    if (strcmp(name, "--version") == 0) {
        fputs("quiltra " QUILTRA_VERSION_STRING "\n", stdout);
        return fflush(stdout) == 0 ? EXIT_OK : EXIT_JOB;
    }
    int cmd = 0;
    while (cmd < CMD_COUNT && strcmp(name, COMMANDS[cmd].name) != 0 &&
           !(COMMANDS[cmd].alias && strcmp(name, COMMANDS[cmd].alias) == 0))
        cmd++;
    if (cmd == CMD_COUNT) return usage_error("unknown command '%s'", name);
    s_usage_cmd = &COMMANDS[cmd];

    struct job j = {.cmd = (enum command)cmd, .info = &COMMANDS[cmd], .opacity = 1.0f, .alpha = 0.5f,
                    .columns = 4, .cell = {256, 0, 0}, .stdin_arg = -1};
    j.options.size = sizeof j.options;
    for (size_t k = 0; k < sizeof TOOL_DEFAULTS / sizeof TOOL_DEFAULTS[0]; k++)
        quiltra_option_set(&j.options, TOOL_DEFAULTS[k].option, TOOL_DEFAULTS[k].value);
    int status = command(&j, argc, argv);
    list_free(&j.args);
    for (int k = 0; k < j.layers.count; k++) free(j.layers.items[k].path);
    free(j.layers.items);
    return status;
}
