// quiltra: the library. Reads: codec configuration, error state, file input
// and output, geometry helpers, pixel kernels, then the exported operations.

#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define QUILTRA_BUILDING
#include "quiltra.h"

// ---------------------------------------------------------------------------
// Codec. Compiled into the library and exported under its own names, so a
// host can use it directly; the default-visibility definitions below are the
// only codec symbols that leave the library.

#define STBIDEF extern __attribute__((visibility("default")))
#define STBIWDEF extern "C" __attribute__((visibility("default")))
// The installed stb_image declares stbi_set_unpremultiply_on_load_thread but
// defines it under a misspelt name; give the definition the declared name.
#define stbi__unpremultiply_on_load_thread stbi_set_unpremultiply_on_load_thread

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION

// PNG compression. The codec's PNG writer keeps its filters and chunks but
// hands the deflate step to libdeflate through the codec's own hook, which
// also routes the exported stbi_zlib_compress there. Defined after the
// include, where the codec has settled STBIW_MALLOC and STBIW_FREE.
#include <libdeflate.h>
static unsigned char *png_deflate(unsigned char *data, int data_len, int *out_len, int quality);
#define STBIW_ZLIB_COMPRESS png_deflate

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

// The codec's level is an effort setting (higher packs harder, default 8);
// it maps onto libdeflate's levels 1..12 as level - 4, so the default 8
// becomes 4 and 16 or more the slowest.
static int deflate_level(int quality) {
    if (quality <= 5) return 1;
    if (quality >= 16) return 12;
    return quality - 4;
}

// Whole-buffer zlib stream of data in a block from STBIW_MALLOC, which the
// codec releases with STBIW_FREE; NULL on any failure, so the write fails.
// A compressor per call keeps concurrent writers apart. The bound leaves
// room for the chunk framing that the PNG writer adds in int arithmetic.
static unsigned char *png_deflate(unsigned char *data, int data_len, int *out_len, int quality) {
    if (data_len < 0 || (!data && data_len > 0) || !out_len) return NULL;
    libdeflate_compressor *c = libdeflate_alloc_compressor(deflate_level(quality));
    if (!c) return NULL;
    size_t bound = libdeflate_zlib_compress_bound(c, (size_t)data_len);
    unsigned char *out = NULL;
    size_t n = 0;
    if (bound <= (size_t)INT_MAX - 64) out = (unsigned char *)STBIW_MALLOC(bound);
    if (out) n = libdeflate_zlib_compress(c, data, (size_t)data_len, out, bound);
    libdeflate_free_compressor(c);
    if (out && !n) STBIW_FREE(out);
    if (!n) return NULL;
    *out_len = (int)n;
    return out;
}

// ---------------------------------------------------------------------------
// Last-error text. One buffer per thread, so hosts that run operations on
// several threads each read their own message; on one thread it behaves as
// a single buffer with a stable address.

static thread_local char s_err[512];

__attribute__((format(printf, 1, 2)))
static const char *set_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s_err, sizeof s_err, fmt, ap);
    va_end(ap);
    return s_err;
}

static void clear_err(void) { s_err[0] = 0; }

// ---------------------------------------------------------------------------
// Images and file input and output.

struct rgba_image {
    int width;
    int height;
    unsigned char *pixels;
};

enum { FORMAT_JPEG = 1, FORMAT_PNG = 2, FORMAT_BMP = 3 };

// Admits a file by its first bytes; 0 when no format matches.
static int sniff_format(const unsigned char *b, long size) {
    if (size < 2) return 0;
    if (b[0] == 0xFF) return b[1] == 0xD8 ? FORMAT_JPEG : 0;
    if (b[0] == 0x89)
        return size >= 8 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G' ? FORMAT_PNG : 0;
    if (b[0] == 'B') return b[1] == 'M' ? FORMAT_BMP : 0;
    return 0;
}

// Reads path whole and decodes it to RGBA. On failure image and format are
// untouched, nothing stays allocated and the message names the file.
static int load_rgba(const char *path, rgba_image *image, int *format) {
    FILE *f = fopen(path, "rb");
    if (!f) return set_err("cannot read %s", path), 0;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size <= 0 || size > INT_MAX) return fclose(f), set_err("cannot read %s", path), 0;
    rewind(f);
    unsigned char *bytes = (unsigned char *)malloc((size_t)size);
    if (!bytes) return fclose(f), set_err("cannot read %s", path), 0;
    size_t got = fread(bytes, 1, (size_t)size, f);
    fclose(f);
    if (got < (size_t)size) return free(bytes), set_err("cannot read %s", path), 0;

    int code = sniff_format(bytes, size);
    if (!code) return free(bytes), set_err("unsupported image format: %s", path), 0;

    int w = 0, h = 0, channels = 0;
    unsigned char *pixels = stbi_load_from_memory(bytes, (int)size, &w, &h, &channels, 4);
    free(bytes);
    if (!pixels) {
        const char *why = stbi_failure_reason();
        return set_err("cannot decode %s (%s)", path, why && *why ? why : "unknown error"), 0;
    }
    image->width = w;
    image->height = h;
    image->pixels = pixels;
    *format = code;
    clear_err();
    return 1;
}

// ASCII-only, case-insensitive comparison of a whole extension.
static int ext_is(const char *ext, const char *word) {
    for (; *ext && *word; ext++, word++) {
        unsigned char c = (unsigned char)*ext;
        if (c >= 'A' && c <= 'Z') c = (unsigned char)(c - 'A' + 'a');
        if (c != (unsigned char)*word) return 0;
    }
    return *ext == 0 && *word == 0;
}

// The format named by the text after the path's last dot, else fallback.
static int format_from_path(const char *path, int fallback) {
    const char *dot = strrchr(path, '.');
    if (!dot || !dot[1]) return fallback;
    const char *ext = dot + 1;
    if (ext_is(ext, "jpg") || ext_is(ext, "jpeg")) return FORMAT_JPEG;
    if (ext_is(ext, "png")) return FORMAT_PNG;
    if (ext_is(ext, "bmp")) return FORMAT_BMP;
    return fallback;
}

// ---------------------------------------------------------------------------
// Safe output. The codec's file writers ignore what fwrite and fclose
// report, so a full disk or a file-size limit would pass for success with a
// truncated file, and a failed write over an input would destroy it. Here
// the codec encodes through its callback writers into a checked sink that
// writes a new file beside the target; only once every byte is written and
// the file closed is it renamed over the target.

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Whether the codec's writer for format can encode a width x height canvas.
// Each writer forms sizes and offsets in int arithmetic; these are the
// sizes at which that arithmetic, or the format, stops holding.
static int writer_accepts(int format, int64_t width, int64_t height) {
    // PNG of width 0 writes past a 0-byte block; JPEG refuses it anyway.
    if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) return 0;
    uint64_t bytes = (uint64_t)width * (uint64_t)height * 4u;
    if (format == FORMAT_JPEG)
        // Sides are 16-bit fields (larger ones are written truncated), and
        // pixel offsets reach 4 * w * h - 4.
        return width <= 65535 && height <= 65535 && bytes <= (1ull << 31);
    if (format == FORMAT_PNG) {
        // The filtered rows, one filter byte each, and the zlib stream that
        // holds them even stored uncompressed, with the chunk headers around
        // it, must all stay countable in an int.
        uint64_t raw = ((uint64_t)width * 4 + 1) * (uint64_t)height;
        if (raw > INT_MAX) return 0;
        uint64_t stored = raw + 2 + (raw + 32766) / 32767 * 5 + 4;
        if (stored + 57 > INT_MAX) return 0;
        return 1;
    }
    // BMP: the file size in the header is 122 + 4 * w * h, formed as an int.
    return bytes + 122 <= INT_MAX;
}

// Where encoded bytes go: a buffer in front of one file descriptor. The
// first failed write is remembered and everything after it dropped.
struct out_sink {
    int fd;
    int failed;
    size_t used;
    unsigned char buffer[1 << 14];  // on the stack: kept modest for small thread stacks
};

static int write_all(int fd, const unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return 0;
        p += k, n -= (size_t)k;
    }
    return 1;
}

static void sink_flush(out_sink *s) {
    if (!s->failed && s->used && !write_all(s->fd, s->buffer, s->used)) s->failed = 1;
    s->used = 0;
}

static void sink_bytes(out_sink *s, const void *data, size_t size) {
    if (s->failed || size == 0) return;
    if (s->used + size > sizeof s->buffer) sink_flush(s);
    if (size >= sizeof s->buffer) {
        if (!s->failed && !write_all(s->fd, (const unsigned char *)data, size)) s->failed = 1;
        return;
    }
    memcpy(s->buffer + s->used, data, size);
    s->used += size;
}

// The codec's write callback.
static void sink_put(void *context, void *data, int size) {
    if (size > 0) sink_bytes((out_sink *)context, data, (size_t)size);
}

// CRC-32 as PNG chunks carry it, computed incrementally so that a chunk's
// type and its data need not lie side by side.
struct crc_table {
    uint32_t v[256];
};

static constexpr crc_table make_crc_table() {
    crc_table t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t.v[n] = c;
    }
    return t;
}

static constexpr crc_table s_crc = make_crc_table();

static uint32_t crc_update(uint32_t crc, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++) crc = s_crc.v[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

static void store_be32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24), p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8), p[3] = (unsigned char)v;
}

static void put_chunk(out_sink *s, const char *type, const unsigned char *data, uint32_t size) {
    unsigned char head[8], tail[4];
    store_be32(head, size);
    memcpy(head + 4, type, 4);
    store_be32(tail, ~crc_update(crc_update(0xFFFFFFFFu, head + 4, 4), data, size));
    sink_bytes(s, head, 8);
    sink_bytes(s, data, size);
    sink_bytes(s, tail, 4);
}

// The sum of magnitudes of a filtered row. The codec sums in an int, which
// overflows on rows of 2^22 pixels or more; those are summed in 64 bits,
// the others in 32, which vectorises twice as wide.
static int64_t filter_cost(const signed char *line, int n) {
    if (n > INT_MAX / 128) {
        int64_t sum = 0;
        for (int i = 0; i < n; i++) sum += abs(line[i]);
        return sum;
    }
    int sum = 0;
    for (int i = 0; i < n; i++) sum += abs(line[i]);
    return sum;
}

// PNG exactly as stbi_write_png makes it (the same filter choice per row,
// the same compressor and level, the same chunks), streamed into the sink.
// The codec's own version assembles the file in a second buffer and leaks
// the compressed data when that buffer cannot be had. 0 when out of memory.
static int write_png(out_sink *s, int width, int height, const unsigned char *pixels) {
    int row = width * 4;
    size_t stride = (size_t)row + 1;
    unsigned char *filt = (unsigned char *)malloc(stride * (size_t)height);
    signed char *line = (signed char *)malloc((size_t)row);
    if (!filt || !line) return free(filt), free(line), 0;

    unsigned char *px = (unsigned char *)pixels;  // read only, despite the type
    int force = stbi_write_force_png_filter;
    if (force >= 5) force = -1;
    for (int y = 0; y < height; y++) {
        unsigned char *dst = filt + stride * (size_t)y;
        int type = force;
        if (type < 0) {
            // The codec's estimate: the least sum of magnitudes wins, the
            // first of equals.
            int64_t best = INT64_MAX;
            for (int f = 0; f < 5; f++) {
                stbiw__encode_png_line(px, row, width, height, y, 4, f, line);
                int64_t est = filter_cost(line, row);
                if (est < best) best = est, type = f;
            }
        }
        stbiw__encode_png_line(px, row, width, height, y, 4, type, (signed char *)dst + 1);
        dst[0] = (unsigned char)type;
    }
    free(line);

    int zlen = 0;
    unsigned char *zlib = stbi_zlib_compress(filt, (int)(stride * (size_t)height), &zlen,
                                             stbi_write_png_compression_level);
    free(filt);
    if (!zlib) return 0;

    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    unsigned char header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 6, 0, 0, 0};  // 8-bit RGBA
    store_be32(header, (uint32_t)width);
    store_be32(header + 4, (uint32_t)height);
    sink_bytes(s, signature, 8);
    put_chunk(s, "IHDR", header, 13);
    put_chunk(s, "IDAT", zlib, (uint32_t)zlen);
    put_chunk(s, "IEND", NULL, 0);
    STBIW_FREE(zlib);
    return 1;
}

// Encodes the canvas into the sink and flushes it; 1 when every byte went
// out.
static int encode_to(out_sink *s, int format, int width, int height, const unsigned char *pixels) {
    int ok;
    if (format == FORMAT_JPEG)
        ok = stbi_write_jpg_to_func(sink_put, s, width, height, 4, pixels, 90);
    else if (format == FORMAT_PNG)
        ok = write_png(s, width, height, pixels);
    else
        ok = stbi_write_bmp_to_func(sink_put, s, width, height, 4, pixels);
    sink_flush(s);
    return ok && !s->failed;
}

// A heap copy of the first n bytes of text followed by more (NULL for none).
static char *join_text(const char *text, size_t n, const char *more) {
    size_t m = more ? strlen(more) : 0;
    char *p = (char *)malloc(n + m + 1);
    if (!p) return NULL;
    memcpy(p, text, n);
    if (m) memcpy(p + n, more, m);
    p[n + m] = 0;
    return p;
}

// Length of the directory part of path, its last '/' included; 0 for none.
static size_t dir_length(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? (size_t)(slash - path) + 1 : 0;
}

// The text of the symbolic link at path, on the heap; NULL when unreadable.
static char *read_link(const char *path, off_t size_hint) {
    size_t cap = size_hint > 0 ? (size_t)size_hint + 1 : 256;
    for (;;) {
        char *text = (char *)malloc(cap);
        if (!text) return NULL;
        ssize_t n = readlink(path, text, cap);
        if (n >= 0 && (size_t)n < cap) return text[n] = 0, text;
        free(text);
        if (n < 0 || cap > (1u << 20)) return NULL;
        cap *= 2;  // the link changed, or its size was not told
    }
}

// The name that writing path finally reaches: path itself, or the end of
// its chain of symbolic links, which need not exist yet. On success *exists
// tells whether it exists and *st describes it. NULL when it cannot be
// found: out of memory, a loop, or a directory that cannot be searched.
static char *resolve_target(const char *path, struct stat *st, int *exists) {
    char *name = join_text(path, strlen(path), NULL);
    for (int hops = 0; name; hops++) {
        if (lstat(name, st) != 0) {
            if (errno != ENOENT) break;
            *exists = 0;
            return name;
        }
        if (!S_ISLNK(st->st_mode)) {
            *exists = 1;
            return name;
        }
        if (hops == 40) break;  // the kernel's own limit
        char *link = read_link(name, st->st_size);
        if (!link) break;
        // A relative link is relative to the directory that holds it.
        char *next = join_text(name, link[0] == '/' ? 0 : dir_length(name), link);
        free(link);
        free(name);
        name = next;
    }
    free(name);
    return NULL;
}

static uint64_t random_bits(void) {
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) == (ssize_t)sizeof r) return r;
    // No entropy to be had: a clock, the process and a counter still make
    // clashes rare, and O_EXCL makes them harmless.
    static uint64_t counter;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t c = __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
    return ((uint64_t)ts.tv_nsec * 0x9E3779B97F4A7C15u) ^ ((uint64_t)ts.tv_sec << 21) ^
           ((uint64_t)getpid() << 42) ^ (c * 0xBF58476D1CE4E5B9u);
}

// Creates a new, hidden file with a random name in target's directory and
// returns its descriptor, its name in *temp_path; -1 when none can be made.
static int create_temp_beside(const char *target, mode_t mode, char **temp_path) {
    size_t dir = dir_length(target);
    char *name = join_text(target, dir, ".quiltra-0123456789abcdef.tmp");
    if (!name) return -1;
    for (int attempt = 0; attempt < 64; attempt++) {
        snprintf(name + dir, 30, ".quiltra-%016llx.tmp", (unsigned long long)random_bits());
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0) return *temp_path = name, fd;
        if (errno != EEXIST && errno != EINTR) break;
    }
    free(name);
    return -1;
}

// Writes into something that is not a regular file (a device, a FIFO),
// opened as it is, without creating or truncating anything.
static int write_direct(const char *path, int format, int width, int height,
                        const unsigned char *pixels) {
    out_sink sink;
    sink.failed = 0;
    sink.used = 0;
    do sink.fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    while (sink.fd < 0 && errno == EINTR);
    if (sink.fd < 0) return 0;
    // Swapped for a regular file since it was looked at: that one would be
    // written in place, so leave it alone.
    struct stat now;
    int ok = fstat(sink.fd, &now) == 0 && !S_ISREG(now.st_mode) &&
             encode_to(&sink, format, width, height, pixels);
    if (close(sink.fd) != 0) ok = 0;
    return ok;
}

// Writes a new file beside target and renames it over target once it is
// complete; old describes the file it replaces, NULL when there is none.
static int write_replacing(const char *target, const struct stat *old, int format, int width,
                           int height, const unsigned char *pixels) {
    if (old && faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0) return 0;
    out_sink sink;
    sink.failed = 0;
    sink.used = 0;
    char *temp = NULL;
    sink.fd = create_temp_beside(target, old ? (old->st_mode & 0777) : 0666, &temp);
    if (sink.fd < 0) return 0;
    int ok = 1;
    if (old) {
        // Giving the file away needs privileges; without them it stays the
        // caller's, as a file written anew would.
        if (fchown(sink.fd, old->st_uid, old->st_gid) != 0) {
        }
        ok = fchmod(sink.fd, old->st_mode & 0777) == 0;
    }
    ok = ok && encode_to(&sink, format, width, height, pixels);
    if (close(sink.fd) != 0) ok = 0;
    if (ok && rename(temp, target) != 0) ok = 0;
    if (!ok) unlink(temp);
    free(temp);
    return ok;
}

// Writes the canvas to output_path and returns 1 only when the whole file
// was written and closed; sets no message. The limits of writer_accepts
// are checked before anything is opened.
//
// A regular file (or a name that does not exist yet) is never written in
// place: the image goes into a new file in the same directory, which then
// replaces the target by rename, so on any failure an existing file keeps
// its bytes and no partial file is left. The replacement keeps the old
// file's permission bits and, where the process may, its owner; a file
// that the caller may not write is not replaced, and other hard links to
// it keep the old image. A symbolic link is followed to the file it names,
// and stays a link. Anything else (a device such as /dev/null, a FIFO, or
// a pipe reached through /dev/stdout) is written directly.
//
// A directory that cannot be written therefore fails the call even when
// the file in it could be written: writing that file in place is exactly
// what could leave it damaged, and the library promises it never does.
static int encode_image(const char *output_path, int width, int height,
                        const unsigned char *pixels, int format) {
    if (!output_path[0] || !writer_accepts(format, width, height)) return 0;
    // The kernel follows every link, /proc's links to open files included,
    // which name no path that could be resolved by reading them.
    struct stat st;
    int found = stat(output_path, &st) == 0;
    if (!found && errno != ENOENT) return 0;
    if (found && !S_ISREG(st.st_mode)) return write_direct(output_path, format, width, height, pixels);

    // A regular file or a new one: its directory is where the new file goes.
    struct stat final_st;
    int exists = 0;
    char *target = resolve_target(output_path, &final_st, &exists);
    if (!target) return 0;
    int ok = 0;
    // Both looks must agree on the file, else it moved meanwhile or sits
    // behind a link that only the kernel can follow: not safely replaced.
    if (exists == found && (!found || (final_st.st_dev == st.st_dev && final_st.st_ino == st.st_ino)))
        ok = write_replacing(target, found ? &st : NULL, format, width, height, pixels);
    free(target);
    return ok;
}

// ---------------------------------------------------------------------------
// Geometry and arithmetic helpers.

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

// A channel value to a byte: add 0.5, truncate toward zero, limit to 0..255.
// Written without the cast of out-of-range values (undefined behaviour); the
// results are the same for every finite value, and NaN gives 0.
static inline unsigned char to_byte(double v) {
    v += 0.5;
    if (v >= 255.0) return 255;
    if (v > 0.0) return (unsigned char)(int)v;
    return 0;
}

static inline size_t pixel_offset(int64_t x, int64_t y, int64_t width) {
    return (size_t)((y * width + x) * 4);
}

// ---------------------------------------------------------------------------
// Pixel kernels.

// Source-over of one overlay pixel s onto canvas pixel d, in double
// precision in exactly this order.
static inline void overlay_pixel(unsigned char *d, const unsigned char *s, double opacity) {
    double t = (s[3] / 255.0) * opacity;
    double u = d[3] / 255.0;
    double a = (1.0 - t) * u + t;
    double A = 1.0 < a ? 1.0 : a;
    if (A <= 0.0) {
        d[0] = d[1] = d[2] = 0;
    } else {
        for (int c = 0; c < 3; c++) {
            double k = (((d[c] / 255.0) * u) * (1.0 - t) + (s[c] / 255.0) * t) / A;
            double K = 1.0 < k ? 1.0 : k;
            d[c] = to_byte(K * 255.0);
        }
    }
    d[3] = to_byte(A * 255.0);
}

// Copies image rows into the canvas with their top-left at (x, y); the
// caller guarantees the rows fit.
static void place_rows(unsigned char *canvas, int canvas_width, const unsigned char *src,
                       int width, int height, int x, int y) {
    size_t row = (size_t)width * 4;
    for (int r = 0; r < height; r++)
        memcpy(canvas + pixel_offset(x, (int64_t)y + r, canvas_width), src + row * (size_t)r, row);
}

static void free_images(rgba_image *images, int count) {
    for (int i = 0; i < count; i++) free(images[i].pixels);
    free(images);
}

// ---------------------------------------------------------------------------
// Operations.

extern "C" {

QUILTRA_API int quiltra_init(void) {
    clear_err();
    return 1;
}

QUILTRA_API void quiltra_cleanup(void) { clear_err(); }

QUILTRA_API const char *quiltra_last_error(void) { return s_err; }

QUILTRA_API int quiltra_overlay(const char *base_path, const char *overlay_path,
                                const char *output_path, int x, int y, float opacity) {
    if (!base_path || !overlay_path || !output_path)
        return set_err("overlay: NULL input/output"), 0;
    double op = clamp_weight(opacity);

    int format = 0;
    rgba_image base = {0, 0, NULL}, top = {0, 0, NULL};
    if (!load_rgba(base_path, &base, &format)) return 0;
    if (!load_rgba(overlay_path, &top, &format)) return free(base.pixels), 0;

    // Sides are formed in 64 bits: an offset that pushes the overlay's far
    // edge past the int range cannot be held by any canvas.
    int64_t cw = base.width, ch = base.height;
    if ((int64_t)x + top.width > cw) cw = (int64_t)x + top.width;
    if ((int64_t)y + top.height > ch) ch = (int64_t)y + top.height;
    if (cw < 1) cw = 1;
    if (ch < 1) ch = 1;
    unsigned char *canvas = alloc_canvas(cw, ch);
    if (!canvas) {
        free(base.pixels), free(top.pixels);
        return set_err("overlay: out of memory"), 0;
    }
    int width = (int)cw, height = (int)ch;
    place_rows(canvas, width, base.pixels, base.width, base.height, 0, 0);

    for (int r = 0; r < top.height; r++) {
        uint32_t cy = (uint32_t)(y + r);
        if (cy >= (uint32_t)height) continue;
        const unsigned char *s = top.pixels + (size_t)r * top.width * 4;
        for (int c = 0; c < top.width; c++) {
            uint32_t cx = (uint32_t)(x + c);
            if (cx >= (uint32_t)width) continue;
            overlay_pixel(canvas + pixel_offset(cx, cy, width), s + (size_t)c * 4, op);
        }
    }

    int ok = encode_image(output_path, width, height, canvas, format_from_path(output_path, format));
    free(base.pixels), free(top.pixels), free(canvas);
    if (!ok) return set_err("overlay: cannot write %s", output_path), 0;
    clear_err();
    return 1;
}

QUILTRA_API int quiltra_blend(const char *path_a, const char *path_b,
                              const char *output_path, float alpha) {
    if (!path_a || !path_b || !output_path) return set_err("blend: NULL input/output"), 0;
    double wb = clamp_weight(alpha);
    double wa = 1.0 - wb;

    int format = 0;
    rgba_image a = {0, 0, NULL}, b = {0, 0, NULL};
    if (!load_rgba(path_a, &a, &format)) return 0;
    if (!load_rgba(path_b, &b, &format)) return free(a.pixels), 0;

    int width = a.width > b.width ? a.width : b.width;
    int height = a.height > b.height ? a.height : b.height;
    unsigned char *canvas = alloc_canvas(width, height);
    if (!canvas) {
        free(a.pixels), free(b.pixels);
        return set_err("blend: out of memory"), 0;
    }

    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const unsigned char *pa = x < a.width && y < a.height
                ? a.pixels + pixel_offset(x, y, a.width) : NULL;
            const unsigned char *pb = x < b.width && y < b.height
                ? b.pixels + pixel_offset(x, y, b.width) : NULL;
            unsigned char *d = canvas + pixel_offset(x, y, width);
            for (int c = 0; c < 4; c++) {
                double va = pa ? pa[c] : 0.0, vb = pb ? pb[c] : 0.0;
                d[c] = to_byte(vb * wb + va * wa);
            }
        }
    }

    int ok = encode_image(output_path, width, height, canvas, format_from_path(output_path, format));
    free(a.pixels), free(b.pixels), free(canvas);
    if (!ok) return set_err("blend: cannot write %s", output_path), 0;
    clear_err();
    return 1;
}

QUILTRA_API int quiltra_concat(const char *const *images, int count,
                               const char *output_path, int direction) {
    if (!images || !output_path) return set_err("concat: NULL images/output"), 0;
    if (count < 1) return set_err("concat: count must be >= 1"), 0;
    if (direction != 0 && direction != 1)
        return set_err("concat: direction must be 0 (horizontal) or 1 (vertical)"), 0;

    rgba_image *list = (rgba_image *)calloc((size_t)count, sizeof *list);
    if (!list) return set_err("concat: out of memory"), 0;
    int format = 0;
    for (int i = 0; i < count; i++) {
        if (!images[i]) return free_images(list, i), set_err("concat: images[%d] is NULL", i), 0;
        if (!load_rgba(images[i], &list[i], &format)) return free_images(list, i), 0;
    }

    // The joined side is summed in 64 bits so that an overflow is seen
    // rather than wrapped into a canvas smaller than its images.
    int64_t width = 0, height = 0;
    for (int i = 0; i < count; i++) {
        if (direction == 0) {
            width += list[i].width;
            if (list[i].height > height) height = list[i].height;
        } else {
            height += list[i].height;
            if (list[i].width > width) width = list[i].width;
        }
    }
    if (width < 1 || height < 1) return free_images(list, count), set_err("concat: empty result"), 0;
    unsigned char *canvas = alloc_canvas(width, height);
    if (!canvas) return free_images(list, count), set_err("concat: out of memory"), 0;

    int offset = 0;
    for (int i = 0; i < count; i++) {
        const rgba_image *im = &list[i];
        if (direction == 0) {
            place_rows(canvas, (int)width, im->pixels, im->width, im->height, offset, 0);
            offset += im->width;
        } else {
            place_rows(canvas, (int)width, im->pixels, im->width, im->height, 0, offset);
            offset += im->height;
        }
    }

    int ok = encode_image(output_path, (int)width, (int)height, canvas,
                          format_from_path(output_path, format));
    free(canvas);
    free_images(list, count);
    if (!ok) return set_err("concat: cannot write %s", output_path), 0;
    clear_err();
    return 1;
}

// Fitted size of a w x h image in a cell: never enlarged; otherwise the
// larger side becomes the cell and the other its share, at least 1.
static void fit_size(int w, int h, int cell, int *fw, int *fh) {
    if ((w > h ? w : h) <= cell) {
        *fw = w, *fh = h;
        return;
    }
    double sw = (double)cell / w, sh = (double)cell / h;
    double s = sw < sh ? sw : sh;
    double pw = (double)w * s, ph = (double)h * s;
    *fw = (int)(pw + 0.5);
    *fh = (int)(ph + 0.5);
    if (*fw < 1) *fw = 1;
    if (*fh < 1) *fh = 1;
}

// Nearest-neighbour copy of image im, fitted to fw x fh, into the canvas
// at (x0, y0): each output pixel takes the source pixel where its span
// begins.
static void place_scaled(unsigned char *canvas, int canvas_width, const rgba_image *im,
                         int fw, int fh, int x0, int y0) {
    for (int y = 0; y < fh; y++) {
        int64_t sy = (int64_t)y * im->height / fh;
        if (sy > im->height - 1) sy = im->height - 1;
        const unsigned char *src = im->pixels + pixel_offset(0, sy, im->width);
        unsigned char *dst = canvas + pixel_offset(x0, (int64_t)y0 + y, canvas_width);
        for (int x = 0; x < fw; x++) {
            int64_t sx = (int64_t)x * im->width / fw;
            if (sx > im->width - 1) sx = im->width - 1;
            memcpy(dst + (size_t)x * 4, src + sx * 4, 4);
        }
    }
}

QUILTRA_API int quiltra_grid(const char *const *images, int count,
                             const char *output_path, int columns, int cell_size) {
    if (!images || !output_path) return set_err("grid: NULL images/output"), 0;
    if (count < 1) return set_err("grid: count must be >= 1"), 0;
    if (columns < 1) return set_err("grid: columns must be >= 1"), 0;
    if (cell_size < 1) return set_err("grid: cell_size must be > 0"), 0;

    // A contact sheet often covers hundreds of photos, so each image is
    // placed into its cell as soon as it is decoded and freed at once. The
    // canvas depends only on the arguments and is made before loading; any
    // failure that the cells would report ("grid: out of memory": canvas
    // too large or not allocated, an image with a side of 0) is only noted
    // and reported once every input has loaded, so a load failure still wins
    // exactly as if all images were held until the end.
    int64_t rows = ((int64_t)count - 1) / columns + 1;
    int64_t width = (int64_t)columns * cell_size;
    int64_t height = rows * cell_size;
    unsigned char *canvas = alloc_canvas(width, height);
    int out_of_memory = canvas == NULL;

    int format = 0;
    for (int i = 0; i < count; i++) {
        if (!images[i]) return free(canvas), set_err("grid: images[%d] is NULL", i), 0;
        rgba_image im = {0, 0, NULL};
        if (!load_rgba(images[i], &im, &format)) return free(canvas), 0;
        if (im.width < 1 || im.height < 1) out_of_memory = 1;
        if (!out_of_memory) {
            int fw, fh;
            fit_size(im.width, im.height, cell_size, &fw, &fh);
            int col = i % columns, row = i / columns;
            int x0 = col * cell_size + (cell_size - fw) / 2;
            int y0 = row * cell_size + (cell_size - fh) / 2;
            place_scaled(canvas, (int)width, &im, fw, fh, x0, y0);
        }
        free(im.pixels);
    }
    if (out_of_memory) return free(canvas), set_err("grid: out of memory"), 0;

    int ok = encode_image(output_path, (int)width, (int)height, canvas,
                          format_from_path(output_path, format));
    free(canvas);
    if (!ok) return set_err("grid: cannot write %s", output_path), 0;
    clear_err();
    return 1;
}

}  // extern "C"
