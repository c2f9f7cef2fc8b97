// The PNG decoder (see png_decode.h): chunks walked as the codec walks
// them, the data inflated by png_inflate, rows unfiltered by vector code
// and turned into RGBA as the codec turns them. Calls only the inflater and
// the C library; the codec is not included.
//
// What the codec does with a PNG, as rules this file follows (each
// declared in the codec's header as its behaviour, and held to it by the
// differential tests and fuzz target):
// - Chunks: the first must be IHDR, except that CgBI chunks (iPhone files)
//   may stand anywhere and mark the data as a raw deflate stream; CRCs are
//   not read; ancillary chunks are skipped, gAMA, iCCP and sBIT among them
//   (no colour or gamma work); all IDAT chunks are joined, wherever they
//   stand; IEND ends the file.
// - Samples of 16 bits keep their high byte; grey samples of 1, 2 and 4
//   bits are scaled by 255, 85 and 17; palette indices are not.
// - A tRNS key is compared with the samples as scaled (its value taken
//   mod 256 and then scaled, mod 256, below 16 bits), and makes a match
//   transparent: alpha 0, else 255. A palette's tRNS gives its first
//   entries their alpha.
// - With stbi_convert_iphone_png_to_rgb set, a CgBI file of three or four
//   channels has red and blue swapped after the tRNS key is applied, and
//   with stbi_set_unpremultiply_on_load also set, a four-channel one is
//   divided by alpha as the codec divides (the result kept mod 256).
// - stbi_set_flip_vertically_on_load turns the image upside down.
// Everything else the codec accepts in a quirky way is declined: IHDR
// values it refuses, depths below 8 with more than one channel (which it
// decodes unscaled), repeated or misplaced PLTE and tRNS chunks, palette
// indices beyond the palette (it reads unset memory; the loader's guard
// pads short palettes), data that inflates to more or fewer bytes than the
// rows need, filter types above 4, and whatever png_inflate declines.

#include "png_decode.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "png_inflate.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define HAVE_X86_KERNELS 1
#else
#define HAVE_X86_KERNELS 0
#endif

namespace {

inline uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline unsigned be16(const uint8_t *p) { return (unsigned)p[0] << 8 | p[1]; }

constexpr uint32_t chunk_type(char a, char b, char c, char d) {
    return (uint32_t)(uint8_t)a << 24 | (uint32_t)(uint8_t)b << 16 | (uint32_t)(uint8_t)c << 8 |
           (uint8_t)d;
}
constexpr uint32_t PNG_IHDR = chunk_type('I', 'H', 'D', 'R');
constexpr uint32_t PNG_PLTE = chunk_type('P', 'L', 'T', 'E');
constexpr uint32_t PNG_TRNS = chunk_type('t', 'R', 'N', 'S');
constexpr uint32_t PNG_IDAT = chunk_type('I', 'D', 'A', 'T');
constexpr uint32_t PNG_IEND = chunk_type('I', 'E', 'N', 'D');
constexpr uint32_t PNG_CGBI = chunk_type('C', 'g', 'B', 'I');

const uint8_t k_signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// The codec's scale of a grey sample (and of a tRNS key) by depth.
const uint8_t k_depth_scale[9] = {0, 0xff, 0x55, 0, 0x11, 0, 0, 0, 0x01};

struct png_file {
    uint32_t width, height;
    int depth, color, interlace, channels;
    int iphone;
    int pal_len;
    uint8_t palette[256 * 4];  // RGBA
    int has_key;
    uint16_t key[3];  // the tRNS key: 16-bit values, or 8-bit ones as scaled
    const uint8_t *data;  // the joined IDAT data
    size_t data_size;
    uint8_t *joined;  // its block when the data had to be joined, else NULL
    // 8-bit RGB rows without a key to RGBA: the unfiltering's set's, or NULL
    // for the plain loop.
    void (*rgb_to_rgba)(const uint8_t *s, uint8_t *o, uint32_t w);
};

// The IHDR fields, checked as the codec checks them, and the combinations
// it decodes in a quirky way declined. 0 declines.
int read_header(const uint8_t *d, png_file *f) {
    f->width = be32(d), f->height = be32(d + 4);
    f->depth = d[8], f->color = d[9], f->interlace = d[12];
    if (f->width > (1u << 24) || f->height > (1u << 24) || !f->width || !f->height) return 0;
    int depth = f->depth, color = f->color;
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return 0;
    if (color > 6 || (color & 1 && color != 3) || (color == 3 && depth == 16)) return 0;
    if (d[10] || d[11] || f->interlace > 1) return 0;
    if (depth < 8 && color != 0 && color != 3) return 0;
    f->channels = color == 3 ? 1 : (color & 2 ? 3 : 1) + (color & 4 ? 1 : 0);
    uint32_t per = color == 3 ? 4 : (uint32_t)f->channels;
    if ((1u << 30) / f->width / per < f->height) return 0;
    // The codec's 16-bit blocks hold 8 bytes a pixel in int arithmetic.
    if ((uint64_t)f->width * f->height * (depth == 16 ? 8 : 4) > INT_MAX) return 0;
    return 1;
}

// Walks the chunks; joins the IDAT data (in place when one chunk holds
// it, else in a block from alloc). PNG_DECLINED or PNG_NO_MEMORY with
// nothing allocated, else PNG_DECODED.
int read_chunks(const uint8_t *b, size_t n, png_file *f, void *(*alloc)(size_t)) {
    memset(f, 0, offsetof(png_file, palette));
    f->joined = NULL, f->data = NULL, f->data_size = 0, f->has_key = 0;
    if (n < 8 || memcmp(b, k_signature, 8) != 0) return PNG_DECLINED;
    int header = 0, plte = 0, trns = 0, idat = 0;
    size_t p = 8, parts = 0, total = 0, first = 0;
    for (;;) {
        if (n - p < 12) return PNG_DECLINED;
        uint32_t len = be32(b + p), type = be32(b + p + 4);
        if (len > n - p - 12) return PNG_DECLINED;
        const uint8_t *d = b + p + 8;
        if (type == PNG_CGBI) {
            f->iphone = 1;
        } else if (!header) {
            if (type != PNG_IHDR || len != 13 || !read_header(d, f)) return PNG_DECLINED;
            header = 1;
        } else if (type == PNG_IHDR) {
            return PNG_DECLINED;
        } else if (type == PNG_PLTE) {
            if (plte || trns || idat || len > 768 || len % 3) return PNG_DECLINED;
            plte = 1;
            f->pal_len = (int)(len / 3);
            for (int i = 0; i < f->pal_len; i++) {
                memcpy(f->palette + 4 * i, d + 3 * i, 3);
                f->palette[4 * i + 3] = 255;
            }
        } else if (type == PNG_TRNS) {
            if (trns || idat) return PNG_DECLINED;
            trns = 1;
            if (f->color == 3) {
                if (!plte || len > (uint32_t)f->pal_len) return PNG_DECLINED;
                for (uint32_t i = 0; i < len; i++) f->palette[4 * i + 3] = d[i];
            } else {
                if (f->color & 4 || len != (uint32_t)f->channels * 2) return PNG_DECLINED;
                f->has_key = 1;
                for (int k = 0; k < f->channels; k++) {
                    unsigned v = be16(d + 2 * k);
                    f->key[k] = f->depth == 16 ? (uint16_t)v
                                               : (uint8_t)((v & 255) * k_depth_scale[f->depth]);
                }
            }
        } else if (type == PNG_IDAT) {
            if (f->color == 3 && !plte) return PNG_DECLINED;
            idat = 1;
            if (len) {
                if (!parts++) first = p + 8;
                total += len;
            }
        } else if (type == PNG_IEND) {
            break;
        } else if (!(type & (1u << 29))) {
            return PNG_DECLINED;  // an unknown critical chunk
        }
        p += 12 + (size_t)len;
    }
    if (!total) return PNG_DECLINED;
    if (parts == 1) {
        f->data = b + first;
    } else {
        uint8_t *j = (uint8_t *)alloc(total);
        if (!j) return PNG_NO_MEMORY;
        size_t at = 0;
        for (p = 8;;) {
            uint32_t len = be32(b + p), type = be32(b + p + 4);
            if (type == PNG_IEND) break;
            if (type == PNG_IDAT) memcpy(j + at, b + p + 8, len), at += len;
            p += 12 + (size_t)len;
        }
        f->joined = j, f->data = j;
    }
    f->data_size = total;
    return PNG_DECODED;
}

// ---- Row unfiltering. Every implementation takes rows whose fb bytes
// before cur and prev are 0, with room for 64 bytes past their end.

inline int paeth_scalar(int a, int b, int c) {
    int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

void unfilter_scalar(int filter, const uint8_t *raw, uint8_t *cur, const uint8_t *prev, size_t n,
                     int fb) {
    switch (filter) {
    case 0: memcpy(cur, raw, n); break;
    case 1:
        for (size_t i = 0; i < n; i++) cur[i] = (uint8_t)(raw[i] + cur[(ptrdiff_t)i - fb]);
        break;
    case 2:
        for (size_t i = 0; i < n; i++) cur[i] = (uint8_t)(raw[i] + prev[i]);
        break;
    case 3:
        for (size_t i = 0; i < n; i++)
            cur[i] = (uint8_t)(raw[i] + ((cur[(ptrdiff_t)i - fb] + prev[i]) >> 1));
        break;
    default:
        for (size_t i = 0; i < n; i++)
            cur[i] = (uint8_t)(raw[i] + paeth_scalar(cur[(ptrdiff_t)i - fb], prev[i],
                                                     prev[(ptrdiff_t)i - fb]));
        break;
    }
}

#if HAVE_X86_KERNELS
namespace sse2 {
#define VEC_FN
static inline __m128i v_load(const unsigned char *p) { return _mm_loadu_si128((const __m128i *)p); }
static inline void v_store(unsigned char *p, __m128i x) { _mm_storeu_si128((__m128i *)p, x); }
static inline __m128i v_add8(__m128i a, __m128i b) { return _mm_add_epi8(a, b); }
enum { W = 16 };
#include "png_unfilter_vec.inc"
#undef VEC_FN
}  // namespace sse2

// AVX2, chosen at run time (not by an ifunc, whose resolver would run
// before ThreadSanitizer's runtime is ready).
namespace avx2 {
#define VEC_FN __attribute__((target("avx2")))
VEC_FN static inline __m256i v_load(const unsigned char *p) {
    return _mm256_loadu_si256((const __m256i *)p);
}
VEC_FN static inline void v_store(unsigned char *p, __m256i x) {
    _mm256_storeu_si256((__m256i *)p, x);
}
VEC_FN static inline __m256i v_add8(__m256i a, __m256i b) { return _mm256_add_epi8(a, b); }
enum { W = 32 };
#define VEC_PAETH16 1
#include "png_unfilter_vec.inc"
#undef VEC_PAETH16
#undef VEC_FN
}  // namespace avx2
#endif

typedef void (*unfilter_fn)(int, const uint8_t *, uint8_t *, const uint8_t *, size_t, int);
typedef void (*unfilter_two_fn)(int, int, const uint8_t *, uint8_t *, const uint8_t *,
                                const uint8_t *, uint8_t *, size_t, int);
// Four consecutive rows when the set does them together (0: it does not).
typedef int (*unfilter_four_fn)(const int *, const uint8_t *const *, uint8_t *const *,
                                const uint8_t *, size_t, int);

// Two consecutive rows, one after the other.
void unfilter_two_scalar(int f0, int f1, const uint8_t *raw0, uint8_t *cur0, const uint8_t *prev0,
                         const uint8_t *raw1, uint8_t *cur1, size_t n, int fb) {
    unfilter_scalar(f0, raw0, cur0, prev0, n, fb);
    unfilter_scalar(f1, raw1, cur1, cur0, n, fb);
}

// The implementation's one-row and two-row functions, and its RGB to RGBA
// conversion (NULL: the plain loop).
void pick_unfilter(int kernel, unfilter_fn *one, unfilter_two_fn *two, unfilter_four_fn *four,
                   void (**rgb_to_rgba)(const uint8_t *, uint8_t *, uint32_t)) {
    *rgb_to_rgba = NULL;
    *four = NULL;
#if HAVE_X86_KERNELS
    if (kernel == PNG_UNFILTER_BEST)
        kernel = __builtin_cpu_supports("avx2") ? PNG_UNFILTER_AVX2 : PNG_UNFILTER_SSE2;
    if (kernel == PNG_UNFILTER_AVX2) {
        *one = avx2::unfilter_row_vec, *two = avx2::unfilter_two_vec;
        *four = avx2::unfilter_four_vec;
        *rgb_to_rgba = avx2::rgb_to_rgba_vec;
        return;
    }
    if (kernel == PNG_UNFILTER_SSE2) {
        *one = sse2::unfilter_row_vec, *two = sse2::unfilter_two_vec;
        *four = sse2::unfilter_four_vec;
        return;
    }
#endif
    *one = unfilter_scalar, *two = unfilter_two_scalar;
}

// ---- One unfiltered row of w pixels to RGBA, exactly w * 4 bytes written
// (in place, the next rows' data lies just past them). Returns the largest
// palette index met (0 for other types).

inline void put4(uint8_t *o, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    uint32_t v = (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16 | (uint32_t)a << 24;
    memcpy(o, &v, 4);  // little-endian, as the bit reader
}

int convert_row(const png_file *f, const uint8_t *s, uint8_t *o, uint32_t w) {
    int key = f->has_key;
    switch (f->color * 32 + f->depth) {
    case 0 * 32 + 8:
        if (key)
            for (uint32_t i = 0; i < w; i++) put4(o + 4 * i, s[i], s[i], s[i], s[i] == f->key[0] ? 0 : 255);
        else
            for (uint32_t i = 0; i < w; i++) put4(o + 4 * i, s[i], s[i], s[i], 255);
        return 0;
    case 0 * 32 + 1:
    case 0 * 32 + 2:
    case 0 * 32 + 4: {
        int depth = f->depth, per = 8 / depth;
        unsigned mask = (1u << depth) - 1, scale = k_depth_scale[depth];
        for (uint32_t i = 0; i < w; i++) {
            unsigned shift = (unsigned)(8 - depth - (int)(i % (unsigned)per) * depth);
            uint8_t g = (uint8_t)(scale * (s[i / (unsigned)per] >> shift & mask));
            put4(o + 4 * i, g, g, g, key && g == f->key[0] ? 0 : 255);
        }
        return 0;
    }
    case 0 * 32 + 16:
        for (uint32_t i = 0; i < w; i++) {
            uint8_t g = s[2 * i];
            put4(o + 4 * i, g, g, g, key && be16(s + 2 * i) == f->key[0] ? 0 : 255);
        }
        return 0;
    case 2 * 32 + 8:
        if (key)
            for (uint32_t i = 0; i < w; i++) {
                const uint8_t *p = s + 3 * i;
                int clear = p[0] == f->key[0] && p[1] == f->key[1] && p[2] == f->key[2];
                put4(o + 4 * i, p[0], p[1], p[2], clear ? 0 : 255);
            }
        else if (f->rgb_to_rgba)
            f->rgb_to_rgba(s, o, w);
        else
            for (uint32_t i = 0; i < w; i++) put4(o + 4 * i, s[3 * i], s[3 * i + 1], s[3 * i + 2], 255);
        return 0;
    case 2 * 32 + 16:
        for (uint32_t i = 0; i < w; i++) {
            const uint8_t *p = s + 6 * i;
            int clear = key && be16(p) == f->key[0] && be16(p + 2) == f->key[1] &&
                        be16(p + 4) == f->key[2];
            put4(o + 4 * i, p[0], p[2], p[4], clear ? 0 : 255);
        }
        return 0;
    case 4 * 32 + 8:
        for (uint32_t i = 0; i < w; i++) put4(o + 4 * i, s[2 * i], s[2 * i], s[2 * i], s[2 * i + 1]);
        return 0;
    case 4 * 32 + 16:
        for (uint32_t i = 0; i < w; i++) put4(o + 4 * i, s[4 * i], s[4 * i], s[4 * i], s[4 * i + 2]);
        return 0;
    case 6 * 32 + 8: memcpy(o, s, (size_t)w * 4); return 0;
    case 6 * 32 + 16:
        for (uint32_t i = 0; i < w; i++) put4(o + 4 * i, s[8 * i], s[8 * i + 2], s[8 * i + 4], s[8 * i + 6]);
        return 0;
    default: {  // palette, 1 to 8 bits
        int depth = f->depth, per = 8 / depth, top = 0;
        unsigned mask = (1u << depth) - 1;
        for (uint32_t i = 0; i < w; i++) {
            unsigned v = depth == 8 ? s[i]
                                    : s[i / (unsigned)per] >> (8 - depth - (int)(i % (unsigned)per) * depth) & mask;
            memcpy(o + 4 * i, f->palette + 4 * v, 4);
            top = (int)v > top ? (int)v : top;
        }
        return top;
    }
    }
}

// The codec's CgBI conversion of an RGBA row (see the file comment).
void convert_iphone(uint8_t *o, uint32_t w, int unpremultiply) {
    for (uint32_t i = 0; i < w; i++, o += 4) {
        uint8_t t = o[0], a = o[3];
        if (unpremultiply && a) {
            unsigned half = a / 2u;
            o[0] = (uint8_t)((o[2] * 255u + half) / a);
            o[1] = (uint8_t)((o[1] * 255u + half) / a);
            o[2] = (uint8_t)((t * 255u + half) / a);
        } else {
            o[0] = o[2];
            o[2] = t;
        }
    }
}

// The filtered bytes of a row of w pixels, less the filter byte.
inline size_t row_bytes(const png_file *f, uint32_t w) {
    return ((size_t)f->channels * w * (size_t)f->depth + 7) >> 3;
}

struct row_work {
    const png_file *f;
    unfilter_fn unfilter;
    unfilter_two_fn unfilter_two;
    unfilter_four_fn unfilter_four;  // or NULL
    int fb;            // bytes of a pixel for the filters, at least 1
    int iphone;        // convert CgBI rows
    int unpremultiply;
    uint8_t *cur, *prev, *next, *more[2];  // rows with 64 zero bytes before them
};

// A pass (or the whole image) starts with the row above all 0.
void start_rows(row_work *r, size_t n) { memset(r->prev - 64, 0, n + 64); }

// Unfilters and converts the next row of w pixels, whose filter byte is at
// raw, into out. 0 declines.
int next_row(row_work *r, const uint8_t *raw, uint32_t w, uint8_t *out) {
    const png_file *f = r->f;
    int filter = raw[0];
    if (filter > 4) return 0;
    r->unfilter(filter, raw + 1, r->cur, r->prev, row_bytes(f, w), r->fb);
    int top = convert_row(f, r->cur, out, w);
    if (f->color == 3 && top >= f->pal_len) return 0;
    if (r->iphone) convert_iphone(out, w, r->unpremultiply);
    uint8_t *t = r->cur;
    r->cur = r->prev, r->prev = t;
    return 1;
}

// The next two rows, whose filter bytes are at raw0 and raw1, into out0
// and out1. 0 declines.
int next_two_rows(row_work *r, const uint8_t *raw0, const uint8_t *raw1, uint32_t w, uint8_t *out0,
                  uint8_t *out1) {
    const png_file *f = r->f;
    if (raw0[0] > 4 || raw1[0] > 4) return 0;
    r->unfilter_two(raw0[0], raw1[0], raw0 + 1, r->cur, r->prev, raw1 + 1, r->next, row_bytes(f, w), r->fb);
    int top0 = convert_row(f, r->cur, out0, w), top1 = convert_row(f, r->next, out1, w);
    if (f->color == 3 && (top0 >= f->pal_len || top1 >= f->pal_len)) return 0;
    if (r->iphone) convert_iphone(out0, w, r->unpremultiply), convert_iphone(out1, w, r->unpremultiply);
    uint8_t *t = r->prev;
    r->prev = r->next, r->next = r->cur, r->cur = t;
    return 1;
}

// The next four rows, whose filter bytes are at raw and every n bytes
// after, into out and every out_row bytes after, when the set does them
// together: 1 done, 0 declines, -1 not done (take them two by two).
int next_four_rows(row_work *r, const uint8_t *raw, size_t n, uint32_t w, uint8_t *out, size_t out_row) {
    const png_file *f = r->f;
    int filters[4] = {raw[0], raw[n], raw[2 * n], raw[3 * n]};
    const uint8_t *raws[4] = {raw + 1, raw + n + 1, raw + 2 * n + 1, raw + 3 * n + 1};
    uint8_t *rows[4] = {r->cur, r->next, r->more[0], r->more[1]};
    if (!r->unfilter_four(filters, raws, rows, r->prev, n - 1, r->fb)) return -1;
    int top = 0;
    for (int k = 0; k < 4; k++) {
        int t = convert_row(f, rows[k], out + k * out_row, w);
        top = t > top ? t : top;
        if (r->iphone) convert_iphone(out + k * out_row, w, r->unpremultiply);
    }
    if (f->color == 3 && top >= f->pal_len) return 0;
    r->cur = r->prev, r->prev = rows[3], r->next = rows[0], r->more[0] = rows[1], r->more[1] = rows[2];
    return 1;
}

void *default_alloc(size_t size) { return malloc(size); }
void default_release(void *p) { free(p); }

}  // namespace

int png_unfilter_available(int kernel) {
#if HAVE_X86_KERNELS
    if (kernel == PNG_UNFILTER_AVX2) return __builtin_cpu_supports("avx2") ? 1 : 0;
    if (kernel == PNG_UNFILTER_SSE2) return 1;
#endif
    return kernel == PNG_UNFILTER_BEST || kernel == PNG_UNFILTER_SCALAR;
}

int png_decode(const unsigned char *bytes, size_t size, const png_decode_options *options,
               unsigned char **pixels, int *width, int *height) {
    static const png_decode_options defaults = {{0, 0, 0}, 0, NULL, NULL, PNG_UNFILTER_BEST};
    const png_decode_options *opt = options ? options : &defaults;
    void *(*alloc)(size_t) = opt->alloc ? opt->alloc : default_alloc;
    void (*release)(void *) = opt->release ? opt->release : default_release;
    if (!png_unfilter_available(opt->unfilter)) return PNG_DECLINED;

    png_file file;
    png_file *f = &file;
    int read = read_chunks(bytes, size, f, alloc);
    if (read != PNG_DECODED) return read;
    int iphone = f->iphone && opt->codec.iphone_to_rgb && (f->color == 2 || f->color == 6);
    // The codec swaps the bytes of 16-bit samples as if they were 8-bit.
    int ok = !(iphone && f->depth == 16);

    // The zlib header as the codec reads it: the window size is not
    // checked, and the stream must hold more than the two header bytes.
    const uint8_t *z = f->data;
    size_t z_size = f->data_size;
    if (ok && !f->iphone) {
        ok = z_size > 2 && (z[0] * 256u + z[1]) % 31 == 0 && !(z[1] & 32) && (z[0] & 15) == 8;
        z += 2, z_size -= 2;
    }

    uint32_t w = f->width, h = f->height;
    static const uint8_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const uint8_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    size_t raw_size = 0, widest = row_bytes(f, w);
    if (!f->interlace) {
        raw_size = (widest + 1) * h;
    } else {
        for (int p = 0; p < 7; p++) {
            uint32_t pw = (w - x0[p] + dx[p] - 1) / dx[p], ph = (h - y0[p] + dy[p] - 1) / dy[p];
            if (pw && ph) raw_size += (row_bytes(f, pw) + 1) * ph;
        }
    }
    size_t out_size = (size_t)w * h * 4;
    // Inflated into the tail of the pixels' own block when the rows can be
    // converted front to back without overtaking the data still to read:
    // one block, written once by the inflater, rewritten once.
    int in_place = !f->interlace && !opt->codec.flip && raw_size <= out_size + h;
    size_t block_size = (in_place && raw_size > out_size ? raw_size : out_size) + 64;
    if (opt->budget && (block_size > opt->budget || raw_size + 64 > opt->budget)) ok = 0;

    uint8_t *block = NULL, *raw_block = NULL, *rows = NULL;
    if (ok) block = (uint8_t *)alloc(block_size);
    if (block && !in_place) raw_block = (uint8_t *)alloc(raw_size + 64);
    size_t row_room = widest + 64 + 64;
    if (block && (in_place || raw_block)) rows = (uint8_t *)alloc(5 * row_room + (f->interlace ? (size_t)w * 4 + 64 : 0));
    int no_memory = ok && !rows;
    ok = ok && rows;
    uint8_t *raw = !ok ? NULL : in_place ? block + (block_size - 64 - raw_size) : raw_block;
    size_t produced = 0;
    if (ok) {
        int inflated = png_inflate(z, z_size, raw, raw_size, &produced);
        no_memory = inflated == INFLATE_NO_MEMORY;
        ok = inflated == INFLATE_OK && produced == raw_size;
    }

    if (ok) {
        row_work r;
        r.f = f;
        pick_unfilter(opt->unfilter, &r.unfilter, &r.unfilter_two, &r.unfilter_four, &f->rgb_to_rgba);
        r.fb = f->depth == 16 ? 2 * f->channels : f->depth == 8 ? f->channels : 1;
        r.iphone = iphone;
        r.unpremultiply = opt->codec.unpremultiply && (f->color == 6 || f->has_key);
        r.prev = rows + 64, r.cur = rows + row_room + 64, r.next = rows + 2 * row_room + 64;
        r.more[0] = rows + 3 * row_room + 64, r.more[1] = rows + 4 * row_room + 64;
        for (int k = 1; k < 5; k++) memset(rows + k * row_room, 0, 64);
        const uint8_t *at = raw;
        if (!f->interlace) {
            size_t n = widest + 1;
            start_rows(&r, widest);
            size_t out_row = (size_t)w * 4;
            uint32_t y = 0;
            while (ok && y + 1 < h) {
                int four = r.unfilter_four && y + 3 < h ? next_four_rows(&r, at, n, w, block + y * out_row, out_row) : -1;
                if (four >= 0) {
                    ok = four;
                    y += 4, at += 4 * n;
                } else {
                    ok = next_two_rows(&r, at, at + n, w, block + y * out_row, block + (y + 1) * out_row);
                    y += 2, at += 2 * n;
                }
            }
            if (ok && y < h) ok = next_row(&r, at, w, block + y * out_row);
        } else {
            // A pass row at a time into its own row, then spread over the
            // image.
            uint8_t *pass = rows + 5 * row_room;
            for (int p = 0; ok && p < 7; p++) {
                uint32_t pw = (w - x0[p] + dx[p] - 1) / dx[p], ph = (h - y0[p] + dy[p] - 1) / dy[p];
                if (!pw || !ph) continue;
                size_t n = row_bytes(f, pw) + 1;
                start_rows(&r, n - 1);
                for (uint32_t j = 0; ok && j < ph; j++, at += n) {
                    ok = next_row(&r, at, pw, pass);
                    uint8_t *o = block + ((size_t)(j * dy[p] + y0[p]) * w + x0[p]) * 4;
                    for (uint32_t i = 0; i < pw; i++) memcpy(o + (size_t)i * dx[p] * 4, pass + 4 * i, 4);
                }
            }
        }
    }
    if (rows) release(rows);
    if (raw_block) release(raw_block);
    if (f->joined) release(f->joined);
    if (!ok) {
        if (block) release(block);
        return no_memory ? PNG_NO_MEMORY : PNG_DECLINED;
    }
    if (opt->codec.flip) {
        size_t n = (size_t)w * 4;
        for (uint32_t y = 0; y < h / 2; y++) {
            uint8_t *a = block + n * y, *b = block + n * (h - 1 - y);
            for (size_t i = 0; i < n; i++) {
                uint8_t t = a[i];
                a[i] = b[i], b[i] = t;
            }
        }
    }
    *pixels = block;
    *width = (int)w;
    *height = (int)h;
    return PNG_DECODED;
}
