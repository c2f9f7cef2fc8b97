// The writer: the writer limits, the byte sink, PNG assembly, the choice of
// format by extension and the whole-or-nothing file replacement. Calls the
// codec glue, the JPEG encoder (jpeg.h) and the byte helpers.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "bytes.h"
#include "internal.h"
#include "jpeg.h"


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
int format_from_path(const char *path, int fallback) {
    const char *dot = strrchr(path, '.');
    if (!dot || !dot[1]) return fallback;
    const char *ext = dot + 1;
    if (ext_is(ext, "jpg") || ext_is(ext, "jpeg")) return FORMAT_JPEG;
    if (ext_is(ext, "png")) return FORMAT_PNG;
    if (ext_is(ext, "bmp")) return FORMAT_BMP;
    return fallback;
}

// Safe output. The codec's file writers ignore what fwrite and fclose
// report, so a full disk or a file-size limit would pass for success with a
// truncated file, and a failed write over an input would destroy it. Here
// the codec encodes through its callback writers into a checked sink that
// writes a new file beside the target; only once every byte is written and
// the file closed is it renamed over the target.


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

static void sink_init(out_sink *s, int fd) {
    s->fd = fd;
    s->failed = 0;
    s->used = 0;
}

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

// The JPEG encoder's write callback.
static void sink_put_jpeg(void *context, const unsigned char *data, size_t size) {
    sink_bytes((out_sink *)context, data, size);
}

static void put_chunk(out_sink *s, uint32_t type, const unsigned char *data, uint32_t size) {
    unsigned char head[8], tail[4];
    put_be32(head, size);
    put_be32(head + 4, type);
    put_be32(tail, ~crc_update(crc_update(0xFFFFFFFFu, head + 4, 4), data, size));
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
static int encode_png(out_sink *s, int width, int height, const unsigned char *pixels) {
    int row = width * 4;
    size_t stride = (size_t)row + 1;
    unsigned char *filt = (unsigned char *)malloc(stride * (size_t)height);
    signed char *line = (signed char *)malloc((size_t)row);
    if (!filt || !line) return free(filt), free(line), 0;

    int force = codec_png_force_filter();
    if (force >= 5) force = -1;
    for (int y = 0; y < height; y++) {
        unsigned char *dst = filt + stride * (size_t)y;
        int type = force;
        if (type < 0) {
            // The codec's estimate: the least sum of magnitudes wins, the
            // first of equals.
            int64_t best = INT64_MAX;
            for (int f = 0; f < 5; f++) {
                codec_png_line(pixels, width, height, y, f, line);
                int64_t est = filter_cost(line, row);
                if (est < best) best = est, type = f;
            }
        }
        codec_png_line(pixels, width, height, y, type, (signed char *)dst + 1);
        dst[0] = (unsigned char)type;
    }
    free(line);

    int zlen = 0;
    unsigned char *zlib = codec_zlib_compress(filt, (int)(stride * (size_t)height), &zlen,
                                              codec_png_level());
    free(filt);
    if (!zlib) return 0;

    unsigned char header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 6, 0, 0, 0};  // 8-bit RGBA
    put_be32(header, (uint32_t)width);
    put_be32(header + 4, (uint32_t)height);
    sink_bytes(s, k_png_signature, 8);
    put_chunk(s, PNG_IHDR, header, 13);
    put_chunk(s, PNG_IDAT, zlib, (uint32_t)zlen);
    put_chunk(s, PNG_IEND, NULL, 0);
    free(zlib);
    return 1;
}

// Encodes the canvas into the sink and flushes it; 1 when every byte went
// out.
static int encode_to(out_sink *s, int format, int width, int height, const unsigned char *pixels) {
    int ok;
    if (format == FORMAT_JPEG)
        ok = jpeg_encode(width, height, pixels, 90, codec_flip_on_write(), sink_put_jpeg, s);
    else if (format == FORMAT_PNG)
        ok = encode_png(s, width, height, pixels);
    else
        ok = codec_write_bmp(sink_put, s, width, height, pixels);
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
    sink_init(&sink, -1);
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
    sink_init(&sink, -1);
    char *temp = NULL;
    sink.fd = create_temp_beside(target, old ? (old->st_mode & 0777) : 0666, &temp);
    if (sink.fd < 0) return 0;
    int ok = 1;
    if (old) {
        // Giving the file away needs privileges; without them it stays the
        // caller's, as a file written anew would, so a refusal is ignored.
        (void)!fchown(sink.fd, old->st_uid, old->st_gid);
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
int encode_image(const char *output_path, int width, int height, const unsigned char *pixels,
                 int format) {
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
