/* quiltra: the command-line tool. A host like any other: it parses its
   arguments, calls the public API (an operation, or quiltra_probe for
   info) and reports the result.

   Exit status: 0 done, 1 the job failed (the library's text, a list or an
   image that cannot be read, or standard output that cannot be written),
   2 the command line is wrong, 3 done with unreadable images skipped
   (--skip-unreadable), 130 or 143 cancelled by SIGINT (Ctrl-C) or
   SIGTERM. */
#define _POSIX_C_SOURCE 200809L

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "quiltra.h"


enum { EXIT_OK = 0, EXIT_JOB = 1, EXIT_USAGE = 2, EXIT_SKIPPED = 3 };

static const char TOOL_HELP[] =
    "usage: quiltra COMMAND ARGS... [OPTIONS]\n"
    "       quiltra COMMAND --help\n"
    "       quiltra --help | --version\n"
    "\n"
    "Composes image files (JPEG, PNG, BMP in; the output's extension or\n"
    "--format picks JPEG, PNG or BMP out).\n"
    "\n"
    "commands:\n"
    "  overlay BASE TOP OUT    put TOP over BASE at an offset, with an opacity\n"
    "  blend A B OUT           cross-fade two images\n"
    "  concat OUT IMAGE...     join images side by side or stacked\n"
    "  grid OUT IMAGE...       lay images out as a contact sheet\n"
    "  resize IN OUT           scale an image to fit a box: a thumbnail\n"
    "  info FILE...            print the width, height and format of images\n"
    "\n"
    "output options of overlay, blend, concat, grid and resize:\n"
    "  --format F         write F: jpeg (or jpg), png or bmp, whatever OUT is called\n"
    "  --quality N        JPEG quality, 1..100 (default 90)\n"
    "  --background C     colour of pixels no image covers: #rrggbb, #rrggbbaa,\n"
    "                     #rgb, #rgba or r,g,b[,a] in decimal 0..255 (default\n"
    "                     transparent black)\n"
    "  --flatten          composite everything over the background made opaque\n"
    "  --sync             flush the output to stable storage before exiting\n"
    "  --orient           turn each input upright by its EXIF orientation\n"
    "  --threads N        use up to N threads (default: one per CPU); the\n"
    "                     bytes written are the same for every N\n"
    "  --progress, --no-progress\n"
    "                     show or hide the progress line on standard error\n"
    "                     (default: shown on a terminal for 16 or more images)\n"
    "\n"
    "Options may come before or after the other arguments; '--' ends them.\n"
    "'-' as BASE, TOP, A or B reads that image from standard input; OUT '-'\n"
    "writes to standard output. In an IMAGE list, @FILE reads one path per\n"
    "line from FILE and '-' reads them from standard input (empty lines are\n"
    "skipped). Standard input is read at most once.\n"
    "\n"
    "exit status: 0 done, 1 the job failed, 2 the command line is wrong,\n"
    "3 done but unreadable images were skipped (concat and grid with\n"
    "--skip-unreadable), 130 cancelled by Ctrl-C (SIGINT), 143 by SIGTERM;\n"
    "a cancelled job writes nothing\n"
    "\n"
    "examples:\n"
    "  quiltra overlay photo.jpg logo.png out.png --x 20 --y 20 --opacity 0.8\n"
    "  cat photo.jpg | quiltra overlay - logo.png - --format jpeg > out.jpg\n"
    "  quiltra resize photo.jpg thumb.jpg --width 200 --height 200\n";

/* The options every operation takes, for the commands' help texts. */
#define COMMON_USAGE "[OUTPUT OPTIONS]"
#define COMMON_HELP                                                                   \
    "\n"                                                                             \
    "output options:\n"                                                              \
    "  --format F     write F: jpeg (or jpg), png or bmp, whatever OUT is called;\n"  \
    "                 without it OUT's extension decides, else an input's format\n"  \
    "  --quality N    JPEG quality, 1..100 (default 90)\n"                            \
    "  --background C colour of every pixel no image covers: #rrggbb, #rrggbbaa,\n"   \
    "                 #rgb, #rgba or r,g,b[,a] in decimal 0..255 (default\n"         \
    "                 transparent black)\n"                                           \
    "  --flatten      composite every pixel over the background made opaque\n"        \
    "                 (for JPEG: no black where the images are transparent)\n"        \
    "  --sync         flush OUT to stable storage before reporting success\n"         \
    "  --orient       turn each input upright by its EXIF orientation first\n"       \
    "                 (phone photos; JPEG and PNG)\n"                                 \
    "  --threads N    decode and compose on up to N threads (default: one per\n"     \
    "                 CPU; 1: this thread only); the bytes are the same for any N\n" \
    "  --progress     show a progress line on standard error (images done,\n"       \
    "                 images per second, time left); by default it is shown only\n" \
    "                 on a terminal and for 16 images or more\n"                     \
    "  --no-progress  never show it\n"                                               \
    "  OUT '-'        write the image to standard output\n"                           \
    "\n"                                                                             \
    "Ctrl-C (SIGINT) cancels the job at the next image and nothing is written\n"  \
    "(exit status 130; 143 for SIGTERM).\n"

/* The options of the commands that scale, and the names they take. */
#define ANCHOR_NAMES "top-left, top, top-right, left, centre, right, bottom-left, bottom, bottom-right"
#define SCALE_HELP                                                                        \
    "  --filter F     how scaled images are sampled: nearest (the default), area\n"     \
    "                 (the box average: smooth shrinking) or lanczos3 (sharper)\n"      \
    "  --enlarge      scale smaller images up to fit as well\n"
#define SKIP_HELP                                                                        \
    "  --skip-unreadable  leave out images that cannot be read or decoded, one\n"      \
    "                 warning line each; the exit status is then 3\n"                  \
    "  --layout FILE  write where each image landed as JSON: the canvas's\n"           \
    "                 width and height and, per input, its path and x, y,\n"          \
    "                 width, height (or error, for a skipped one)\n"

static const char OVERLAY_HELP[] =
    "usage: quiltra overlay BASE TOP OUT [--x N] [--y N] [--opacity F] [--anchor A] [--clip] "
    COMMON_USAGE "\n"
    "\n"
    "Composites TOP over BASE with TOP's top-left pixel at column N, row N of\n"
    "BASE, and writes OUT. The canvas grows right and down to hold all of\n"
    "TOP; parts at negative offsets are cut off. BASE or TOP may be '-', an\n"
    "image read from standard input.\n"
    "\n"
    "  --x N          column of TOP's left edge (default 0, may be negative)\n"
    "  --y N          row of TOP's top edge (default 0, may be negative)\n"
    "  --opacity F    scales TOP's alpha, 0..1 (default 1)\n"
    "  --anchor A     the edge or corner of BASE that --x and --y are measured\n"
    "                 inward from: " ANCHOR_NAMES "\n"
    "                 (default top-left); centre and center are the same\n"
    "  --clip         keep the canvas at BASE's size, cutting what sticks out\n"
    COMMON_HELP
    "\n"
    "examples:\n"
    "  quiltra overlay photo.jpg logo.png out.png --x 20 --y 20 --opacity 0.8\n"
    "  quiltra overlay photo.jpg mark.png out.jpg --anchor bottom-right --x 20 --y 20 --clip\n"
    "  cat photo.jpg | quiltra overlay - logo.png - --format jpeg > out.jpg\n";

static const char BLEND_HELP[] =
    "usage: quiltra blend A B OUT [--alpha F] " COMMON_USAGE "\n"
    "\n"
    "Cross-fades A and B, every channel including alpha, on a canvas as\n"
    "large as the larger of both, and writes OUT. Where an image does not\n"
    "reach, it counts as the background. A or B may be '-', an image read\n"
    "from standard input.\n"
    "\n"
    "  --alpha F      the weight of B, 0..1 (default 0.5)\n"
    COMMON_HELP
    "\n"
    "example:\n"
    "  quiltra blend day.jpg night.jpg dusk.jpg --alpha 0.3\n";

static const char CONCAT_HELP[] =
    "usage: quiltra concat OUT IMAGE... [--vertical] [--gap N] [--margin N] [--align A] "
    COMMON_USAGE "\n"
    "\n"
    "Joins the images in list order, side by side and top aligned, or\n"
    "stacked and left aligned, and writes OUT.\n"
    "\n"
    "  --vertical     stack the images instead of placing them side by side\n"
    "  --gap N        pixels of background between neighbours (default 0)\n"
    "  --margin N     pixels of background around the whole (default 0)\n"
    "  --align A      start, centre (or center) or end: where a shorter image\n"
    "                 sits across the row or column (default start)\n"
    SKIP_HELP
    "  @FILE          read more IMAGE paths from FILE, one per line\n"
    "  -              read more IMAGE paths from standard input\n"
    COMMON_HELP
    "\n"
    "examples:\n"
    "  quiltra concat strip.png a.png b.jpg c.bmp\n"
    "  quiltra concat --vertical --background '#ffffff' column.jpg @pages.txt\n"
    "  quiltra concat pair.png before.jpg after.jpg --gap 10 --align centre\n";

static const char GRID_HELP[] =
    "usage: quiltra grid OUT IMAGE... [--columns N] [--cell N|WxH] [--gap N] [--margin N] "
    "[--anchor A] [--filter F] [--enlarge] " COMMON_USAGE "\n"
    "\n"
    "Lays the images out row by row in square cells of N pixels, shrinking\n"
    "any image larger than its cell (never enlarging) and centring it, and\n"
    "writes OUT.\n"
    "\n"
    "  --columns N    cells to a row (default 4)\n"
    "  --cell N       side of each cell in pixels (default 256); WxH for\n"
    "                 cells W wide and H tall\n"
    "  --cell-width N, --cell-height N  one side of the cells\n"
    "  --gap N        pixels of background between cells (default 0)\n"
    "  --margin N     pixels of background around the sheet (default 0)\n"
    "  --anchor A     where an image sits in its cell: " ANCHOR_NAMES "\n"
    "                 (default centre)\n"
    SCALE_HELP
    SKIP_HELP
    "  @FILE          read more IMAGE paths from FILE, one per line\n"
    "  -              read more IMAGE paths from standard input\n"
    COMMON_HELP
    "\n"
    "examples:\n"
    "  find photos -name '*.jpg' | sort | quiltra grid sheet.jpg - --columns 8 --cell 200\n"
    "  quiltra grid sheet.jpg photos/*.jpg --orient --filter area --gap 8 --background '#222'\n"
    "  quiltra grid atlas.png icons/*.png --cell 32 --layout atlas.json\n";

static const char RESIZE_HELP[] =
    "usage: quiltra resize IN OUT [--width W] [--height H] [--pad] [--anchor A] [--filter F] "
    "[--enlarge] " COMMON_USAGE "\n"
    "\n"
    "Scales IN to fit inside W x H keeping its aspect ratio (a side not given\n"
    "is free), never enlarging unless --enlarge, and writes OUT. With --pad\n"
    "or --background the result is exactly W x H, the image at the anchor.\n"
    "IN may be '-', an image read from standard input.\n"
    "\n"
    "  --width W      the box's width in pixels\n"
    "  --height H     the box's height in pixels (at least one of the two)\n"
    "  --pad          make the result exactly W x H, background around it\n"
    "  --anchor A     where the image sits when padded: " ANCHOR_NAMES "\n"
    "                 (default centre)\n"
    SCALE_HELP
    COMMON_HELP
    "\n"
    "examples:\n"
    "  quiltra resize photo.jpg thumb.jpg --width 200 --height 200 --filter area\n"
    "  quiltra resize photo.jpg tile.png --width 256 --height 256 --pad --orient\n";

static const char INFO_HELP[] =
    "usage: quiltra info FILE... [--json]\n"
    "\n"
    "Prints one line for each FILE, read from its header: width, height,\n"
    "format (jpeg, png or bmp) and the path, separated by spaces. FILE '-'\n"
    "reads an image from standard input. A file that cannot be read is\n"
    "reported on standard error and the others are still printed; the exit\n"
    "status is then 1.\n"
    "\n"
    "  --json         print a JSON array of {\"path\", \"width\", \"height\",\n"
    "                 \"format\"} objects instead, one for each file that was\n"
    "                 read; path bytes that are not UTF-8 are written as\n"
    "                 \\udc80..\\udcff (as Python's surrogateescape)\n"
    "\n"
    "examples:\n"
    "  quiltra info photo.jpg logo.png\n"
    "  curl -s https://example.com/a.png | quiltra info - --json\n";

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
   Usage errors and strict numbers: the whole argument must parse, and fit. */

/* Says what is wrong, then the command's usage line. */
__attribute__((format(printf, 2, 3)))
static int usage_error(const char *usage, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("quiltra: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    /* The usage line, then where to read more: "usage: quiltra NAME ..." */
    fprintf(stderr, "%.*s", (int)strcspn(usage, "\n") + 1, usage);
    const char *name = usage + strlen("usage: quiltra ");
    int len = (int)strcspn(name, " \n");
    if (strncmp(name, "COMMAND", (size_t)len) == 0) fputs("Try 'quiltra --help'.\n", stderr);
    else fprintf(stderr, "Try 'quiltra %.*s --help'.\n", len, name);
    return EXIT_USAGE;
}

/* Value parsers for the option table: each takes the whole text or
   returns what it should have been, for the message. */
typedef const char *parse_fn(const char *s, void *out);

/* A file name, kept as given. */
static const char *parse_path(const char *s, void *out) {
    if (!*s) return "is not a file name";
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

static const char *parse_quality(const char *s, void *out) {
    int v;
    if (parse_int(s, &v) || v < 1 || v > 100) return "is not an integer from 1 to 100";
    *(int *)out = v;
    return NULL;
}

/* A weight from 0 to 1. Finite values only (the library leaves a NaN
   weight unsettled, and an infinite one is a typo), and nothing outside
   the range: 50 is far more likely meant as 50 % than as "clamp to 1". */
static const char *parse_weight(const char *s, void *out) {
    if (!*s || isspace((unsigned char)*s)) return "is not a finite float";
    char *end;
    errno = 0;
    float v = strtof(s, &end);
    if (*end || !isfinite(v)) return "is not a finite float"; /* overflow gives infinity */
    if (!(v >= 0.0f && v <= 1.0f)) return "is outside 0..1 (a weight: 0.5 is half, not 50)";
    *(float *)out = v;
    return NULL;
}

static int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* #rrggbb, #rrggbbaa, #rgb, #rgba, or r,g,b[,a] in decimal 0..255; alpha
   defaults to opaque. The result is the library's 0xRRGGBBAA. */
static const char *parse_colour(const char *s, void *out) {
    static const char *const want = "is not a colour (#rrggbb, #rrggbbaa, #rgb, #rgba or r,g,b[,a] with each 0..255)";
    uint32_t v = 0;
    if (s[0] == '#') {
        size_t n = strlen(s + 1);
        if (n != 3 && n != 4 && n != 6 && n != 8) return want;
        /* #rgb and #rgba stand for #rrggbb and #rrggbbaa, as in CSS. */
        int twice = n <= 4;
        for (size_t i = 1; i <= n; i++) {
            int d = hex_value((unsigned char)s[i]);
            if (d < 0) return want;
            v = v << 4 | (uint32_t)d;
            if (twice) v = v << 4 | (uint32_t)d;
        }
        if (n == 3 || n == 6) v = v << 8 | 0xFFu;
    } else {
        unsigned parts[4] = {0, 0, 0, 255};
        int count = 0;
        const char *p = s;
        for (;;) {
            if (count == 4 || *p < '0' || *p > '9') return want;
            unsigned x = 0;
            for (; *p >= '0' && *p <= '9'; p++)
                if ((x = x * 10 + (unsigned)(*p - '0')) > 255) return want;
            parts[count++] = x;
            if (!*p) break;
            if (*p++ != ',') return want;
        }
        if (count < 3) return want;
        v = (uint32_t)parts[0] << 24 | (uint32_t)parts[1] << 16 | (uint32_t)parts[2] << 8 | parts[3];
    }
    *(uint32_t *)out = v;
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

/* A non-negative integer: a size or a distance. */
static const char *parse_count(const char *s, void *out) {
    int v;
    if (parse_int(s, &v) || v < 0) return "is not an integer from 0 to 2147483647";
    *(int *)out = v;
    return NULL;
}

/* A side of at least 1 pixel. */
static const char *parse_side(const char *s, void *out) {
    int v;
    if (parse_int(s, &v) || v < 1) return "is not an integer from 1 to 2147483647";
    *(int *)out = v;
    return NULL;
}

/* A value by name from a table; NULL when there is no such name. */
struct name_value {
    const char *name;
    int value;
};
static int find_name(const struct name_value *names, size_t n, const char *s, int *out) {
    for (size_t k = 0; k < n; k++)
        if (same_name(s, names[k].name)) return *out = names[k].value, 1;
    return 0;
}
#define FIND_NAME(names, s, out) find_name(names, sizeof names / sizeof names[0], s, out)

static const char *parse_anchor(const char *s, void *out) {
    static const struct name_value names[] = {
        {"top-left", QUILTRA_TOP_LEFT}, {"top", QUILTRA_TOP}, {"top-right", QUILTRA_TOP_RIGHT},
        {"left", QUILTRA_LEFT}, {"centre", QUILTRA_CENTRE}, {"center", QUILTRA_CENTRE},
        {"right", QUILTRA_RIGHT}, {"bottom-left", QUILTRA_BOTTOM_LEFT}, {"bottom", QUILTRA_BOTTOM},
        {"bottom-right", QUILTRA_BOTTOM_RIGHT}};
    return FIND_NAME(names, s, (int *)out) ? NULL : "is not an anchor (" ANCHOR_NAMES ")";
}

static const char *parse_align(const char *s, void *out) {
    static const struct name_value names[] = {{"start", QUILTRA_ALIGN_START},
                                              {"centre", QUILTRA_ALIGN_CENTRE},
                                              {"center", QUILTRA_ALIGN_CENTRE},
                                              {"end", QUILTRA_ALIGN_END}};
    return FIND_NAME(names, s, (int *)out) ? NULL : "is not an alignment (start, centre or end)";
}

static const char *parse_filter(const char *s, void *out) {
    static const struct name_value names[] = {
        {"nearest", QUILTRA_NEAREST}, {"area", QUILTRA_AREA}, {"lanczos3", QUILTRA_LANCZOS3}};
    return FIND_NAME(names, s, (int *)out) ? NULL : "is not a filter (nearest, area or lanczos3)";
}

/* The grid's cells: N (square) or WxH. */
struct cell_size {
    int side, width, height; /* width and height 0: the side */
};
static const char *parse_cell(const char *s, void *out) {
    static const char *const want = "is not a cell size (N, or WxH with each from 1 to 2147483647)";
    struct cell_size *c = out;
    const char *x = strpbrk(s, "xX");
    /* A plain N is passed on as it is: the library says what is wrong with it. */
    if (!x) return parse_int(s, &c->side) ? want : (c->width = c->height = 0, NULL);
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

static const char *parse_format(const char *s, void *out) {
    static const struct {
        const char *name;
        int format;
    } names[] = {{"jpeg", QUILTRA_JPEG}, {"jpg", QUILTRA_JPEG}, {"png", QUILTRA_PNG}, {"bmp", QUILTRA_BMP}};
    for (size_t k = 0; k < sizeof names / sizeof names[0]; k++)
        if (same_name(s, names[k].name)) return *(int *)out = names[k].format, NULL;
    return "is not a format (jpeg, jpg, png or bmp)";
}

/* Extensions of image formats the library cannot write. Writing one of
   these would silently give a file of another format under that name, so
   the tool refuses them unless --format says what is wanted; other
   extensions keep the library's fallback. */
static const char *const UNWRITABLE[] = {
    "apng", "avif", "dds", "exr", "gif", "hdr", "heic", "heif", "ico", "j2k", "jp2", "jpf",
    "jpx", "jxl", "jxr", "pbm", "pcx", "pgm", "pnm", "ppm", "psd", "qoi", "svg", "tga",
    "tif", "tiff", "webp", "xcf",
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

static void on_stop_signal(int sig) {
    stop_signal = sig;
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
   Commands. */

enum command { CMD_OVERLAY, CMD_BLEND, CMD_CONCAT, CMD_GRID, CMD_RESIZE, CMD_INFO };
#define ON(cmd) (1u << (cmd))
#define ON_OPERATIONS (ON(CMD_OVERLAY) | ON(CMD_BLEND) | ON(CMD_CONCAT) | ON(CMD_GRID) | ON(CMD_RESIZE))
#define ON_LISTS (ON(CMD_CONCAT) | ON(CMD_GRID))
#define ON_SCALING (ON(CMD_GRID) | ON(CMD_RESIZE))

struct job {
    enum command cmd;
    const char *usage; /* the command's help text, usage line first */
    int x, y, columns, vertical;
    struct cell_size cell;
    float opacity, alpha;
    int format, quality, flatten, sync, json;
    uint32_t background;
    int anchor, clip, gap, margin, align, enlarge, filter, orient, skip, pad, width, height;
    int threads;  /* --threads N, or 0: one per CPU */
    int progress, no_progress; /* neither: by the terminal and the count */
    const char *layout_path; /* --layout FILE, or NULL */
    struct path_list args; /* positionals, lists expanded */
    int stdin_arg;         /* index in args of the image read from standard input, or -1 */
    int to_stdout;         /* OUT is '-' */
};

/* Takes option argv[*i] for the job's command; the option's value is the
   text after '=' or the next argument, whatever it looks like (so --x -20
   works). Returns 0 on success or the usage exit status. */
static int take_option(struct job *j, int argc, char **argv, int *i) {
    const char *arg = argv[*i];
    const char *eq = strchr(arg, '=');
    size_t len = eq ? (size_t)(eq - arg) : strlen(arg);
    static const struct {
        const char *name;
        unsigned commands; /* ON() bits */
        parse_fn *parse;   /* NULL: a flag, set to 1 */
        size_t field;
    } table[] = {
        {"--x", ON(CMD_OVERLAY), parse_int, offsetof(struct job, x)},
        {"--y", ON(CMD_OVERLAY), parse_int, offsetof(struct job, y)},
        {"--opacity", ON(CMD_OVERLAY), parse_weight, offsetof(struct job, opacity)},
        {"--alpha", ON(CMD_BLEND), parse_weight, offsetof(struct job, alpha)},
        {"--vertical", ON(CMD_CONCAT), NULL, offsetof(struct job, vertical)},
        {"--columns", ON(CMD_GRID), parse_int, offsetof(struct job, columns)},
        {"--cell", ON(CMD_GRID), parse_cell, offsetof(struct job, cell)},
        {"--cell-width", ON(CMD_GRID), parse_side, offsetof(struct job, cell.width)},
        {"--cell-height", ON(CMD_GRID), parse_side, offsetof(struct job, cell.height)},
        {"--anchor", ON(CMD_OVERLAY) | ON_SCALING, parse_anchor, offsetof(struct job, anchor)},
        {"--clip", ON(CMD_OVERLAY), NULL, offsetof(struct job, clip)},
        {"--gap", ON_LISTS, parse_count, offsetof(struct job, gap)},
        {"--margin", ON_LISTS, parse_count, offsetof(struct job, margin)},
        {"--align", ON(CMD_CONCAT), parse_align, offsetof(struct job, align)},
        {"--enlarge", ON_SCALING, NULL, offsetof(struct job, enlarge)},
        {"--filter", ON_SCALING, parse_filter, offsetof(struct job, filter)},
        {"--orient", ON_OPERATIONS, NULL, offsetof(struct job, orient)},
        {"--skip-unreadable", ON_LISTS, NULL, offsetof(struct job, skip)},
        {"--layout", ON_LISTS, parse_path, offsetof(struct job, layout_path)},
        {"--width", ON(CMD_RESIZE), parse_count, offsetof(struct job, width)},
        {"--height", ON(CMD_RESIZE), parse_count, offsetof(struct job, height)},
        {"--pad", ON(CMD_RESIZE), NULL, offsetof(struct job, pad)},
        {"--format", ON_OPERATIONS, parse_format, offsetof(struct job, format)},
        {"--quality", ON_OPERATIONS, parse_quality, offsetof(struct job, quality)},
        {"--background", ON_OPERATIONS, parse_colour, offsetof(struct job, background)},
        {"--flatten", ON_OPERATIONS, NULL, offsetof(struct job, flatten)},
        {"--sync", ON_OPERATIONS, NULL, offsetof(struct job, sync)},
        {"--threads", ON_OPERATIONS, parse_side, offsetof(struct job, threads)},
        {"--progress", ON_OPERATIONS, NULL, offsetof(struct job, progress)},
        {"--no-progress", ON_OPERATIONS, NULL, offsetof(struct job, no_progress)},
        {"--json", ON(CMD_INFO), NULL, offsetof(struct job, json)},
    };
    for (size_t k = 0; k < sizeof table / sizeof table[0]; k++) {
        if (!(table[k].commands & ON(j->cmd)) || strlen(table[k].name) != len ||
            strncmp(table[k].name, arg, len) != 0)
            continue;
        const char *name = table[k].name;
        void *field = (char *)j + table[k].field;
        if (!table[k].parse) {
            if (eq) return usage_error(j->usage, "%s takes no value: '%s'", name, arg);
            *(int *)field = 1;
            /* Of --progress and --no-progress, the last one given counts. */
            if (field == &j->progress) j->no_progress = 0;
            if (field == &j->no_progress) j->progress = 0;
            return 0;
        }
        const char *value = eq ? eq + 1 : NULL;
        if (!value) {
            if (*i + 1 >= argc) return usage_error(j->usage, "%s needs a value", name);
            value = argv[++*i];
        }
        const char *want = table[k].parse(value, field);
        if (want) return usage_error(j->usage, "%s: '%s' %s", name, value, want);
        return 0;
    }
    return usage_error(j->usage, "unknown option '%s'", arg);
}

static void put_json_string(FILE *f, const char *s);

/* The sprite atlas of --layout: the canvas's size and, per input in
   order, its path and rectangle, or its path and the error that made it
   skipped. Written whole or reported. */
static int write_layout(const char *path, const quiltra_output *out, const quiltra_image *images,
                        const quiltra_placement *layout, size_t n) {
    FILE *f = fopen(path, "w");
    if (!f) return fprintf(stderr, "quiltra: cannot write %s: %s\n", path, strerror(errno)), 0;
    errno = 0;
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
    int failed = ferror(f);
    if (fclose(f) != 0 || failed) {
        fprintf(stderr, "quiltra: cannot write %s: %s\n", path, strerror(errno ? errno : EIO));
        unlink(path); /* no half a layout left behind */
        return 0;
    }
    return 1;
}

/* Runs one operation. The image from standard input, if any, is read
   here, after every argument has been checked. */
static int run(struct job *j) {
    struct path_list *a = &j->args;
    const int lists = j->cmd == CMD_CONCAT || j->cmd == CMD_GRID;
    size_t n = lists ? a->count - 1 : j->cmd == CMD_RESIZE ? 1 : 2; /* inputs */
    const size_t first = lists ? 1 : 0;        /* args index of the first input */
    const char *out_path = a->items[lists ? 0 : n];
    if (n > INT_MAX) {
        fprintf(stderr, "quiltra: too many images (%zu; at most %d)\n", n, INT_MAX);
        return EXIT_JOB;
    }
    quiltra_image *images = calloc(n ? n : 1, sizeof *images);
    if (!images) return fputs("quiltra: out of memory\n", stderr), EXIT_JOB;
    for (size_t k = 0; k < n; k++) images[k].path = a->items[first + k];

    unsigned char *input = NULL;
    int stdin_index = j->stdin_arg >= 0 ? j->stdin_arg - (int)first : -1;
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
    quiltra_placement *layout = NULL;
    if (lists && (j->skip || j->layout_path) && !(layout = calloc(n, sizeof *layout))) {
        free(input), free(images);
        return fputs("quiltra: out of memory\n", stderr), EXIT_JOB;
    }
    quiltra_options options = {
        .size = sizeof options,
        .jpeg_quality = j->quality,
        .background = j->background,
        .flatten = j->flatten,
        .durable = j->sync,
        .anchor = j->anchor,
        .clip = j->clip,
        .gap = j->gap,
        .margin = j->margin,
        .align = j->align,
        .cell_width = j->cell.width,
        .cell_height = j->cell.height,
        .enlarge = j->enlarge,
        .filter = j->filter,
        .orient = j->orient,
        .pad = j->pad,
        .skip_unreadable = j->skip,
        .layout = layout,
        .threads = j->threads ? j->threads : QUILTRA_THREADS_AUTO,
        .progress = on_progress,
    };
    const int tty = isatty(STDERR_FILENO);
    struct progress progress = {
        .show = j->progress || (!j->no_progress && n >= PROGRESS_MIN_IMAGES && tty),
        .tty = tty,
        .start = now_seconds(),
        .drawn_at = -1,
    };
    options.progress_context = &progress;
    quiltra_output out = {.path = j->to_stdout ? NULL : out_path, .format = j->format};
    struct sigaction saved[2];
    catch_stop_signals(saved);
    int ok = 0;
    switch (j->cmd) {
    case CMD_OVERLAY:
        ok = quiltra_overlay_ex(&images[0], &images[1], &out, j->x, j->y, j->opacity, &options);
        break;
    case CMD_BLEND:
        ok = quiltra_blend_ex(&images[0], &images[1], &out, j->alpha, &options);
        break;
    case CMD_CONCAT:
        ok = quiltra_concat_ex(images, (int)n, &out, j->vertical, &options);
        break;
    case CMD_GRID:
        ok = quiltra_grid_ex(images, (int)n, &out, j->columns, j->cell.side, &options);
        break;
    case CMD_RESIZE:
        ok = quiltra_resize_ex(&images[0], &out, j->width, j->height, &options);
        break;
    case CMD_INFO:
        break;
    }
    restore_stop_signals(saved);
    finish_progress(&progress);
    /* A signal after the last progress call came too late to cancel: the
       output is complete, and the job ends as it would have. */
    int cancelled = !ok && quiltra_last_error_code() == QUILTRA_E_CANCELLED;
    if (!ok) report_failure(stdin_index, j->to_stdout);
    free(input);
    int skipped = 0;
    if (ok && layout) {
        for (size_t k = 0; k < n; k++)
            if (layout[k].error != QUILTRA_OK) skipped++, fprintf(stderr, "quiltra: skipped: %s\n", layout[k].message);
        if (j->layout_path && !write_layout(j->layout_path, &out, images, layout, n)) ok = 0;
    }
    free(layout);
    free(images);
    if (cancelled) return quiltra_free(out.data), 128 + (stop_signal ? stop_signal : SIGINT);
    if (!ok) return quiltra_free(out.data), EXIT_JOB;
    if (j->to_stdout) {
        ok = write_stdout(out.data, out.size, j->sync);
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

/* info: one probe per file, failures reported and skipped. */
static int info(struct job *j) {
    static const char *const names[] = {"", "jpeg", "png", "bmp", "rgba"};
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
        int w, h, format;
        if (!quiltra_probe(&image, &w, &h, &format)) {
            if (!j->json) fflush(stdout); /* keep lines in order when both go to one place */
            report_failure(image.path ? -1 : 0, 0);
            status = EXIT_JOB;
            continue;
        }
        const char *name = format > 0 && format < 5 ? names[format] : "unknown";
        if (j->json) {
            fputs(printed ? ",\n  {\"path\": " : "\n  {\"path\": ", stdout);
            put_json_string(stdout, path);
            printf(", \"width\": %d, \"height\": %d, \"format\": \"%s\"}", w, h, name);
        } else {
            printf("%d %d %s %s\n", w, h, name, path);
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

static int print_text(const char *text) {
    fputs(text, stdout);
    return fflush(stdout) == 0 && !ferror(stdout) ? EXIT_OK : EXIT_JOB;
}

/* Parses argv[2..] for the command; on success runs it. */
static int command(struct job *j, int argc, char **argv) {
    const int lists = j->cmd == CMD_CONCAT || j->cmd == CMD_GRID;
    const size_t out_at = lists ? 0 : j->cmd == CMD_INFO ? SIZE_MAX : j->cmd == CMD_RESIZE ? 1 : 2;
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
                return free(list_args), print_text(j->usage);
            if ((status = take_option(j, argc, argv, &i)) != 0) return free(list_args), status;
            continue;
        }
        if (strcmp(arg, "-") == 0 && given != out_at && stdin_used++)
            return free(list_args),
                   usage_error(j->usage, "'-' may be given only once (standard input is read once)");
        list_args[given++] = arg;
    }
    if (j->cmd == CMD_INFO && given < 1)
        return free(list_args), usage_error(j->usage, "expected at least one FILE");
    if ((j->cmd == CMD_OVERLAY || j->cmd == CMD_BLEND) && given != 3)
        return free(list_args), usage_error(j->usage, "expected 3 paths, got %zu", given);
    if (lists && given < 2)
        return free(list_args), usage_error(j->usage, "expected OUT and at least one IMAGE");
    if (j->cmd == CMD_RESIZE && given != 2)
        return free(list_args), usage_error(j->usage, "expected 2 paths, got %zu", given);
    if (j->cmd == CMD_RESIZE && !j->width && !j->height)
        return free(list_args), usage_error(j->usage, "give --width, --height or both");
    if (out_at < given) {
        const char *out = list_args[out_at], *ext;
        j->to_stdout = strcmp(out, "-") == 0;
        if (!j->to_stdout && !j->format && (ext = unwritable_extension(out)))
            return free(list_args),
                   usage_error(j->usage,
                               "OUT '%s': quiltra cannot write .%s (only JPEG, PNG and BMP); "
                               "name it .jpg, .png or .bmp, or give --format",
                               out, ext);
    }

    status = EXIT_OK;
    for (size_t k = 0; k < given && status == EXIT_OK; k++) {
        const char *arg = list_args[k];
        if (lists && k > 0 && strcmp(arg, "-") == 0) {
            if (!read_list(&j->args, stdin, "standard input")) status = EXIT_JOB;
        } else if (lists && k > 0 && arg[0] == '@') {
            FILE *f = fopen(arg + 1, "rb");
            if (!f) {
                fprintf(stderr, "quiltra: cannot read %s: %s\n", arg + 1, strerror(errno));
                status = EXIT_JOB;
            } else {
                if (!read_list(&j->args, f, arg + 1)) status = EXIT_JOB;
                fclose(f);
            }
        } else {
            if (!lists && k != out_at && strcmp(arg, "-") == 0) j->stdin_arg = (int)k;
            if (!list_push(&j->args, (char *)arg, 0)) {
                fputs("quiltra: out of memory\n", stderr);
                status = EXIT_JOB;
            }
        }
    }
    free(list_args);
    if (status != EXIT_OK) return status;
    return j->cmd == CMD_INFO ? info(j) : run(j);
}

int main(int argc, char **argv) {
    /* A file-size limit then fails the write with EFBIG, which is reported,
       instead of killing the tool mid-write. */
    signal(SIGXFSZ, SIG_IGN);
    if (argc < 2)
        return usage_error(TOOL_HELP, "missing COMMAND");
    const char *name = argv[1];
    if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0 || strcmp(name, "help") == 0)
        return print_text(TOOL_HELP);
    if (strcmp(name, "--version") == 0)
        return print_text("quiltra " QUILTRA_VERSION_STRING "\n");

    struct job j = {.opacity = 1.0f, .alpha = 0.5f, .columns = 4, .cell = {256, 0, 0}, .stdin_arg = -1};
    if (strcmp(name, "overlay") == 0) j.cmd = CMD_OVERLAY, j.usage = OVERLAY_HELP;
    else if (strcmp(name, "blend") == 0) j.cmd = CMD_BLEND, j.usage = BLEND_HELP;
    else if (strcmp(name, "concat") == 0) j.cmd = CMD_CONCAT, j.usage = CONCAT_HELP;
    else if (strcmp(name, "grid") == 0) j.cmd = CMD_GRID, j.usage = GRID_HELP;
    else if (strcmp(name, "resize") == 0) j.cmd = CMD_RESIZE, j.usage = RESIZE_HELP;
    else if (strcmp(name, "info") == 0) j.cmd = CMD_INFO, j.usage = INFO_HELP;
    else return usage_error(TOOL_HELP, "unknown command '%s'", name);

    int status = command(&j, argc, argv);
    list_free(&j.args);
    return status;
}
