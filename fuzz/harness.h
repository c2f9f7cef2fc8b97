// Shared harness of the fuzz targets: turns one fuzz input into image files
// and operation arguments, and checks what every call promises afterwards.
//
// Input layout. The whole input is the image data; it may hold several
// images joined by SEPARATOR (operations that take more images than the
// input holds reuse them in turn). The operation's numeric arguments are read
// from the input's last bytes, one byte each, backwards. Those bytes stay
// part of the last image too: decoders stop at their end marker and ignore
// what follows, so a valid file with bytes appended still decodes and a
// mutated tail changes only the arguments.
//
// Every argument is bounded so that no canvas can outgrow the images by
// more than a few hundred pixels per side; the only huge values are ones that
// overflow the int range, which the library must refuse before allocating,
// or that cut an image off entirely.
//
// Findings beyond the sanitizers' own: a result other than 0 or 1, a
// message that breaks its form, a success without a readable output file (or
// of the wrong size where it is known), a failure that leaves an output file,
// changes an input named as output, or any stray file in the scratch folder.
//
// Plain C functions only, so the targets also build under MemorySanitizer.
#pragma once

#include <dirent.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "quiltra.h"

// The codec's own reader, exported by the library; used only on files the
// library itself wrote.
extern "C" int stbi_info(char const *filename, int *x, int *y, int *comp);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Under MemorySanitizer: libdeflate, which deflates the library's PNG output,
// is a system library without instrumentation, so the sanitizer cannot see
// it write the compressed bytes and would report their first read. This
// wrapper checks that every byte going in is initialised (uninitialised
// pixels are exactly what this build hunts) and marks what comes out.
#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#include <dlfcn.h>
#include <libdeflate.h>
#include <sanitizer/msan_interface.h>
extern "C" size_t libdeflate_zlib_compress(struct libdeflate_compressor *c, const void *in,
                                           size_t in_size, void *out, size_t out_avail) {
    typedef size_t (*compress_fn)(struct libdeflate_compressor *, const void *, size_t, void *, size_t);
    static compress_fn real = (compress_fn)dlsym(RTLD_NEXT, "libdeflate_zlib_compress");
    __msan_check_mem_is_initialized(in, in_size);
    size_t n = real(c, in, in_size, out, out_avail);
    __msan_unpoison(out, n);
    return n;
}
#endif
#endif

// Under MemorySanitizer: libheif is C++ built without the sanitizer, and
// its strings live in blocks the sanitizer's allocator hands out as
// uninitialised; the C library's comparisons it calls on them would be
// reported although libheif wrote every byte (see fuzz/README.md).
extern "C" const char *__msan_default_options() {
    return "intercept_memcmp=0:intercept_strcmp=0:intercept_strlen=0:intercept_strchr=0:"
           "intercept_strstr=0:intercept_strndup=0";
}

#define SEPARATOR "QUILTRA|"
enum { SEPARATOR_LEN = 8, MAX_PIECES = 8, PATH_LEN = 512 };

struct fuzz_input {
    const uint8_t *data;
    size_t size;
    size_t taken;  // argument bytes read so far, from the end
    const uint8_t *piece[MAX_PIECES];
    size_t piece_len[MAX_PIECES];
    int pieces;
    char path[MAX_PIECES][PATH_LEN];  // input file of each piece
    int too_wide;  // a piece declares a side beyond FUZZ_MAX_SIDE (split inputs only)
    int limited;   // such pieces are kept: the call runs with fuzz_limits
};

// ---------------------------------------------------------------------------
// Scratch folder: one per process, in memory when /dev/shm is there.

static char s_scratch[PATH_LEN - 64];  // room for a file name

static inline void remove_scratch(void) {
    DIR *d = opendir(s_scratch);
    if (!d) return;
    char p[PATH_LEN * 2];
    for (struct dirent *e; (e = readdir(d));) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        snprintf(p, sizeof p, "%s/%s", s_scratch, e->d_name);
        unlink(p);
    }
    closedir(d);
    rmdir(s_scratch);
}

static inline const char *scratch_dir(void) {
    if (s_scratch[0]) return s_scratch;
    const char *base = getenv("QUILTRA_FUZZ_TMP");
    if (!base || !*base) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    snprintf(s_scratch, sizeof s_scratch, "%s/quiltra-fuzz-XXXXXX", base);
    FUZZ_CHECK(mkdtemp(s_scratch) != NULL, "cannot make a scratch folder under %s", base);
    atexit(remove_scratch);
    return s_scratch;
}

static inline void scratch_path(char *out, const char *name) {
    snprintf(out, PATH_LEN, "%s/%s", scratch_dir(), name);
}

static inline void write_file(const char *path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path, "wb");
    FUZZ_CHECK(f != NULL, "cannot create %s", path);
    FUZZ_CHECK(fwrite(data, 1, size, f) == size, "cannot write %s", path);
    FUZZ_CHECK(fclose(f) == 0, "cannot close %s", path);
}

// 1 when the file at path holds exactly these bytes.
static inline int file_equals(const char *path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    uint8_t buf[65536];
    size_t at = 0, n;
    int same = 1;
    while (same && (n = fread(buf, 1, sizeof buf, f)) > 0) {
        same = at + n <= size && memcmp(buf, data + at, n) == 0;
        at += n;
    }
    fclose(f);
    return same && at == size;
}

static inline long file_size(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? (long)st.st_size : -1;
}

// ---------------------------------------------------------------------------
// Input: pieces and argument bytes.

// Whether a piece declares a side beyond FUZZ_MAX_SIDE. A BMP of height 0
// can declare any width in 54 bytes, and the canvas it makes is real; under
// the sanitizers encoding a canvas of millions of pixels takes longer than
// the time limit, so the plain operation targets pass such inputs over.
// The _ex targets keep them (FUZZ_LIMITED) and run those calls with the
// size limits on, which must refuse what would be too large before it is
// allocated: so huge sides, and the limits' own checks, are fuzzed too.
enum { FUZZ_MAX_SIDE = 16384, FUZZ_LIMITED = 2 };
enum { FUZZ_MAX_PIXELS = 1 << 22, FUZZ_MAX_CANVAS = 1 << 22 };
static inline int piece_too_wide(const uint8_t *data, size_t size) {
    quiltra_image im = {NULL, data, size, 0, 0, 0};
    int w = 0, h = 0;
    return quiltra_probe(&im, &w, &h, NULL) && (w > FUZZ_MAX_SIDE || h > FUZZ_MAX_SIDE);
}

// Splits the input at separators (unless split is 0) and writes each piece
// to its own file. split FUZZ_LIMITED keeps pieces that are too wide.
static inline void fuzz_begin(fuzz_input *in, const uint8_t *data, size_t size, int split) {
    memset(in, 0, sizeof *in);
    in->data = data;
    in->size = size;
    size_t start = 0;
    while (in->pieces < MAX_PIECES) {
        const uint8_t *sep = NULL;
        if (split && in->pieces < MAX_PIECES - 1 && size - start >= SEPARATOR_LEN)
            sep = (const uint8_t *)memmem(data + start, size - start, SEPARATOR, SEPARATOR_LEN);
        size_t end = sep ? (size_t)(sep - data) : size;
        in->piece[in->pieces] = data + start;
        in->piece_len[in->pieces] = end - start;
        in->pieces++;
        if (!sep) break;
        start = end + SEPARATOR_LEN;
    }
    for (int i = 0; i < in->pieces; i++)
        if (split && piece_too_wide(in->piece[i], in->piece_len[i])) in->too_wide = 1;
    in->limited = split == FUZZ_LIMITED && in->too_wide;
    if (in->too_wide && !in->limited) return;  // no files: the target returns at once
    for (int i = 0; i < in->pieces; i++) {
        char name[16];
        snprintf(name, sizeof name, "in%d", i);
        scratch_path(in->path[i], name);
        write_file(in->path[i], in->piece[i], in->piece_len[i]);
    }
}

// The options of a call on limited input: the size limits on, in a record
// that holds them.
static inline void fuzz_limits(const fuzz_input *in, quiltra_options *o) {
    if (!in->limited) return;
    o->size = sizeof *o;
    o->max_pixels = FUZZ_MAX_PIXELS, o->max_canvas_pixels = FUZZ_MAX_CANVAS;
}

// The path of the i-th image an operation takes.
static inline const char *input_path(const fuzz_input *in, int i) { return in->path[i % in->pieces]; }

// The next argument byte from the end; 0 once the input is used up.
static inline unsigned take_byte(fuzz_input *in) {
    if (in->taken >= in->size) return 0;
    return in->data[in->size - 1 - in->taken++];
}

// An offset of -127..126, or one of the int range's ends.
static inline int take_offset(fuzz_input *in) {
    int8_t b = (int8_t)take_byte(in);
    if (b == 127) return INT_MAX;
    if (b == -128) return INT_MIN;
    return b;
}

// A weight: mostly evenly spaced in 0..1, sometimes out of range or not finite.
static inline float take_weight(fuzz_input *in) {
    static const float odd[] = {-0.5f, 1.5f, NAN, INFINITY, -INFINITY, -0.0f, 1e-7f, 0.99999994f};
    unsigned b = take_byte(in);
    if (b >= 248) return odd[b - 248];
    return (float)b / 247.0f;
}

// Output names: each format by extension, a fallback to an input's format
// (no extension, an empty one, an unknown one), a device, and the first
// input itself (allowed: it must then be replaced only on success).
static const char *const s_outputs[] = {"out.png", "out.bmp", "out.jpg", "out",
                                        "out.JPEG", "out.", "out.gif", "/dev/null", NULL};
enum { OUTPUT_CHOICES = 9 };

struct fuzz_output {
    char path[PATH_LEN];
    int is_file;     // a regular file the call creates in the scratch folder
    int is_input;    // names the first input
};

static inline void take_output(fuzz_input *in, fuzz_output *out) {
    unsigned k = take_byte(in) % OUTPUT_CHOICES;
    const char *name = s_outputs[k];
    out->is_input = name == NULL;
    out->is_file = name == NULL || name[0] != '/';
    if (out->is_input) snprintf(out->path, PATH_LEN, "%s", in->path[0]);
    else if (out->is_file) scratch_path(out->path, name);
    else snprintf(out->path, PATH_LEN, "%s", name);
}

// ---------------------------------------------------------------------------
// Checks after a call.

static inline int has_prefix(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// The message's form: an operation's own "<op>: ...", or the loader's.
// Every path the harness passes is printable ASCII without spaces, so the
// whole text must be too: one line, and a decoder's reason that is a short
// text rather than bytes copied from the file.
static inline void check_message(const char *op, int ok) {
    const char *msg = quiltra_last_error();
    FUZZ_CHECK(msg != NULL, "no message");
    if (ok) {
        FUZZ_CHECK(msg[0] == 0, "success left \"%s\"", msg);
        return;
    }
    size_t len = strlen(msg);
    FUZZ_CHECK(len > 0 && len < 512, "failure message of %zu bytes", len);
    for (size_t i = 0; i < len; i++)
        FUZZ_CHECK(msg[i] >= 0x20 && msg[i] < 0x7F, "byte 0x%02x at %zu in \"%s\"",
                   (unsigned char)msg[i], i, msg);
    char own[32];
    snprintf(own, sizeof own, "%s: ", op);
    int known = has_prefix(msg, own) || has_prefix(msg, "cannot read ") ||
                has_prefix(msg, "unsupported image format: ");
    if (has_prefix(msg, "cannot decode ")) {
        const char *open = strstr(msg, " (");
        known = open != NULL && msg[len - 1] == ')';
        FUZZ_CHECK(!known || open + 3 < msg + len, "empty decoder reason: \"%s\"", msg);
    }
    FUZZ_CHECK(known, "message of unknown form: \"%s\"", msg);
}

// After a call: the message, the output file and the scratch folder. width
// and height are the canvas size when the caller knows it, else -1.
static inline void fuzz_end(fuzz_input *in, const char *op, int ok, const fuzz_output *out,
                     int width, int height) {
    FUZZ_CHECK(ok == 0 || ok == 1, "result %d", ok);
    check_message(op, ok);
    // QUILTRA_FUZZ_VERBOSE=1 prints each outcome, for triage and for seeing
    // what the seeds reach.
    static int verbose = -1;
    if (verbose < 0) verbose = getenv("QUILTRA_FUZZ_VERBOSE") != NULL;
    if (verbose) fprintf(stderr, "%s: %d pieces -> %s %s\n", op, in->pieces, ok ? "ok" : "failed", quiltra_last_error());

    if (out->is_file) {
        if (ok) {
            int w = 0, h = 0, n = 0;
            FUZZ_CHECK(file_size(out->path) > 0, "success without output %s", out->path);
            // The codec reads JPEG, PNG and BMP; WebP the library itself.
            quiltra_image written = {out->path, NULL, 0, 0, 0, 0};
            int fmt = 0;
            int readable = stbi_info(out->path, &w, &h, &n) ||
                           (quiltra_probe(&written, &w, &h, &fmt) && fmt == QUILTRA_FORMAT_WEBP);
            FUZZ_CHECK(readable, "output %s does not decode", out->path);
            FUZZ_CHECK(w >= 1 && h >= 1, "output of %d x %d", w, h);
            if (width >= 0) FUZZ_CHECK(w == width && h == height, "output %d x %d, canvas %d x %d", w, h, width, height);
        } else if (out->is_input) {
            FUZZ_CHECK(file_equals(out->path, in->piece[0], in->piece_len[0]),
                       "failure changed the input it was to replace");
        } else {
            FUZZ_CHECK(file_size(out->path) < 0, "failure left output %s", out->path);
        }
    }

    // Nothing but the inputs and a successful output may remain.
    DIR *d = opendir(scratch_dir());
    FUZZ_CHECK(d != NULL, "scratch folder gone");
    const char *out_name = strrchr(out->path, '/') + 1;
    for (struct dirent *e; (e = readdir(d));) {
        const char *name = e->d_name;
        if (!strcmp(name, ".") || !strcmp(name, "..") || !strcmp(name, "base.png")) continue;
        int keep = ok && out->is_file && !strcmp(name, out_name);
        for (int i = 0; i < in->pieces; i++)
            keep = keep || !strcmp(name, strrchr(in->path[i], '/') + 1);
        FUZZ_CHECK(keep, "stray file %s in the scratch folder", name);
    }
    closedir(d);
    if (out->is_file && !out->is_input) unlink(out->path);
    for (int i = 0; i < in->pieces; i++) unlink(in->path[i]);
}

// After an _ex call with RGBA output to memory: the result 0 or 1; on
// success a canvas of exactly its sides' bytes, on failure no output
// values. Returns ok, for the target's own checks of a success.
static inline int check_rgba_result(int ok, const quiltra_output *out) {
    FUZZ_CHECK(ok == 0 || ok == 1, "result %d", ok);
    if (ok)
        FUZZ_CHECK(out->width >= 1 && out->height >= 1 && out->size == (size_t)out->width * out->height * 4,
                   "canvas %d x %d in %zu bytes", out->width, out->height, out->size);
    else
        FUZZ_CHECK(out->data == NULL && out->size == 0 && out->width == 0, "failure left output values");
    return ok;
}

// fuzz_end for a call whose output went to memory: frees it, then checks
// the message and the scratch folder.
static inline void fuzz_end_memory(fuzz_input *in, const char *op, int ok, quiltra_output *out) {
    quiltra_free(out->data);
    fuzz_output fout;
    memset(&fout, 0, sizeof fout);
    scratch_path(fout.path, "unused");
    fuzz_end(in, op, ok, &fout, -1, -1);
}
