/* quiltra: the command-line tool. A host like any other: it parses its
   arguments, calls one operation of the public API and reports the result.

   Exit status: 0 done, 1 the job failed (the library's text, or a list of
   paths that cannot be read), 2 the command line is wrong. */
#define _POSIX_C_SOURCE 200809L

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quiltra.h"


enum { EXIT_OK = 0, EXIT_JOB = 1, EXIT_USAGE = 2 };

static const char TOOL_HELP[] =
    "usage: quiltra COMMAND ARGS... [OPTIONS]\n"
    "       quiltra COMMAND --help\n"
    "       quiltra --help | --version\n"
    "\n"
    "Composes image files (JPEG, PNG, BMP in; the output's extension picks\n"
    "JPEG, PNG or BMP out).\n"
    "\n"
    "commands:\n"
    "  overlay BASE TOP OUT    put TOP over BASE at an offset, with an opacity\n"
    "  blend A B OUT           cross-fade two images\n"
    "  concat OUT IMAGE...     join images side by side or stacked\n"
    "  grid OUT IMAGE...       lay images out as a contact sheet\n"
    "\n"
    "Options may come before or after the other arguments; '--' ends them.\n"
    "In an IMAGE list, @FILE reads one path per line from FILE and '-' reads\n"
    "them from standard input (empty lines are skipped).\n"
    "\n"
    "exit status: 0 done, 1 the job failed, 2 the command line is wrong\n"
    "\n"
    "example:\n"
    "  quiltra overlay photo.jpg logo.png out.png --x 20 --y 20 --opacity 0.8\n";

static const char OVERLAY_HELP[] =
    "usage: quiltra overlay BASE TOP OUT [--x N] [--y N] [--opacity F]\n"
    "\n"
    "Composites TOP over BASE with TOP's top-left pixel at column N, row N of\n"
    "BASE, and writes OUT. The canvas grows right and down to hold all of\n"
    "TOP; parts at negative offsets are cut off.\n"
    "\n"
    "  --x N          column of TOP's left edge (default 0, may be negative)\n"
    "  --y N          row of TOP's top edge (default 0, may be negative)\n"
    "  --opacity F    scales TOP's alpha, clamped to 0..1 (default 1)\n"
    "\n"
    "example:\n"
    "  quiltra overlay photo.jpg logo.png out.png --x 20 --y 20 --opacity 0.8\n";

static const char BLEND_HELP[] =
    "usage: quiltra blend A B OUT [--alpha F]\n"
    "\n"
    "Cross-fades A and B, every channel including alpha, on a canvas as\n"
    "large as the larger of both, and writes OUT.\n"
    "\n"
    "  --alpha F      the weight of B, clamped to 0..1 (default 0.5)\n"
    "\n"
    "example:\n"
    "  quiltra blend day.jpg night.jpg dusk.jpg --alpha 0.3\n";

static const char CONCAT_HELP[] =
    "usage: quiltra concat OUT IMAGE... [--vertical]\n"
    "\n"
    "Joins the images in list order, side by side and top aligned, or\n"
    "stacked and left aligned, and writes OUT.\n"
    "\n"
    "  --vertical     stack the images instead of placing them side by side\n"
    "  @FILE          read more IMAGE paths from FILE, one per line\n"
    "  -              read more IMAGE paths from standard input\n"
    "\n"
    "examples:\n"
    "  quiltra concat strip.png a.png b.jpg c.bmp\n"
    "  quiltra concat --vertical column.png @pages.txt\n";

static const char GRID_HELP[] =
    "usage: quiltra grid OUT IMAGE... [--columns N] [--cell N]\n"
    "\n"
    "Lays the images out row by row in square cells of N pixels, shrinking\n"
    "any image larger than its cell (never enlarging) and centring it, and\n"
    "writes OUT.\n"
    "\n"
    "  --columns N    cells to a row (default 4)\n"
    "  --cell N       side of each cell in pixels (default 256)\n"
    "  @FILE          read more IMAGE paths from FILE, one per line\n"
    "  -              read more IMAGE paths from standard input\n"
    "\n"
    "example:\n"
    "  find photos -name '*.jpg' | sort | quiltra grid sheet.jpg - --columns 8 --cell 200\n";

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

static int parse_int(const char *s, int *out) {
    if (!*s || isspace((unsigned char)*s)) return 0;
    char *end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (*end || errno == ERANGE || v < INT_MIN || v > INT_MAX) return 0;
    *out = (int)v;
    return 1;
}

/* Finite values only: the library leaves a NaN weight unsettled, and an
   infinite one is a typo rather than a request to clamp. */
static int parse_float(const char *s, float *out) {
    if (!*s || isspace((unsigned char)*s)) return 0;
    char *end;
    errno = 0;
    float v = strtof(s, &end);
    if (*end || !isfinite(v)) return 0; /* overflow gives infinity */
    *out = v;
    return 1;
}

/* ------------------------------------------------------------------------
   Commands. */

enum command { CMD_OVERLAY, CMD_BLEND, CMD_CONCAT, CMD_GRID };

struct job {
    enum command cmd;
    const char *usage; /* the command's help text, usage line first */
    int x, y, columns, cell, vertical;
    float opacity, alpha;
    struct path_list args; /* positionals, lists expanded */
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
        enum command cmd;
        char kind; /* 'i' int, 'f' float, 'b' flag */
        size_t field;
    } table[] = {
        {"--x", CMD_OVERLAY, 'i', offsetof(struct job, x)},
        {"--y", CMD_OVERLAY, 'i', offsetof(struct job, y)},
        {"--opacity", CMD_OVERLAY, 'f', offsetof(struct job, opacity)},
        {"--alpha", CMD_BLEND, 'f', offsetof(struct job, alpha)},
        {"--vertical", CMD_CONCAT, 'b', offsetof(struct job, vertical)},
        {"--columns", CMD_GRID, 'i', offsetof(struct job, columns)},
        {"--cell", CMD_GRID, 'i', offsetof(struct job, cell)},
    };
    for (size_t k = 0; k < sizeof table / sizeof table[0]; k++) {
        if (table[k].cmd != j->cmd || strlen(table[k].name) != len ||
            strncmp(table[k].name, arg, len) != 0)
            continue;
        const char *name = table[k].name;
        char *field = (char *)j + table[k].field;
        if (table[k].kind == 'b') {
            if (eq) return usage_error(j->usage, "%s takes no value: '%s'", name, arg);
            *(int *)field = 1;
            return 0;
        }
        const char *value = eq ? eq + 1 : NULL;
        if (!value) {
            if (*i + 1 >= argc) return usage_error(j->usage, "%s needs a value", name);
            value = argv[++*i];
        }
        if (table[k].kind == 'i') {
            if (!parse_int(value, (int *)field))
                return usage_error(j->usage,
                                   "%s: '%s' is not an integer from -2147483648 to 2147483647",
                                   name, value);
        } else if (!parse_float(value, (float *)field)) {
            return usage_error(j->usage, "%s: '%s' is not a finite float", name, value);
        }
        return 0;
    }
    return usage_error(j->usage, "unknown option '%s'", arg);
}

static int run(struct job *j) {
    struct path_list *a = &j->args;
    int ok = 0;
    switch (j->cmd) {
    case CMD_OVERLAY:
        ok = quiltra_overlay(a->items[0], a->items[1], a->items[2], j->x, j->y, j->opacity);
        break;
    case CMD_BLEND:
        ok = quiltra_blend(a->items[0], a->items[1], a->items[2], j->alpha);
        break;
    case CMD_CONCAT:
    case CMD_GRID: {
        size_t n = a->count - 1;
        if (n > INT_MAX) {
            fprintf(stderr, "quiltra: too many images (%zu; at most %d)\n", n, INT_MAX);
            return EXIT_JOB;
        }
        const char *const *images = (const char *const *)a->items + 1;
        ok = j->cmd == CMD_CONCAT
                 ? quiltra_concat(images, (int)n, a->items[0], j->vertical)
                 : quiltra_grid(images, (int)n, a->items[0], j->columns, j->cell);
        break;
    }
    }
    if (!ok) {
        fprintf(stderr, "quiltra: %s\n", quiltra_last_error());
        return EXIT_JOB;
    }
    return EXIT_OK;
}

static int print_text(const char *text) {
    fputs(text, stdout);
    return fflush(stdout) == 0 && !ferror(stdout) ? EXIT_OK : EXIT_JOB;
}

/* Parses argv[2..] for the command; on success runs it. */
static int command(struct job *j, int argc, char **argv) {
    const int lists = j->cmd == CMD_CONCAT || j->cmd == CMD_GRID;
    int options_done = 0, stdin_used = 0, status;
    size_t given = 0; /* positionals on the command line, before expansion */
    const char **list_args = calloc((size_t)argc, sizeof *list_args);
    if (!list_args) return fputs("quiltra: out of memory\n", stderr), EXIT_JOB;

    /* First the whole command line, so that a usage error wins over any
       file access; list files are read afterwards. */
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
        if (lists && given > 0 && strcmp(arg, "-") == 0 && stdin_used++)
            return free(list_args), usage_error(j->usage, "'-' may be given only once");
        list_args[given++] = arg;
    }
    if (!lists && given != 3)
        return free(list_args), usage_error(j->usage, "expected 3 paths, got %zu", given);
    if (lists && given < 2)
        return free(list_args), usage_error(j->usage, "expected OUT and at least one IMAGE");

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
        } else if (!list_push(&j->args, (char *)arg, 0)) {
            fputs("quiltra: out of memory\n", stderr);
            status = EXIT_JOB;
        }
    }
    free(list_args);
    return status == EXIT_OK ? run(j) : status;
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

    struct job j = {.opacity = 1.0f, .alpha = 0.5f, .columns = 4, .cell = 256};
    if (strcmp(name, "overlay") == 0) j.cmd = CMD_OVERLAY, j.usage = OVERLAY_HELP;
    else if (strcmp(name, "blend") == 0) j.cmd = CMD_BLEND, j.usage = BLEND_HELP;
    else if (strcmp(name, "concat") == 0) j.cmd = CMD_CONCAT, j.usage = CONCAT_HELP;
    else if (strcmp(name, "grid") == 0) j.cmd = CMD_GRID, j.usage = GRID_HELP;
    else return usage_error(TOOL_HELP, "unknown command '%s'", name);

    int status = command(&j, argc, argv);
    list_free(&j.args);
    return status;
}
