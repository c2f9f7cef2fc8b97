// The writer: the writer limits, the byte sink, PNG assembly, the choice of
// format by extension, metadata blocks put into the encoded file and the
// whole-or-nothing file replacement. Calls the codec glue, the JPEG encoder
// (jpeg_encode.h), the WebP encoder (webp.h), the metadata writers
// (metadata.h), the byte helpers, the PNG row filters, the call's threads
// (for those filters) and the large-block allocator.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include "bytes.h"
#include "codec.h"
#include "internal.h"
#include "jpeg_encode.h"
#include "metadata.h"
#include "pages.h"
#include "png_filter.h"
#include "pool.h"
#include "webp.h"
#include "write.h"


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
    if (ext_is(ext, "webp")) return FORMAT_WEBP;
    return fallback;
}

// Image formats the writer cannot write: such a name must never receive
// another format's bytes. The header lists them; the tool keeps the same.
static const char *const k_unwritable[] = {
    "apng", "avif", "dds", "exr", "gif", "hdr", "heic", "heif", "ico", "j2k", "jp2", "jpf",
    "jpx", "jxl", "jxr", "pbm", "pcx", "pgm", "pnm", "ppm", "psd", "qoi", "svg", "tga",
    "tif", "tiff", "xcf"};

const char *unwritable_extension(const char *path) {
    const char *base = strrchr(path, '/');
    const char *dot = strrchr(base ? base + 1 : path, '.');
    if (!dot) return NULL;
    for (const char *name : k_unwritable)
        if (ext_is(dot + 1, name)) return dot + 1;
    return NULL;
}

// Safe output. The codec's file writers ignore what fwrite and fclose
// report, so a full disk or a file-size limit would pass for success with a
// truncated file, and a failed write over an input would destroy it. Here
// the codec encodes through its callback writers into a checked sink that
// writes a new file beside the target; only once every byte is written and
// the file closed is it renamed over the target.

// Each writer forms sizes and offsets in int arithmetic; these are the
// sizes at which that arithmetic, or the format, stops holding.
const char *writer_limit(int format, int64_t width, int64_t height) {
    // PNG of width 0 writes past a 0-byte block; JPEG refuses it anyway.
    if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) return "no side may be 0";
    uint64_t bytes = (uint64_t)width * (uint64_t)height * 4u;
    if (format == FORMAT_JPEG) {
        // Sides are 16-bit fields (larger ones are written truncated), but
        // libjpeg, and so most decoders, refuse sides above 65500; pixel
        // offsets reach 4 * w * h - 4.
        if (width > 65500 || height > 65500) return "JPEG takes at most 65500 pixels a side";
        return bytes <= (1ull << 31) ? NULL : "JPEG takes at most 2^31 bytes of RGBA pixels";
    }
    if (format == FORMAT_PNG) {
        // The filtered rows, one filter byte each, and the zlib stream that
        // holds them even stored uncompressed, with the chunk headers around
        // it, must all stay countable in an int.
        uint64_t raw = ((uint64_t)width * 4 + 1) * (uint64_t)height;
        uint64_t stored = raw + 2 + (raw + 32766) / 32767 * 5 + 4;
        return raw <= INT_MAX && stored + 57 <= INT_MAX ? NULL : "PNG takes rows of at most 2^31 bytes in all";
    }
    if (format == FORMAT_WEBP)
        return width <= WEBP_MAX_SIDE && height <= WEBP_MAX_SIDE ? NULL : "WebP takes at most 16383 pixels a side";
    // BMP: the file size in the header is 122 + 4 * w * h, formed as an int.
    return bytes + 122 <= INT_MAX ? NULL : "BMP takes at most 2^31 bytes";
}

static int writer_accepts(int format, int64_t width, int64_t height) {
    return writer_limit(format, width, height) == NULL;
}

// Where encoded bytes go: a buffer in front of one file descriptor, or (in
// memory mode) a growable block. The first failed write is remembered and
// everything after it dropped.
struct out_sink {
    int fd;
    int failed;
    int err;  // errno of the first failure, ENOMEM when the encoder ran out
    size_t used;
    int memory;              // 1: bytes go to mem, not to fd
    unsigned char *mem;      // memory mode: the block, mem_size bytes used of mem_cap
    size_t mem_size, mem_cap;
    unsigned char buffer[1 << 14];  // on the stack: kept modest for small thread stacks
};

static void sink_init(out_sink *s, int fd) {
    s->fd = fd;
    s->failed = 0;
    s->err = 0;
    s->used = 0;
    s->memory = 0;
    s->mem = NULL;
    s->mem_size = s->mem_cap = 0;
}

// Appends to the memory block, growing it by half again (at least to
// need); 0 when the block cannot grow.
static int append_memory(out_sink *s, const unsigned char *p, size_t n, int *err) {
    if (n > SIZE_MAX - s->mem_size) return *err = ENOMEM, 0;
    size_t need = s->mem_size + n;
    if (need > s->mem_cap) {
        size_t cap = s->mem_cap + s->mem_cap / 2;
        if (cap < need || cap < s->mem_cap) cap = need;
        unsigned char *q = (unsigned char *)realloc(s->mem, cap);
        if (!q) return *err = ENOMEM, 0;
        s->mem = q, s->mem_cap = cap;
    }
    memcpy(s->mem + s->mem_size, p, n);
    s->mem_size = need;
    return 1;
}

static int write_all(int fd, const unsigned char *p, size_t n, int *err);

// Where the sink's bytes leave it: the file, or the memory block.
static int sink_emit(out_sink *s, const unsigned char *p, size_t n, int *err) {
    return s->memory ? append_memory(s, p, n, err) : write_all(s->fd, p, n, err);
}

static int write_all(int fd, const unsigned char *p, size_t n, int *err) {
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return *err = k < 0 ? errno : EIO, 0;
        p += k, n -= (size_t)k;
    }
    return 1;
}

static void sink_flush(out_sink *s) {
    if (!s->failed && s->used && !sink_emit(s, s->buffer, s->used, &s->err)) s->failed = 1;
    s->used = 0;
}

static void sink_bytes(out_sink *s, const void *data, size_t size) {
    if (s->failed || size == 0) return;
    if (s->used + size > sizeof s->buffer) sink_flush(s);
    if (size >= sizeof s->buffer) {
        if (!s->failed && !sink_emit(s, (const unsigned char *)data, size, &s->err)) s->failed = 1;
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

// The PNG row filters of one call, split into the pool's fixed row bands:
// each row's filter and bytes depend only on the image, never on the band.
struct png_filter_work {
    const unsigned char *pixels;
    int width, height, force, flip;
    unsigned char *dst;
};

static void filter_band(void *ctx, int row0, int row1) {
    const png_filter_work *w = (const png_filter_work *)ctx;
    size_t stride = (size_t)w->width * 4 + 1;
    png_filter_rows(w->pixels, w->width, w->height, row0, row1, w->force, w->flip,
                    w->dst + stride * (size_t)row0);
}

// PNG exactly as stbi_write_png makes it (the same filter choice per row,
// the same compressor and level, the same chunks), streamed into the sink.
// The codec's own version assembles the file in a second buffer and leaks
// the compressed data when that buffer cannot be had. 0 when out of memory.
static int encode_png(out_sink *s, int width, int height, const unsigned char *pixels, int level,
                      int threads) {
    size_t stride = (size_t)width * 4 + 1;
    unsigned char *filt = (unsigned char *)pages_malloc(stride * (size_t)height);
    if (!filt) return 0;
    png_filter_work work = {pixels, width, height, codec_png_force_filter(), codec_flip_on_write(),
                            filt};
    run_bands(band_threads(threads, (int64_t)width * height), height, filter_band, &work);

    int zlen = 0;
    unsigned char *zlib = codec_zlib_compress(filt, (int)(stride * (size_t)height), &zlen, level);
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

static int encode_to(out_sink *s, int format, int width, int height, const unsigned char *pixels,
                     const write_settings *settings);

static int has_blocks(const meta_blocks *m) { return m && (m->exif || m->xmp || m->icc); }

// With blocks to write, the file is encoded into memory first and the
// blocks go in there (metadata.h says where): the encoders stream their
// bytes and cannot leave room for segments ahead of them. A format that
// holds none (BMP) is written as it is.
static int encode_with_blocks(out_sink *s, int format, int width, int height, const unsigned char *pixels,
                              const write_settings *settings) {
    write_settings plain = *settings;
    plain.meta = NULL;
    if (format == FORMAT_BMP) return encode_to(s, format, width, height, pixels, &plain);
    out_sink *m = (out_sink *)malloc(sizeof *m);
    if (!m) return s->err = ENOMEM, 0;
    sink_init(m, -1);
    m->memory = 1;
    int ok = encode_to(m, format, width, height, pixels, &plain);
    unsigned char *file = NULL;
    size_t n = 0;
    int r = ok ? meta_embed(m->mem, m->mem_size, settings->meta, &file, &n) : META_EMBED_NOMEM;
    if (!ok) s->err = m->err ? m->err : ENOMEM;
    else if (r == META_EMBED_NOMEM) s->err = ENOMEM;
    else if (r == META_EMBED_OK) sink_bytes(s, file, n);
    else sink_bytes(s, m->mem, m->mem_size);  // a file the writers cannot take apart: as encoded
    free(file), free(m->mem), free(m);
    if (!ok || r == META_EMBED_NOMEM) return 0;
    sink_flush(s);
    return !s->failed;
}

// Encodes the canvas into the sink and flushes it; 1 when every byte went
// out.
static int encode_to(out_sink *s, int format, int width, int height, const unsigned char *pixels,
                     const write_settings *settings) {
    if (has_blocks(settings->meta)) return encode_with_blocks(s, format, width, height, pixels, settings);
    int ok, err = 0;
    if (format == FORMAT_JPEG) {
        ok = jpeg_encode(width, height, pixels, settings->jpeg_quality, codec_flip_on_write(),
                         sink_put_jpeg, s);
    } else if (format == FORMAT_PNG) {
        ok = encode_png(s, width, height, pixels, settings->png_level, settings->threads);
    } else if (format == FORMAT_WEBP) {
        webp_settings webp = {settings->webp_quality, settings->webp_lossless};
        ok = webp_encode(width, height, pixels, &webp, sink_put_jpeg, s, &err);
    } else {
        ok = codec_write_bmp(sink_put, s, width, height, pixels);
    }
    sink_flush(s);
    // The other encoders fail only when memory runs out; WebP says why.
    if (!ok && !s->err) s->err = err ? err : ENOMEM;
    return ok && !s->failed;
}

// One encoding: what to encode and how.
struct encode_job {
    int format, width, height;
    const unsigned char *pixels;
    const write_settings *settings;
};

static int encode_job_to(out_sink *s, const encode_job *job) {
    return encode_to(s, job->format, job->width, job->height, job->pixels, job->settings);
}

write_settings default_write_settings(void) {
    write_settings w = {90, codec_png_level(), 0, 1, NULL, NULL, 0, 0};
    return w;
}

// Encodes into a memory block of its own, given away in *data only when the
// whole image went in. The first block is sized for a typical result (BMP
// exactly), so most encodings never copy it again; the end is trimmed to
// the exact size where the allocator allows.
int encode_memory(int width, int height, const unsigned char *pixels, int format,
                  const write_settings *settings, unsigned char **data, size_t *size,
                  int *sys_errno) {
    *sys_errno = 0;
    if (!writer_accepts(format, width, height)) return *sys_errno = EFBIG, 0;
    out_sink *sink = (out_sink *)malloc(sizeof *sink);  // the staging buffer stays off the stack
    if (!sink) return *sys_errno = ENOMEM, 0;
    sink_init(sink, -1);
    sink->memory = 1;
    uint64_t raw = (uint64_t)width * (uint64_t)height * 4u;
    uint64_t guess = format == FORMAT_BMP ? raw + 122 : raw / 4 + 1024;
    if (guess > (1u << 26)) guess = 1u << 26;
    sink->mem = (unsigned char *)pages_malloc((size_t)guess);
    sink->mem_cap = sink->mem ? (size_t)guess : 0;
    int ok = encode_to(sink, format, width, height, pixels, settings);
    if (!ok) {
        *sys_errno = sink->err ? sink->err : ENOMEM;
        free(sink->mem), free(sink);
        return 0;
    }
    unsigned char *block = sink->mem;
    size_t n = sink->mem_size;
    if (n < sink->mem_cap) {
        unsigned char *q = (unsigned char *)realloc(block, n ? n : 1);
        if (q) block = q;
    }
    free(sink);
    *data = block, *size = n;
    return 1;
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

// Whether the symbolic link at path lies in /proc, whose links to open
// files the kernel follows to the file itself, whatever their text says.
static int link_in_proc(const char *path) {
    int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    struct statfs fs;
    int proc = fstatfs(fd, &fs) == 0 && fs.f_type == 0x9fa0;  // PROC_SUPER_MAGIC
    close(fd);
    return proc;
}

// The name that writing path finally reaches: path itself, or the end of
// its chain of symbolic links, which need not exist yet. On success *exists
// tells whether it exists, *st describes it and *proc whether a link of the
// chain lies in /proc. NULL when it cannot be found: out of memory, a loop,
// or a directory that cannot be searched.
static char *resolve_target(const char *path, struct stat *st, int *exists, int *proc) {
    char *name = join_text(path, strlen(path), NULL);
    *proc = 0;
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
        if (hops == 40) {  // the kernel's own limit
            errno = ELOOP;
            break;
        }
        if (!*proc) *proc = link_in_proc(name);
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

// A hidden name for a temporary file: fixed length, whatever the target's,
// so the temporary file never lengthens the path (it is opened relative to
// the directory). temp holds at least 30 bytes.
static void temp_name(char *temp) {
    snprintf(temp, 30, ".quiltra-%016llx.tmp", (unsigned long long)random_bits());
}

// Creates a new, hidden file with a random name in the directory dir and
// returns its descriptor, its name in temp (30 bytes); -1 with errno set
// when none can be made.
static int create_temp_beside(int dir, mode_t mode, char *temp) {
    for (int attempt = 0; attempt < 64; attempt++) {
        temp_name(temp);
        int fd = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0 || (errno != EEXIST && errno != EINTR)) return fd;
    }
    return -1;
}

// Writes into something that is not a regular file (a device, a FIFO),
// opened as it is, without creating or truncating anything.
static int write_direct(const char *path, const encode_job *job, int *err) {
    out_sink sink;
    sink_init(&sink, -1);
    do sink.fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    while (sink.fd < 0 && errno == EINTR);
    if (sink.fd < 0) return *err = errno, 0;
    // A device receives the bytes as they come: a cancel counts until the
    // first of them.
    if (cancel_requested(job->settings->cancel)) return close(sink.fd), *err = ECANCELED, 0;
    // Swapped for a regular file since it was looked at: that one would be
    // written in place, so leave it alone.
    struct stat now;
    int ok = 0;
    if (fstat(sink.fd, &now) != 0) *err = errno;
    else if (S_ISREG(now.st_mode)) *err = EAGAIN;
    else if (!(ok = encode_job_to(&sink, job))) *err = sink.err;
    if (close(sink.fd) != 0 && ok) ok = 0, *err = errno;
    return ok;
}

// Opens the directory of target, whose part of the name is its first dir
// bytes: for reading when it may be, so that it can be flushed, else only
// as a place (a directory that may be written and searched but not listed).
// -1 with *err set on failure.
static int open_dir(const char *target, size_t dir, int durable, int *err) {
    char *name = dir ? join_text(target, dir, NULL) : join_text(".", 1, NULL);
    if (!name) return *err = ENOMEM, -1;
    int fd;
    do fd = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    // A directory that cannot be flushed cannot keep a durable promise:
    // refused before anything is written.
    if (fd < 0 && errno == EACCES && !durable) fd = open(name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) *err = errno;
    free(name);
    return fd;
}

// Makes the new file fd what old was (permission bits, and the owner where
// the process may), encodes the canvas into it and, for a durable write,
// flushes it to stable storage. The descriptor stays open.
static int fill_file(int fd, const struct stat *old, const encode_job *job, int *err) {
    if (old) {
        // Giving the file away needs privileges; without them it stays the
        // caller's, as a file written anew would, so a refusal is ignored.
        (void)!fchown(fd, old->st_uid, old->st_gid);
        if (fchmod(fd, old->st_mode & 0777) != 0) return *err = errno, 0;
    }
    out_sink sink;
    sink_init(&sink, fd);
    if (!encode_job_to(&sink, job)) return *err = sink.err, 0;
    // The last moment a cancel can take effect: the file is complete but
    // has no name yet, so dropping it leaves everything as it was.
    if (cancel_requested(job->settings->cancel)) return *err = ECANCELED, 0;
    if (job->settings->durable && fsync(fd) != 0) return *err = errno, 0;
    return 1;
}

// Gives the unnamed file fd the name name in the directory dir. 0 on
// success, else errno: EEXIST when the name is taken, ENOTSUP when neither
// way of naming an open file is available here (no /proc, and no privilege
// for AT_EMPTY_PATH).
static int link_unnamed(int fd, int dir, const char *name) {
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return errno;
    if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    return errno == ENOENT || errno == EPERM ? ENOTSUP : errno;
}

// The file is created unnamed (O_TMPFILE) in the target's directory and
// given a name only once complete, so a process killed while writing
// leaves nothing behind. A new name is linked directly; an existing file
// cannot be replaced by a link, so the complete file is linked under a
// hidden temporary name and renamed over the target, the one form that
// replaces a file atomically; only a kill between those two calls can
// leave that temporary file. 1 when written, 0 on failure (*err set), -1
// when this file system or process cannot have unnamed files, before
// anything was written, or when the file could not be named.
static int write_unnamed(int dir, const char *name, const struct stat *old, mode_t mode,
                         const encode_job *job, int *err) {
    int fd;
    do fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Refused by the file system (EOPNOTSUPP), or by a kernel that
        // predates O_TMPFILE (EISDIR, EINVAL).
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -1;
        return *err = errno, 0;
    }
    if (!fill_file(fd, old, job, err)) return close(fd), 0;
    int e = old ? EEXIST : link_unnamed(fd, dir, name);
    char temp[32] = "";
    if (e == EEXIST) {
        // Replacing (or another writer made the name meanwhile). Some file
        // systems (ext4) write out a file renamed over another before the
        // rename: started here, that work stays out of the moment between
        // link and rename, when a kill would leave the temporary name.
        sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        for (int attempt = 0; attempt < 64; attempt++) {
            temp_name(temp);
            if ((e = link_unnamed(fd, dir, temp)) != EEXIST) break;
        }
        if (!e && renameat(dir, temp, dir, name) != 0) e = errno, unlinkat(dir, temp, 0);
    }
    struct stat mine;
    int have = fstat(fd, &mine) == 0;
    if (close(fd) != 0 && !e) {
        // Linked, but the file system reported a failure at the end: take
        // the name back unless another writer has replaced it meanwhile.
        e = errno;
        struct stat now;
        if (have && fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == mine.st_ino &&
            now.st_dev == mine.st_dev)
            unlinkat(dir, name, 0);
    }
    if (e == ENOTSUP) return -1;
    if (e) return *err = e, 0;
    return 1;
}

// The fallback where unnamed files cannot be had: a new file with a hidden
// name beside the target, renamed over it once complete. A process killed
// while writing leaves that file behind.
static int write_named(int dir, const char *name, const struct stat *old, mode_t mode,
                       const encode_job *job, int *err) {
    char temp[32];
    int fd = create_temp_beside(dir, mode, temp);
    if (fd < 0) return *err = errno, 0;
    int ok = fill_file(fd, old, job, err);
    if (close(fd) != 0 && ok) ok = 0, *err = errno;
    if (ok && renameat(dir, temp, dir, name) != 0) ok = 0, *err = errno;
    if (!ok) unlinkat(dir, temp, 0);
    return ok;
}

// Writes a new file in target's directory that replaces target once it is
// complete; old describes the file it replaces, NULL when there is none.
// Everything is done relative to the directory, so the length of its path
// does not matter. A durable write flushes the directory after the rename:
// should that fail, the call fails although the new file is in place.
static int write_replacing(const char *target, const struct stat *old, const encode_job *job,
                           int *err) {
    size_t dlen = dir_length(target);
    const char *name = target + dlen;
    int durable = job->settings->durable;
    int dir = open_dir(target, dlen, durable, err);
    if (dir < 0) return 0;
    // Gone meanwhile: then there is no file the caller may not write.
    if (old && faccessat(dir, name, W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
        *err = errno;
        close(dir);
        return 0;
    }
    mode_t mode = old ? (old->st_mode & 0777) : 0666;
    int ok = write_unnamed(dir, name, old, mode, job, err);
    if (ok < 0) ok = write_named(dir, name, old, mode, job, err);
    if (ok && durable && fsync(dir) != 0) ok = 0, *err = errno;
    close(dir);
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
//
// Several writers may replace one path at once: each call writes its own
// file and the last rename wins. Another writer's rename between this
// call's looks at the target is no failure; the file named by the chain
// of links is the one replaced.
int encode_image(const char *output_path, int width, int height, const unsigned char *pixels,
                 int format, const write_settings *settings, int *sys_errno) {
    *sys_errno = 0;
    if (!output_path[0]) return *sys_errno = ENOENT, 0;
    if (!writer_accepts(format, width, height)) return *sys_errno = EFBIG, 0;
    encode_job job = {format, width, height, pixels, settings};
    // The kernel follows every link, /proc's links to open files included,
    // which name no path that could be resolved by reading them.
    struct stat st;
    int found = stat(output_path, &st) == 0;
    if (!found && errno != ENOENT) return *sys_errno = errno, 0;
    if (found && !S_ISREG(st.st_mode)) return write_direct(output_path, &job, sys_errno);

    // A regular file or a new one: its directory is where the new file goes.
    struct stat final_st;
    int exists = 0, proc = 0;
    errno = 0;
    char *target = resolve_target(output_path, &final_st, &exists, &proc);
    if (!target) return *sys_errno = errno ? errno : ENOMEM, 0;
    int ok = 0;
    // Through a link in /proc, the kernel reaches the file itself while
    // the link's text may name another (or "... (deleted)"): the two looks
    // must then agree on the file, else it is not safely replaced. Any
    // other chain is what the kernel follows; a difference there is another
    // writer's rename, deletion or creation meanwhile, and this call goes on.
    if (proc && (exists != found ||
                 (found && (final_st.st_dev != st.st_dev || final_st.st_ino != st.st_ino))))
        *sys_errno = EAGAIN;
    else if (exists && !S_ISREG(final_st.st_mode))
        ok = write_direct(target, &job, sys_errno);  // became a device or FIFO meanwhile
    else
        ok = write_replacing(target, exists ? &final_st : NULL, &job, sys_errno);
    free(target);
    return ok;
}
