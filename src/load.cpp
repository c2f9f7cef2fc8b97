// The loader: reads a file whole, admits it by its first bytes, checks its
// structure and decodes it to RGBA (JPEG and PNG with the library's own
// decoders first, a JPEG shrunk on load when asked), turns it upright when
// asked, and keeps the EXIF, XMP and ICC blocks beside the pixels when
// asked. Calls the guards, the codec glue, our JPEG and PNG decoders, the
// fitting rules, the WebP and HEIF modules (webp.h, heif.h), the EXIF
// reader and its transforms, the metadata readers, the colour conversion,
// the call's threads (for the bands of a conversion), the large-block
// allocator and the error text.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quiltra.h"
#include "codec.h"
#include "colour.h"
#include "cpu.h"
#include "error.h"
#include "exif.h"
#include "geometry.h"
#include "guard.h"
#include "heif.h"
#include "internal.h"
#include "jpeg_decode.h"
#include "load.h"
#include "metadata.h"
#include "pages.h"
#include "png_decode.h"
#include "pool.h"
#include "webp.h"

// The HEIF kind of an ISO BMFF file by the brands of its ftyp box (the
// major one and the compatible ones, as far as the box, the bytes and the
// first 4 KiB go):
// AVIF when any is avif or avis, else HEIC when any is one of the HEVC
// brands or the generic image brands mif1 and msf1; else 0.
static int bmff_kind(const unsigned char *b, long size) {
    static const char avif[][5] = {"avif", "avis"};
    static const char heic[][5] = {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs",
                                   "mif1", "msf1"};
    long box = (long)((uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3]);
    long end = box >= 16 && box < size ? box : size;
    if (end > 4096) end = 4096;  // no real ftyp lists a thousand brands
    int kind = 0;
    for (long at = 8; at + 4 <= end; at += at == 8 ? 8 : 4) {  // the minor version is skipped
        for (const char *a : avif)
            if (!memcmp(b + at, a, 4)) return FORMAT_AVIF;
        for (const char *h : heic)
            if (!memcmp(b + at, h, 4)) kind = FORMAT_HEIC;
    }
    return kind;
}

// Admits a file by its first bytes; 0 when no format matches.
int sniff_format(const unsigned char *b, long size) {
    if (size < 2) return 0;
    if (b[0] == 0xFF) return b[1] == 0xD8 ? FORMAT_JPEG : 0;
    if (b[0] == 0x89)
        return size >= 8 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G' ? FORMAT_PNG : 0;
    if (b[0] == 'B') return b[1] == 'M' ? FORMAT_BMP : 0;
    if (b[0] == 'R')
        return size >= 12 && !memcmp(b, "RIFF", 4) && !memcmp(b + 8, "WEBP", 4) ? FORMAT_WEBP : 0;
    if (b[0] == 'G')
        return size >= 6 && (!memcmp(b, "GIF87a", 6) || !memcmp(b, "GIF89a", 6)) ? FORMAT_GIF : 0;
    if (size >= 12 && !memcmp(b + 4, "ftyp", 4)) return bmff_kind(b, size);
    return 0;
}

// Descriptors held to read inputs, by every thread of the process. A
// call's threads read several inputs at once, so where the process is
// short of descriptors one that one thread would have had may be taken by
// another: a read refused for want of descriptors waits until no other
// read holds one, then tries once more, alone. So a call on N threads
// needs no more descriptors than on one, and fails only where one thread
// would have failed too.
static pthread_mutex_t s_fd_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t s_fd_change = PTHREAD_COND_INITIALIZER;
static int s_fds_held, s_fd_alone;

static void hold_fd(int alone) {
    pthread_mutex_lock(&s_fd_lock);
    while (s_fd_alone || (alone && s_fds_held > 0)) pthread_cond_wait(&s_fd_change, &s_fd_lock);
    s_fds_held++;
    s_fd_alone = alone;
    pthread_mutex_unlock(&s_fd_lock);
}

static void release_fd(void) {
    pthread_mutex_lock(&s_fd_lock);
    s_fds_held--;
    s_fd_alone = 0;
    pthread_cond_broadcast(&s_fd_change);
    pthread_mutex_unlock(&s_fd_lock);
}

static int read_whole(const char *path, unsigned char **bytes, size_t *size, int *sys_errno) {
    // Opened without blocking, which a FIFO with no writer would do forever,
    // and refused unless it is a regular file: nothing else has a size to
    // read whole, so nothing else could ever load.
    int fd;
    do fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return *sys_errno = errno, 0;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    // Empty, or too large for the decoder's int sizes.
    else if (st.st_size > INT_MAX) err = EFBIG;
    else if (st.st_size <= 0) err = -1;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
    if (err) return *sys_errno = err < 0 ? 0 : err, close(fd), 0;

    size_t n = (size_t)st.st_size, got = 0;
    unsigned char *b = (unsigned char *)codec_block(n);
    if (!b) return *sys_errno = ENOMEM, close(fd), 0;
    while (got < n) {
        ssize_t k = read(fd, b + got, n - got);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {  // a read error, or the file shrank meanwhile
            err = k < 0 ? errno : 0;
            break;
        }
        got += (size_t)k;
    }
    close(fd);
    if (got < n) return *sys_errno = err, codec_release(b), 0;
    *bytes = b;
    *size = n;
    return 1;
}

int read_file(const char *path, unsigned char **bytes, size_t *size, int *sys_errno) {
    hold_fd(0);
    int ok = read_whole(path, bytes, size, sys_errno);
    release_fd();
    if (ok || (*sys_errno != EMFILE && *sys_errno != ENFILE)) return ok;
    hold_fd(1);
    ok = read_whole(path, bytes, size, sys_errno);
    release_fd();
    return ok;
}

// The size limit's refusal of an image declaring width x height, or 1 when
// it is within max_pixels (0: no limit).
static int within_limit(const char *op, uint64_t max_pixels, uint64_t width, uint64_t height,
                        const char *name) {
    uint64_t declared;
    if (__builtin_mul_overflow(width, height, &declared)) declared = UINT64_MAX;
    if (!max_pixels || declared <= max_pixels) return 1;
    return set_err(QUILTRA_E_LIMIT, "%s: %s is %llu pixels, above max_pixels (%llu)", op, name,
                   (unsigned long long)declared, (unsigned long long)max_pixels),
           0;
}

// Sniffs and guards size encoded bytes, named name in messages: *code is
// their format and *guard what to decode, within max_pixels. 0 with the
// message.
// The sides a WebP or HEIF file declares, read by its own module (no guard
// of guard.cpp knows them): the canvas, or the primary image as shown.
static const char *declared_sides(int code, const unsigned char *b, size_t n, decode_guard *g) {
    int w = 0, h = 0;
    const char *why = NULL;
    int ok = code == FORMAT_WEBP ? webp_info(b, n, &w, &h, &why) : heif_probe_bytes(b, n, &w, &h, &why);
    if (!ok) return why ? why : "unknown error";
    g->width = (uint64_t)w, g->height = (uint64_t)h;
    return NULL;
}

static int admit_bytes(const char *op, uint64_t max_pixels, const unsigned char *bytes, size_t size,
                       const char *name, int *code, decode_guard *guard) {
    *code = sniff_format(bytes, (long)size);
    if (!*code) return set_err(QUILTRA_E_FORMAT, "unsupported image format: %s", name), 0;
    const char *why = guard_decode(*code, bytes, size, guard);
    if (!why && (*code == FORMAT_WEBP || *code == FORMAT_HEIC || *code == FORMAT_AVIF))
        why = declared_sides(*code, bytes, size, guard);
    if (!why) {
        if (within_limit(op, max_pixels, guard->width, guard->height, name)) return 1;
        return free(guard->copy), 0;
    }
    free(guard->copy);
    // The guard's own copy could not be had: memory's fault, not the file's.
    if (strcmp(why, "outofmem") == 0)
        return set_err(QUILTRA_E_MEMORY, "cannot decode %s (%s)", name, why), 0;
    // A size beyond the limit is the answer a host acts on (HTTP 413), even
    // where the file has other faults, such as a size the decoder refuses.
    if (!within_limit(op, max_pixels, guard->width, guard->height, name)) return 0;
    return set_err(QUILTRA_E_DECODE, "cannot decode %s (%s)", name, why), 0;
}

// The message of a codec failure: "outofmem" is the memory's fault.
static int codec_failed(const char *name, const char *why) {
    why = why && *why ? why : "unknown error";
    int kind = strcmp(why, "outofmem") == 0 ? QUILTRA_E_MEMORY : QUILTRA_E_DECODE;
    return set_err(kind, "cannot decode %s (%s)", name, why), 0;
}

// A PNG through our own decoder, which gives the codec's exact pixels
// several times faster, under the codec's budget and with its blocks from
// the same place as the codec's (codec_block: the call's recycle bin, else
// the heap). PNG_DECLINED leaves the file to the codec, which then gives
// its own answer; out of memory is reported as the codec reports it.
static int decode_png(const unsigned char *bytes, size_t size, size_t budget,
                      unsigned char **pixels, int *w, int *h) {
    png_decode_options opt = {};
    codec_png_settings(&opt.codec.flip, &opt.codec.iphone_to_rgb, &opt.codec.unpremultiply);
    opt.budget = budget;
    opt.alloc = codec_block;
    opt.release = codec_release;
    opt.unfilter = PNG_UNFILTER_BEST;
    return png_decode(bytes, size, &opt, pixels, w, h);
}

// The scale of a shrink on load for a JPEG of the declared sides (1: none):
// the largest d of 8, 4, 2 whose ceil(side / d) still covers the size the
// fit scales the upright image to, when that is at most half of it on each
// side.
static int shrink_scale(const load_request *req, const unsigned char *bytes, size_t size,
                        uint64_t width, uint64_t height) {
    if (!req || !req->shrink || width < 2 || height < 2 || width > INT_MAX || height > INT_MAX)
        return 1;
    int w = (int)width, h = (int)height;
    if (req->orient && exif_orientation(bytes, size) >= 5) w = (int)height, h = (int)width;
    int fw = 0, fh = 0;
    if (!fit_size(req->fit, w, h, req->box_width, req->box_height, req->enlarge, &fw, &fh)) return 1;
    if ((int64_t)fw * 2 > w || (int64_t)fh * 2 > h) return 1;
    for (int d = 8; d >= 2; d /= 2)
        if ((w + d - 1) / d >= fw && (h + d - 1) / d >= fh) return d;
    return 1;
}

// decode_bytes for operation op as req asks (NULL: whole, no limit):
// refusing an image that declares more than req's max_pixels (0: no limit)
// before anything of its size is allocated; a JPEG to the library's decoder
// (at a shrunk scale when req asks for one), the rest, and every JPEG that
// decoder declines, to the codec. *full_width and *full_height are the
// sides as stored.
static int decode_request(const char *op, const load_request *req, const unsigned char *bytes,
                          size_t size, const char *name, rgba_image *image, int *format,
                          int *full_width, int *full_height) {
    uint64_t max_pixels = req ? req->max_pixels : 0;
    int code = 0;
    decode_guard guard;
    if (!admit_bytes(op, max_pixels, bytes, size, name, &code, &guard)) return 0;
    int w = 0, h = 0;
    const unsigned char *src = guard.copy ? guard.copy : bytes;
    int len = guard.copy ? (int)guard.copy_size : (int)size;
    size_t budget = decode_budget(&guard, size);
    const char *why = NULL;
    unsigned char *pixels = NULL;
    int ours = code == FORMAT_PNG ? decode_png(src, (size_t)len, budget, &pixels, &w, &h) : PNG_DECLINED;
    int whole = 1;  // decoded at full size
    if (ours == PNG_NO_MEMORY) {
        why = "outofmem";
    } else if (code == FORMAT_WEBP) {
        // WebP, HEIC and AVIF have decoders of their own, which check the
        // declared size themselves (no canvas of 2^31 bytes or more).
        pixels = webp_decode(bytes, size, 0, &w, &h, &why);
    } else if (code == FORMAT_HEIC || code == FORMAT_AVIF) {
        pixels = heif_decode_bytes(bytes, size, 0, &w, &h, &why);
    } else if (ours == PNG_DECLINED) {
        // The library's JPEG decoder gives the codec's very pixels, or
        // declines; with the codec set to flip what it decodes, the codec
        // decodes. Memory that ran out fails the load as the codec's would.
        if (code == FORMAT_JPEG && !codec_flip_on_load()) {
            int scale = shrink_scale(req, bytes, size, guard.width, guard.height);
            jpeg_decode_options opt = {scale, KERNEL_BEST, codec_block};
            int r = jpeg_decode(src, (size_t)len, &opt, &pixels, &w, &h);
            if (r == JPEG_DECODE_NOMEM) why = "outofmem";
            if (r != JPEG_DECODE_OK) pixels = NULL;
            else whole = scale == 1;
        }
        if (!pixels && !why) pixels = codec_decode(src, len, budget, &w, &h, &why);
    }
    free(guard.copy);
    if (!pixels) return codec_failed(name, why);
    *full_width = whole ? w : (int)guard.width, *full_height = whole ? h : (int)guard.height;
    image->width = w;
    image->height = h;
    image->pixels = pixels;
    *format = code;
    clear_err();
    return 1;
}

int decode_bytes(const unsigned char *bytes, size_t size, const char *name, rgba_image *image,
                 int *format) {
    int fw = 0, fh = 0;
    return decode_request(NULL, NULL, bytes, size, name, image, format, &fw, &fh);
}

// What the file says besides its pixels: its EXIF orientation when asked
// for (orientation not NULL), and its blocks when meta is not NULL. 0 when
// the blocks cannot be had for memory.
static int note_file(const unsigned char *bytes, size_t size, int *orientation, meta_blocks *meta) {
    if (orientation) *orientation = exif_orientation(bytes, size);
    return !meta || meta_read(bytes, size, meta);
}

// read_file with the message of a failure. No block for the file's bytes
// is memory's fault, not the file's: operation op's "out of memory".
static int read_input(const char *op, const char *path, unsigned char **bytes, size_t *size) {
    int err = 0;
    if (read_file(path, bytes, size, &err)) return 1;
    if (err == ENOMEM && op) return set_err(QUILTRA_E_MEMORY, "%s: out of memory", op), 0;
    if (err == ENOMEM) return set_err(QUILTRA_E_MEMORY, "cannot read %s", path), 0;
    return set_sys_err(QUILTRA_E_READ, err, "cannot read %s", path), 0;
}

// load_rgba for operation op, also reading the EXIF orientation when
// orientation is not NULL and the blocks when meta is not NULL; *nomem set
// when those could not be had; decoded as req asks (NULL: whole, no limit).
static int load_file(const char *op, const load_request *req, const char *path, rgba_image *image,
                     int *format, int *orientation, meta_blocks *meta, int *nomem, int *full_width,
                     int *full_height) {
    unsigned char *bytes = NULL;
    size_t size = 0;
    if (!read_input(op, path, &bytes, &size)) return 0;
    int ok = decode_request(op, req, bytes, size, path, image, format, full_width, full_height);
    if (ok && !note_file(bytes, size, orientation, meta)) *nomem = 1;
    codec_release(bytes);
    return ok;
}

int load_rgba(const char *path, rgba_image *image, int *format) {
    int nomem = 0, fw = 0, fh = 0;
    return load_file(NULL, NULL, path, image, format, NULL, NULL, &nomem, &fw, &fh);
}

// Inputs given as quiltra_image records: a file, encoded bytes in memory or
// raw pixels.

// The name of input index in messages, where a path would stand.
static void memory_name(char *name, size_t n, int index) {
    snprintf(name, n, "<memory #%d>", index);
}

// Checks a raw input's sides, stride and size; *stride becomes the real
// row step. 0 with the argument message.
static int check_raw(const char *op, const quiltra_image *in, int index, size_t *stride) {
    char name[32];
    memory_name(name, sizeof name, index);
    if (in->width < 1 || in->height < 1)
        return set_err(QUILTRA_E_ARGUMENT, "%s: %s: raw sides must be >= 1", op, name), 0;
    int64_t row = (int64_t)in->width * 4;
    int64_t step = in->stride == 0 ? row : in->stride;
    if (step < row)
        return set_err(QUILTRA_E_ARGUMENT, "%s: %s: raw stride must be 0 or >= 4 * width", op, name), 0;
    // At most 2^31 * 2^31 + 2^33: within 64 bits.
    uint64_t need = (uint64_t)step * (uint64_t)(in->height - 1) + (uint64_t)row;
    if ((uint64_t)in->size < need)
        return set_err(QUILTRA_E_ARGUMENT,
                       "%s: %s: raw data shorter than stride * (height - 1) + 4 * width", op, name),
               0;
    *stride = (size_t)step;
    return 1;
}

// Encoded bytes from memory: refused as an unreadable file would be when
// empty or too large for the decoder's int sizes.
static int check_encoded_size(const quiltra_image *in, const char *name) {
    if (in->size == 0) return set_sys_err(QUILTRA_E_READ, 0, "cannot read %s", name), 0;
    if (in->size > INT_MAX) return set_sys_err(QUILTRA_E_READ, EFBIG, "cannot read %s", name), 0;
    return 1;
}

static int load_input(const char *op, const load_request *req, const quiltra_image *in, int index,
                      rgba_image *image, int *format, int *orientation, meta_blocks *meta, int *nomem,
                      int *full_width, int *full_height) {
    if (in->path)
        return load_file(op, req, in->path, image, format, orientation, meta, nomem, full_width, full_height);
    char name[32];
    memory_name(name, sizeof name, index);
    *full_width = in->width, *full_height = in->height;
    if (in->width == 0) {
        if (!check_encoded_size(in, name)) return 0;
        const unsigned char *bytes = (const unsigned char *)in->data;
        if (!decode_request(op, req, bytes, in->size, name, image, format, full_width, full_height))
            return 0;
        if (!note_file(bytes, in->size, orientation, meta)) *nomem = 1;
        return 1;
    }
    if (orientation) *orientation = 1;
    size_t stride = 0;
    if (!check_raw(op, in, index, &stride)) return 0;
    uint64_t count = (uint64_t)in->width * (uint64_t)in->height;
    uint64_t max_pixels = req ? req->max_pixels : 0;
    if (max_pixels && count > max_pixels)
        return set_err(QUILTRA_E_LIMIT, "%s: %s is %llu pixels, above max_pixels (%llu)", op, name,
                       (unsigned long long)count, (unsigned long long)max_pixels),
               0;
    // Copied into a block of the call's own, which the operation may take
    // as its canvas; the caller's bytes are only read.
    uint64_t bytes = (uint64_t)in->width * (uint64_t)in->height * 4u;
    unsigned char *pixels = bytes <= SIZE_MAX ? (unsigned char *)pages_malloc((size_t)bytes) : NULL;
    if (!pixels) return set_err(QUILTRA_E_MEMORY, "%s: out of memory", op), 0;
    size_t row = (size_t)in->width * 4;
    const unsigned char *src = (const unsigned char *)in->data;
    for (int y = 0; y < in->height; y++) memcpy(pixels + row * (size_t)y, src + stride * (size_t)y, row);
    image->width = in->width;
    image->height = in->height;
    image->pixels = pixels;
    clear_err();
    return 1;
}

// One band of a conversion: rows row0..row1 of the image.
struct convert_work {
    const colour_transform *t;
    unsigned char *pixels;
    int width;
};

static void convert_band(void *ctx, int row0, int row1) {
    const convert_work *w = (const convert_work *)ctx;
    colour_apply(w->t, w->pixels + (size_t)row0 * (size_t)w->width * 4, (size_t)(row1 - row0) * (size_t)w->width);
}

int convert_image(rgba_image *image, const unsigned char *src, size_t src_n, const unsigned char *dst,
                  size_t dst_n, int threads) {
    if (!image->pixels || image->width < 1 || image->height < 1) return COLOUR_IGNORED;
    colour_transform *t = NULL;
    int r = colour_open(src, src_n, dst, dst_n, &t);
    if (r != COLOUR_OK) return r;
    convert_work w = {t, image->pixels, image->width};
    run_bands(band_threads(threads, (int64_t)image->width * image->height), image->height, convert_band, &w);
    colour_close(t);
    return COLOUR_OK;
}

// A profile Little CMS cannot use counts as none.
static void drop_unusable_profile(meta_blocks *m) {
    if (m->icc && !colour_profile_usable(m->icc, m->icc_size)) free(m->icc), m->icc = NULL, m->icc_size = 0;
}

int load_image(const char *op, const load_request *request, const quiltra_image *in, int index,
               loaded_image *out) {
    loaded_image im = {};
    im.orientation = 1;
    int wants_blocks = request->metadata == QUILTRA_METADATA_KEEP || request->colour != QUILTRA_COLOUR_IGNORE;
    int nomem = 0;
    if (!load_input(op, request, in, index, &im.image, &im.format, &im.orientation,
                    wants_blocks ? &im.meta : NULL, &nomem, &im.full_width, &im.full_height))
        return 0;
    if (nomem) return release_loaded(&im), set_err(QUILTRA_E_MEMORY, "%s: out of memory", op), 0;
    if (request->metadata != QUILTRA_METADATA_KEEP) {
        free(im.meta.exif), free(im.meta.xmp);
        im.meta.exif = im.meta.xmp = NULL, im.meta.exif_size = im.meta.xmp_size = 0;
    }
    if (request->colour == QUILTRA_COLOUR_IGNORE) free(im.meta.icc), im.meta.icc = NULL, im.meta.icc_size = 0;
    drop_unusable_profile(&im.meta);
    if (request->orient && im.orientation >= 5) {
        int t = im.full_width;
        im.full_width = im.full_height, im.full_height = t;
    }
    if (request->orient && im.orientation != 1 && im.image.width >= 1 && im.image.height >= 1) {
        int w = 0, h = 0;
        unsigned char *turned =
            orient_pixels(im.image.pixels, im.image.width, im.image.height, im.orientation, &w, &h);
        free(im.image.pixels);
        im.image.pixels = turned;
        if (!turned) return release_loaded(&im), set_err(QUILTRA_E_MEMORY, "%s: out of memory", op), 0;
        im.image.width = w, im.image.height = h;
    }
    if (request->colour == QUILTRA_COLOUR_SRGB && im.meta.icc) {
        int r = convert_image(&im.image, im.meta.icc, im.meta.icc_size, NULL, 0, request->threads);
        if (r == COLOUR_NOMEM) return release_loaded(&im), set_err(QUILTRA_E_MEMORY, "%s: out of memory", op), 0;
        im.converted = r == COLOUR_OK;
        free(im.meta.icc), im.meta.icc = NULL, im.meta.icc_size = 0;  // the pixels are sRGB now, or as none
    }
    *out = im;
    return 1;
}

void release_loaded(loaded_image *im) {
    free(im->image.pixels);
    meta_free(&im->meta);
    *im = loaded_image{};
}

// The first bytes of a regular file, at most max of them; its size in
// *file_size. 0 when it cannot be read so (its load says why), -1 when
// out of memory.
static int read_prefix(const char *path, size_t max, unsigned char **bytes, size_t *n, size_t *file_size) {
    int fd;
    do fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > INT_MAX)
        return close(fd), 0;
    size_t want = (size_t)st.st_size < max ? (size_t)st.st_size : max, got = 0;
    unsigned char *b = (unsigned char *)malloc(want);
    if (!b) return close(fd), -1;
    while (got < want) {
        ssize_t k = read(fd, b + got, want - got);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got += (size_t)k;
    }
    close(fd);
    *bytes = b, *n = got, *file_size = (size_t)st.st_size;
    return 1;
}

// How much of a file the profile scan reads before it reads the whole: a
// profile, or the image data that shows there is none, nearly always lies
// within the first few kilobytes, and 256 KiB hold one after the largest
// EXIF and XMP segments.
static const size_t k_profile_prefixes[] = {16 << 10, 256 << 10};

int input_profile(const quiltra_image *in, unsigned char **icc, size_t *icc_n) {
    *icc = NULL, *icc_n = 0;
    meta_blocks m = {};
    int r = 1;
    if (in->path) {
        unsigned char *bytes = NULL;
        size_t n = 0, size = 0;
        r = META_ICC_MORE;
        for (size_t k = 0; k < sizeof k_profile_prefixes / sizeof *k_profile_prefixes && r == META_ICC_MORE; k++) {
            // Memory that cannot be had is a failure here: a profile
            // missed for it would change what auto decides.
            int got = read_prefix(in->path, k_profile_prefixes[k], &bytes, &n, &size);
            if (got <= 0) return got == 0;
            r = meta_read_icc(bytes, n, size, &m.icc, &m.icc_size);
            free(bytes);
        }
        if (r == META_ICC_MORE) {
            int err = 0;
            if (!read_file(in->path, &bytes, &size, &err)) return err != ENOMEM;
            r = meta_read_icc(bytes, size, size, &m.icc, &m.icc_size);
            codec_release(bytes);
        }
    } else if (in->data && in->width == 0 && in->size > 0 && in->size <= INT_MAX) {
        r = meta_read_icc((const unsigned char *)in->data, in->size, in->size, &m.icc, &m.icc_size);
    }
    if (!r) return 0;
    drop_unusable_profile(&m);
    *icc = m.icc, *icc_n = m.icc_size;
    return 1;
}

// The sniff and guards of decode_bytes, then only the header.
static int probe_bytes(const unsigned char *bytes, size_t size, const char *name, int *width,
                       int *height, int *format, int *orientation) {
    int code = 0;
    decode_guard guard;
    if (!admit_bytes(NULL, 0, bytes, size, name, &code, &guard)) return 0;
    const unsigned char *src = guard.copy ? guard.copy : bytes;
    int len = guard.copy ? (int)guard.copy_size : (int)size;
    int w = 0, h = 0;
    const char *why = NULL;
    int ok = code == FORMAT_WEBP ? webp_info(bytes, size, &w, &h, &why)
           : code == FORMAT_HEIC || code == FORMAT_AVIF ? heif_probe_bytes(bytes, size, &w, &h, &why)
           : codec_info(code, src, len, decode_budget(&guard, size), &w, &h, &why);
    free(guard.copy);
    if (!ok) return codec_failed(name, why);
    *width = w, *height = h, *format = code;
    *orientation = exif_orientation(bytes, size);
    return 1;
}

int probe_input(const quiltra_image *in, int *width, int *height, int *format, int *orientation) {
    if (in->path) {
        unsigned char *bytes = NULL;
        size_t size = 0;
        if (!read_input("probe", in->path, &bytes, &size)) return 0;
        int ok = probe_bytes(bytes, size, in->path, width, height, format, orientation);
        codec_release(bytes);
        return ok;
    }
    char name[32];
    memory_name(name, sizeof name, 0);
    if (in->width == 0)
        return check_encoded_size(in, name) &&
               probe_bytes((const unsigned char *)in->data, in->size, name, width, height, format,
                           orientation);
    size_t stride = 0;
    if (!check_raw("probe", in, 0, &stride)) return 0;
    *width = in->width, *height = in->height, *format = QUILTRA_RGBA, *orientation = 1;
    return 1;
}
