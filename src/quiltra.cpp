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
#include "png_filter.h"

// ---------------------------------------------------------------------------
// Codec. Compiled into the library and exported under its own names, so a
// host can use it directly; the default-visibility definitions below are the
// only codec symbols that leave the library.

#define STBIDEF extern __attribute__((visibility("default")))
#define STBIWDEF extern "C" __attribute__((visibility("default")))
// The installed stb_image declares stbi_set_unpremultiply_on_load_thread but
// defines it under a misspelt name; give the definition the declared name.
#define stbi__unpremultiply_on_load_thread stbi_set_unpremultiply_on_load_thread

// The decoder cannot be patched, so it is configured to fail safe:
//
// - Every block it allocates is zero-filled, and a grown block has its new
//   tail zeroed. Several decoder paths read bytes they never wrote (tables
//   of a JPEG that defines none, PNG deflate distances 30 and 31, blocks no
//   scan covers); from zeroed memory those reads are deterministic and can
//   never leak old heap contents into pixels. The blocks still come from
//   the process heap, so a host frees decoded pixels with free.
// - While load_rgba decodes, no single block may exceed a budget derived
//   from the image's declared size (see "Decode guards"), so a small file
//   that inflates without end fails instead of exhausting memory.
// - An assertion never aborts the host. The decode guards make every
//   assertion on the JPEG, PNG and BMP paths unreachable; should one fire
//   anyway, the decode goes on as in a release build of the codec and
//   load_rgba discards its result.
// - Signed overflow in the codec's integer arithmetic (JPEG DC prediction
//   and dequantisation) is defined by compiling this file with -fwrapv;
//   GCC's and Clang's UBSan then no longer report it.
// - One codec warning remains and is benign: once a marker has cut a JPEG
//   scan short, the codec feeds zero bytes into its bit buffer and may
//   shift such a zero by 32 or more ("shift exponent too large" in
//   stbi__grow_buffer_unsafe). Zero shifted by any count is zero, so the
//   result is the same everywhere; sanitizer builds of this file omit the
//   shift checks (-fno-sanitize=shift; GCC ignores -fno-sanitize=
//   shift-exponent alone, and -fwrapv already defines the other kind).
static thread_local size_t s_decode_budget;  // 0: no limit (outside load_rgba)
static thread_local int s_budget_exceeded;
static thread_local int s_codec_assert_failed;

static void *codec_malloc(size_t size) {
    if (s_decode_budget && size > s_decode_budget) return s_budget_exceeded = 1, (void *)NULL;
    return calloc(1, size ? size : 1);
}

static void *codec_realloc(void *p, size_t old_size, size_t new_size) {
    if (s_decode_budget && new_size > s_decode_budget) return s_budget_exceeded = 1, (void *)NULL;
    unsigned char *q = (unsigned char *)realloc(p, new_size ? new_size : 1);
    if (q && new_size > old_size) memset(q + old_size, 0, new_size - old_size);
    return q;
}

#define STBI_MALLOC(size) codec_malloc(size)
#define STBI_REALLOC_SIZED(p, old_size, new_size) codec_realloc(p, old_size, new_size)
#define STBI_FREE(p) free(p)
#define STBI_ASSERT(x) ((x) ? (void)0 : (void)(s_codec_assert_failed = 1))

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

// ---------------------------------------------------------------------------
// Decode guards. Before the decoder sees a file, its structure is checked in
// our own code against what the decoder would do with it, so that the
// decoder's known faults are never reached. A check either rejects the file
// with a short reason, or hands the decoder a private, corrected copy whose
// pixels are those a correct decoder gives. A complete, valid file passes
// unchanged. The declared size also sets the allocation budget.

struct decode_guard {
    unsigned char *copy;  // corrected copy to decode instead, or NULL
    size_t copy_size;
    uint64_t width, height;  // declared size, for the budget
};

// Bytes beyond the end read as 0, as the decoder reads them.
static inline unsigned get8(const unsigned char *b, size_t n, size_t i) {
    return i < n ? b[i] : 0;
}
static inline unsigned be16(const unsigned char *b, size_t n, size_t i) {
    return get8(b, n, i) << 8 | get8(b, n, i + 1);
}
static inline uint32_t be32(const unsigned char *b, size_t n, size_t i) {
    return (uint32_t)be16(b, n, i) << 16 | be16(b, n, i + 2);
}
static inline unsigned le16(const unsigned char *b, size_t n, size_t i) {
    return get8(b, n, i) | get8(b, n, i + 1) << 8;
}
static inline uint32_t le32(const unsigned char *b, size_t n, size_t i) {
    return le16(b, n, i) | (uint32_t)le16(b, n, i + 2) << 16;
}
static inline void put_be32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24), p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8), p[3] = (unsigned char)v;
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

// A copy of b with the n bytes at [at, at + cut) replaced by the m bytes of
// insert; NULL when it cannot be held.
static unsigned char *splice(const unsigned char *b, size_t n, size_t at, size_t cut,
                             const unsigned char *insert, size_t m, size_t *out_size) {
    size_t size = n - cut + m;
    if (size > INT_MAX) return NULL;
    unsigned char *c = (unsigned char *)malloc(size);
    if (!c) return NULL;
    memcpy(c, b, at);
    memcpy(c + at, insert, m);
    memcpy(c + at + m, b + at + cut, n - at - cut);
    *out_size = size;
    return c;
}

// JPEG. The markers are walked as the decoder walks them. Faults guarded:
// Huffman tables whose 16 counts sum past 256 (the decoder writes past its
// tables), scans that use a table no DHT defined (the decoder reads
// unset memory), scans too short to hold their blocks, and progressions
// that revisit coefficients without end (each pass costs a walk over all
// blocks). A scan of the first DC pass or of a sequential frame codes each
// of its 8 x 8 blocks with at least one bit, and no valid progression
// visits a coefficient of a component more than 14 times (one first pass
// and at most 13 refinements), so these bounds refuse no valid file.
//
// A Motion-JPEG frame leaves out its Huffman tables and relies on the
// standard tables of the JPEG standard (K.3), as other decoders assume;
// those are inserted into a copy before the first scan.

static const unsigned char k_std_dht[4][17 + 162] = {
    {0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
    {0x01, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
    {0x10, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d,
     0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
     0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
     0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
     0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
     0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
     0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
     0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
     0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
     0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
     0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa},
    {0x11, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77,
     0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
     0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
     0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
     0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
     0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
     0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
     0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
     0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
     0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
     0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};

struct jpeg_walk {
    int defined[2][4];        // DHT seen for class (DC, AC) and slot
    int missing[2][4];        // used by a scan before any DHT defined it
    int frame, progressive, ncomp;
    int id[4], h[4], v[4];
    uint64_t comp_blocks[4];  // 8 x 8 blocks of each component
    uint64_t mcu_x, mcu_y;
    uint64_t coded_bits;      // entropy bits of scans that code every block
    unsigned char passes[4][64];
    size_t first_scan;        // where the first SOS marker starts
};

// Reads the DHT segment at p (after its marker) as the decoder does.
// NULL when its tables are safe to build.
static const char *jpeg_dht(const unsigned char *b, size_t n, size_t p, jpeg_walk *w) {
    long left = (long)be16(b, n, p) - 2;
    p += 2;
    while (left > 0) {
        unsigned q = get8(b, n, p++);
        unsigned tc = q >> 4, th = q & 15;
        if (tc > 1 || th > 3) return NULL;  // the decoder refuses it
        unsigned count = 0;
        for (int i = 0; i < 16; i++) count += get8(b, n, p++);
        if (count > 256) return "bad DHT counts";
        w->defined[tc][th] = 1;
        p += count;
        left -= 17 + (long)count;
    }
    return NULL;
}

// The marker at p as the decoder's marker reader sees it: 0xFF, any fill
// bytes, then the code. Returns -1 when p holds no marker.
static int jpeg_marker(const unsigned char *b, size_t n, size_t *p) {
    if (get8(b, n, *p) != 0xFF) return -1;
    while (*p < n && b[*p] == 0xFF) (*p)++;
    if (*p >= n) return -1;
    return b[(*p)++];
}

// The frame header (SOF) at p. 0 when the decoder would refuse it.
static int jpeg_frame(const unsigned char *b, size_t n, size_t p, jpeg_walk *w) {
    unsigned lf = be16(b, n, p), y = be16(b, n, p + 3), x = be16(b, n, p + 5);
    unsigned c = get8(b, n, p + 7);
    if (get8(b, n, p + 2) != 8 || !x || !y || (c != 1 && c != 3 && c != 4) || lf != 8 + 3 * c)
        return 0;
    unsigned hmax = 1, vmax = 1;
    for (unsigned i = 0; i < c; i++) {
        unsigned q = get8(b, n, p + 9 + 3 * i);
        w->id[i] = (int)get8(b, n, p + 8 + 3 * i);
        w->h[i] = (int)(q >> 4), w->v[i] = (int)(q & 15);
        if (w->h[i] < 1 || w->h[i] > 4 || w->v[i] < 1 || w->v[i] > 4) return 0;
        if ((unsigned)w->h[i] > hmax) hmax = (unsigned)w->h[i];
        if ((unsigned)w->v[i] > vmax) vmax = (unsigned)w->v[i];
    }
    w->ncomp = (int)c;
    w->mcu_x = (x + 8 * hmax - 1) / (8 * hmax);
    w->mcu_y = (y + 8 * vmax - 1) / (8 * vmax);
    for (unsigned i = 0; i < c; i++) {
        uint64_t cx = ((uint64_t)x * w->h[i] + hmax - 1) / hmax;
        uint64_t cy = ((uint64_t)y * w->v[i] + vmax - 1) / vmax;
        w->comp_blocks[i] = ((cx + 7) / 8) * ((cy + 7) / 8);
    }
    w->frame = 1;
    return 1;
}

// The scan header at p and its entropy-coded data. Sets *end to the first
// marker after the data. NULL when the scan is safe to decode.
static const char *jpeg_scan(const unsigned char *b, size_t n, size_t p, size_t *end,
                             jpeg_walk *w, int *refused) {
    unsigned ls = be16(b, n, p), ns = get8(b, n, p + 2);
    if (ns < 1 || ns > 4 || (int)ns > w->ncomp || ls != 6 + 2 * ns) return *refused = 1, (const char *)NULL;
    int comp[4];
    unsigned td[4], ta[4];
    for (unsigned i = 0; i < ns; i++) {
        int id = (int)get8(b, n, p + 3 + 2 * i), which = 0;
        while (which < w->ncomp && w->id[which] != id) which++;
        if (which == w->ncomp) return "bad SOS component";
        unsigned q = get8(b, n, p + 4 + 2 * i);
        td[i] = q >> 4, ta[i] = q & 15;
        if (td[i] > 3 || ta[i] > 3) return *refused = 1, (const char *)NULL;
        comp[i] = which;
    }
    size_t q = p + 3 + 2 * ns;
    unsigned ss = get8(b, n, q), se = get8(b, n, q + 1), ah = get8(b, n, q + 2) >> 4,
             al = get8(b, n, q + 2) & 15;
    if (w->progressive) {
        if (ss > 63 || se > 63 || ss > se || ah > 13 || al > 13) return *refused = 1, (const char *)NULL;
    } else {
        if (ss != 0 || ah != 0 || al != 0) return *refused = 1, (const char *)NULL;
        se = 63;
    }
    for (unsigned i = 0; i < ns; i++) {
        int dc = !w->progressive || (ss == 0 && ah == 0), ac = !w->progressive || ss > 0;
        if (dc && !w->defined[0][td[i]]) w->missing[0][td[i]] = 1;
        if (ac && !w->defined[1][ta[i]]) w->missing[1][ta[i]] = 1;
        if (w->progressive)
            for (unsigned k = ss; k <= se; k++)
                if (++w->passes[comp[i]][k] > 14) return "bad progression";
    }

    // Entropy-coded data runs to the first marker other than a stuffed
    // zero or a restart marker.
    size_t data = p + ls, e = data;
    for (;;) {
        while (e < n && b[e] != 0xFF) e++;
        if (e >= n) break;
        size_t f = e;
        while (f < n && b[f] == 0xFF) f++;
        if (f < n && (b[f] == 0 || (b[f] >= 0xD0 && b[f] <= 0xD7))) {
            e = f + 1;
            continue;
        }
        break;
    }
    *end = e;
    if (!w->progressive || ss == 0) {
        uint64_t blocks = 0;
        if (ns == 1) {
            blocks = w->comp_blocks[comp[0]];
        } else {
            for (unsigned i = 0; i < ns; i++)
                blocks += w->mcu_x * w->mcu_y * (uint64_t)(w->h[comp[i]] * w->v[comp[i]]);
        }
        uint64_t bits = (uint64_t)(e - data) * 8;
        if (bits < blocks) return "too little data";
        if (!w->progressive || ah == 0) w->coded_bits += bits;
    }
    return NULL;
}

static const char *guard_jpeg(const unsigned char *b, size_t n, decode_guard *g) {
    jpeg_walk w;
    memset(&w, 0, sizeof w);
    size_t p = 2;
    int m = jpeg_marker(b, n, &p);
    const char *why = NULL;
    int refused = 0;
    // Header: tables and application data up to the frame header.
    while (m != 0xC0 && m != 0xC1 && m != 0xC2) {
        if (m == 0xC4) {
            if ((why = jpeg_dht(b, n, p, &w))) return why;
        } else if (!(m == 0xDB || m == 0xDD || (m >= 0xE0 && m <= 0xEF) || m == 0xFE)) {
            return NULL;  // the decoder refuses the file here
        }
        p += be16(b, n, p);
        // The decoder skips stray bytes between header segments.
        for (;;) {
            while (p < n && b[p] != 0xFF) p++;
            if (p >= n) return NULL;
            if ((m = jpeg_marker(b, n, &p)) >= 0) break;
        }
    }
    w.progressive = m == 0xC2;
    if (!jpeg_frame(b, n, p, &w)) return NULL;
    g->width = be16(b, n, p + 5), g->height = be16(b, n, p + 3);
    p += be16(b, n, p);
    // No file of n bytes codes more than 8n blocks; the decoder would
    // allocate all its planes before finding out.
    uint64_t blocks = 0;
    for (int i = 0; i < w.ncomp; i++) blocks += w.comp_blocks[i];
    if (blocks > 8 * (uint64_t)n) return "too little data";

    // Image: scans and the segments between them, up to EOI.
    int scans = 0;
    for (;;) {
        size_t at = p;
        m = jpeg_marker(b, n, &p);
        if (m < 0 || m == 0xD9) break;
        if (m == 0xDA) {
            if (!scans++) w.first_scan = at;
            size_t end = p;
            if ((why = jpeg_scan(b, n, p, &end, &w, &refused))) return why;
            if (refused) break;
            p = end;
        } else if (m == 0xDC) {
            p += 4;
        } else if (m == 0xC4) {
            if ((why = jpeg_dht(b, n, p, &w))) return why;
            p += be16(b, n, p);
        } else if (m == 0xDB || m == 0xDD || (m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
            p += be16(b, n, p);
        } else {
            break;
        }
    }
    if (refused) return NULL;
    if (w.coded_bits < blocks) return "too little data";

    // Tables a scan used before any DHT defined them: the standard ones
    // for slots 0 and 1, which a Motion-JPEG frame assumes; none exist for
    // slots 2 and 3.
    unsigned char dht[4 + sizeof k_std_dht];
    size_t len = 4;
    for (int tc = 0; tc < 2; tc++) {
        if (w.missing[tc][2] || w.missing[tc][3]) return "missing huffman table";
        for (int th = 0; th < 2; th++) {
            if (!w.missing[tc][th]) continue;
            const unsigned char *t = k_std_dht[tc * 2 + th];
            size_t size = 17;
            for (int i = 1; i <= 16; i++) size += t[i];
            memcpy(dht + len, t, size);
            len += size;
        }
    }
    if (len > 4) {
        dht[0] = 0xFF, dht[1] = 0xC4;
        dht[2] = (unsigned char)((len - 2) >> 8), dht[3] = (unsigned char)(len - 2);
        g->copy = splice(b, n, w.first_scan, 0, dht, len, &g->copy_size);
        if (!g->copy) return "outofmem";
    }
    return NULL;
}

// PNG. Faults guarded: chunk lengths beyond the file (the decoder allocates
// what an IDAT claims before reading it), images whose 8-bit RGBA size
// passes the int range (the 16-bit path wraps a size and writes past a
// small block), and pixel indices beyond a short palette (the decoder reads
// unset stack bytes). A short PLTE is padded to 256 entries of opaque black
// in a copy; the decoder ignores CRCs, but the padded chunk gets a correct
// one. A tRNS longer than the file's own palette stays an error. Empty data
// chunks before the first data are dropped from the copy. An unknown
// critical chunk is refused here rather than in the decoder, which reports
// it through a buffer shared by all threads. Deflate expands at most 1032
// times (258 bytes for a 2-bit length and distance pair), so data chunks
// too short for the declared size cannot decode; they are refused before
// the decoder allocates for that size.

static const char *guard_png(const unsigned char *b, size_t n, decode_guard *g) {
    static const unsigned char sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (n < 8 || memcmp(b, sig, 8) != 0) return NULL;  // the decoder refuses it
    int color = -1, depth = 0, data = 0;
    uint32_t palette = 0;
    uint64_t data_bytes = 0;
    // Chunks to change in the copy: short palettes, and empty data chunks
    // before the first data (the decoder would copy 0 bytes to a null
    // block), which are dropped.
    size_t edits[16], count = 0;
    size_t p = 8;
    for (;;) {
        // A file whose first chunk is no IHDR (or is missing) is refused by
        // the decoder before it reads on; it keeps the decoder's reason.
        if (p == 8 && (n - p < 8 || be32(b, n, p + 4) != 0x49484452u)) return NULL;
        if (n - p < 8) return "truncated chunk";
        uint32_t len = be32(b, n, p), type = be32(b, n, p + 4);
        if (type == 0x49454E44u) break;  // IEND: the decoder stops here
        if (len > n - p - 8 || n - p - 8 - len < 4) return "truncated chunk";
        int edit = 0;
        if (type == 0x49484452u && len == 13 && color < 0) {  // IHDR
            uint64_t w = be32(b, n, p + 8), h = be32(b, n, p + 12);
            if (w * h * 4 > INT_MAX) return "too large";
            g->width = w, g->height = h;
            depth = (int)get8(b, n, p + 16);
            color = (int)get8(b, n, p + 17);
        } else if (type == 0x504C5445u && color == 3) {  // PLTE
            if (len <= 768 && len % 3 == 0) {
                palette = len / 3;
                edit = palette >= 1 && palette < 256;
            }
        } else if (type == 0x74524E53u && color == 3) {  // tRNS
            if (palette && len > palette) return "bad tRNS len";
        } else if (type == 0x49444154u) {  // IDAT
            edit = !data && len == 0;
            data |= len != 0;
            data_bytes += len;
        } else if (!(type & (1u << 29)) && color >= 0 && type != 0x49484452u &&
                   type != 0x504C5445u && type != 0x74524E53u && type != 0x43674249u) {
            // An unknown critical chunk: the decoder refuses it, but writes
            // its name into one static buffer for all threads. The same
            // text, from a buffer of this thread's own.
            static thread_local char unknown[] = "XXXX PNG chunk not known";
            // The name is file bytes: anything but a visible ASCII
            // character becomes '?', so the reason stays one short line.
            for (int k = 0; k < 4; k++) {
                unsigned char c = b[p + 4 + k];
                unknown[k] = c > 0x20 && c < 0x7F ? (char)c : '?';
            }
            return unknown;
        }
        if (edit) {
            if (count == sizeof edits / sizeof edits[0]) return "too many chunks";
            edits[count++] = p;
        }
        p += 12 + (size_t)len;
    }
    // Samples per pixel by colour type; the filtered rows hold at least
    // width x height x depth x samples bits, interlaced or not.
    static const int samples[7] = {1, 0, 3, 1, 2, 0, 4};
    if (color >= 0 && color <= 6 && samples[color] && depth >= 1 && depth <= 16) {
        uint64_t bits = (uint64_t)g->width * g->height * (uint64_t)(depth * samples[color]);
        if (bits / 8 > data_bytes * 1032 + 1032) return "too little data";
    }
    if (!count) return NULL;

    size_t size = n + count * 768;
    if (size > INT_MAX) return "too large";
    unsigned char *c = (unsigned char *)malloc(size);
    if (!c) return "outofmem";
    size_t from = 0, to = 0;
    for (size_t i = 0; i < count; i++) {
        size_t at = edits[i], len = be32(b, n, at);
        memcpy(c + to, b + from, at - from);
        to += at - from;
        from = at + 12 + len;
        if (be32(b, n, at + 4) != 0x504C5445u) continue;  // a dropped IDAT
        put_be32(c + to, 768);
        memcpy(c + to + 4, b + at + 4, 4 + len);
        memset(c + to + 8 + len, 0, 768 - len);
        put_be32(c + to + 8 + 768, ~crc_update(0xFFFFFFFFu, c + to + 4, 4 + 768));
        to += 12 + 768;
    }
    memcpy(c + to, b + from, n - from);
    g->copy = c;
    g->copy_size = to + n - from;
    return NULL;
}

// BMP. Faults guarded: a height of INT_MIN (the decoder negates it), pixel
// rows that the file does not hold (a header alone "decodes" to an image of
// any declared size), and palettes shorter than the indices need, including
// the palette of an OS/2 file, which the decoder counts four entries short
// and then misaligns. Such a palette is rebuilt in a copy to the full 2, 16
// or 256 entries, missing entries opaque black, with the offset set so that
// the decoder counts it exactly.
static const char *guard_bmp(const unsigned char *b, size_t n, decode_guard *g) {
    int32_t offset = (int32_t)le32(b, n, 10);
    uint32_t hsz = le32(b, n, 14);
    if (offset < 0 || (hsz != 12 && hsz != 40 && hsz != 56 && hsz != 108 && hsz != 124))
        return NULL;  // the decoder refuses it
    uint64_t w, h;
    unsigned bpp;
    int32_t compress = 0;  // signed, as the decoder reads it
    if (hsz == 12) {
        w = le16(b, n, 18), h = le16(b, n, 20);
        if (le16(b, n, 22) != 1) return NULL;
        bpp = le16(b, n, 24);
    } else {
        int32_t sh = (int32_t)le32(b, n, 22);
        if (sh == INT32_MIN) return "too large";
        w = le32(b, n, 18), h = sh < 0 ? (uint64_t)-(int64_t)sh : (uint64_t)sh;
        if (le16(b, n, 26) != 1) return NULL;
        bpp = le16(b, n, 28);
        // The decoder refuses 1, 2 and 4 or more, but decodes a negative
        // value as uncompressed, so such files get every check below.
        compress = (int32_t)le32(b, n, 30);
        if (compress == 1 || compress == 2 || compress >= 4) return NULL;
    }
    if (w > (1u << 24) || h > (1u << 24) || w * h * 4 > INT_MAX) return NULL;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return "bad bpp";
    g->width = w, g->height = h;

    // Every pixel byte must be present; the last row may lack its padding.
    if (w && h) {
        uint64_t row = (w * bpp + 7) / 8, stride = (w * bpp + 31) / 32 * 4;
        if ((uint64_t)offset + stride * (h - 1) + row > n) return "rows missing";
    }
    if (bpp > 8 || compress == 3) return NULL;

    int64_t header = 14 + (int64_t)hsz, entry = hsz == 12 ? 3 : 4;
    int64_t own = (offset - header) / entry;  // entries the file holds
    int64_t seen = hsz == 12 ? (offset - 38) / 3 : (offset - header) >> 2;  // as the decoder counts
    int64_t need = (int64_t)1 << bpp;
    if (hsz != 12 && seen == 0) return NULL;  // the decoder refuses it
    if (seen > 256) return NULL;
    if (own < 1) return "bad offset";
    if (seen >= need || n < (size_t)header) return NULL;

    unsigned char pal[256 * 4 + 12];
    size_t size = (size_t)(entry * need) + (hsz == 12 ? 12 : 0);
    memset(pal, 0, size);
    for (int64_t i = 0; i < need && i < own; i++)
        for (int64_t k = 0; k < entry; k++)
            pal[i * entry + k] = (unsigned char)get8(b, n, (size_t)(header + i * entry + k));
    if ((size_t)offset > n) offset = (int32_t)n;
    g->copy = splice(b, n, (size_t)header, (size_t)(offset - header), pal, size, &g->copy_size);
    if (!g->copy) return "outofmem";
    uint32_t moved = (uint32_t)(header + (int64_t)size);
    for (int k = 0; k < 4; k++) g->copy[10 + k] = (unsigned char)(moved >> (8 * k));
    return NULL;
}

// Checks the file bytes of the given format before decoding. NULL when the
// decoder may go ahead (on g->copy when set, else on the file itself).
static const char *guard_decode(int format, const unsigned char *b, size_t n, decode_guard *g) {
    memset(g, 0, sizeof *g);
    if (format == FORMAT_JPEG) return guard_jpeg(b, n, g);
    if (format == FORMAT_PNG) return guard_png(b, n, g);
    return guard_bmp(b, n, g);
}

// The largest single block a decode of this size may need: 16-bit RGBA
// holds 8 bytes a pixel and inflation may double its block once; JPEG
// planes are padded to whole blocks; the PNG data chunks are gathered into
// one block that grows by doubling.
static size_t decode_budget(const decode_guard *g, size_t file_size) {
    uint64_t b = 16 * (g->width + 32) * (g->height + 32) + 2 * (uint64_t)file_size + (64u << 10);
    return b > SIZE_MAX ? SIZE_MAX : (size_t)b;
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

    decode_guard guard;
    const char *why = guard_decode(code, bytes, (size_t)size, &guard);
    if (why) return free(bytes), free(guard.copy), set_err("cannot decode %s (%s)", path, why), 0;

    // The budget and the codec's failure reason belong to this decode only.
    int w = 0, h = 0, channels = 0;
    s_decode_budget = decode_budget(&guard, (size_t)size);
    s_budget_exceeded = s_codec_assert_failed = 0;
    stbi__g_failure_reason = NULL;
    const unsigned char *src = guard.copy ? guard.copy : bytes;
    int len = guard.copy ? (int)guard.copy_size : (int)size;
    unsigned char *pixels = stbi_load_from_memory(src, len, &w, &h, &channels, 4);
    s_decode_budget = 0;
    free(bytes);
    free(guard.copy);
    if (pixels && s_codec_assert_failed) free(pixels), pixels = NULL;
    if (!pixels) {
        why = s_codec_assert_failed ? "codec assertion"
            : s_budget_exceeded     ? "too much image data"
                                    : stbi_failure_reason();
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

static void put_chunk(out_sink *s, const char *type, const unsigned char *data, uint32_t size) {
    unsigned char head[8], tail[4];
    put_be32(head, size);
    memcpy(head + 4, type, 4);
    put_be32(tail, ~crc_update(crc_update(0xFFFFFFFFu, head + 4, 4), data, size));
    sink_bytes(s, head, 8);
    sink_bytes(s, data, size);
    sink_bytes(s, tail, 4);
}

// PNG exactly as stbi_write_png makes it (the same filter choice per row,
// the same compressor and level, the same chunks), streamed into the sink.
// The codec's own version assembles the file in a second buffer and leaks
// the compressed data when that buffer cannot be had. 0 when out of memory.
static int write_png(out_sink *s, int width, int height, const unsigned char *pixels) {
    size_t stride = (size_t)width * 4 + 1;
    unsigned char *filt = (unsigned char *)malloc(stride * (size_t)height);
    if (!filt) return 0;
    png_filter_rows(pixels, width, height, 0, height, stbi_write_force_png_filter,
                    stbi__flip_vertically_on_write, filt);

    int zlen = 0;
    unsigned char *zlib = stbi_zlib_compress(filt, (int)(stride * (size_t)height), &zlen,
                                             stbi_write_png_compression_level);
    free(filt);
    if (!zlib) return 0;

    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    unsigned char header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 6, 0, 0, 0};  // 8-bit RGBA
    put_be32(header, (uint32_t)width);
    put_be32(header + 4, (uint32_t)height);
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
// Pixel kernels. Each is exact: it produces the bytes of the per-pixel rule
// written beside it, only with less work per pixel (tests/test_exact.cpp
// compares them over every alpha pair and every byte pair).

// Source-over of one overlay pixel s onto canvas pixel d, in double
// precision in exactly this order. The rule itself; overlay_span below is
// its fast form.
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

// Every quotient of the rule that depends on one byte only, computed once
// per call by the same double operations (so the values are identical).
struct overlay_weights {
    double opacity;
    double unit[256];  // v / 255
    double t[256];     // (sA / 255) * opacity
    double rest[256];  // 1 - t
};

static void overlay_weights_init(overlay_weights *w, double opacity) {
    w->opacity = opacity;
    for (int v = 0; v < 256; v++) {
        w->unit[v] = v / 255.0;
        w->t[v] = (v / 255.0) * opacity;
        w->rest[v] = 1.0 - w->t[v];
    }
}

// The kernels are written for the vectoriser, which -O2 runs only on the
// cheapest loops (half the overlay's speed, a seventh of the blend's), so
// they ask for -O3 whatever the build. The library never enables
// floating-point traps; saying so lets the overlay's selects become vector
// code. Neither option changes a computed value.
//
// On x86-64 each kernel also gets an AVX2 clone, picked at load time; no
// fused multiply-add is enabled with it, so both clones compute the same.
// ThreadSanitizer builds go without: the clone's resolver runs while the
// library is relocated, before that runtime is ready, and crashes.
#if defined(__GNUC__) && !defined(__clang__)
#define KERNEL_OPTIMIZE optimize("O3", "no-trapping-math")
#else
#define KERNEL_OPTIMIZE
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KERNEL_TARGETS target_clones("avx2", "default")
#else
#define KERNEL_TARGETS
#endif

enum { OVERLAY_CHUNK = 16 };

// The rule for OVERLAY_CHUNK pixels, in columns of doubles that the
// compiler turns into vector code. Where A is 0, t and u are both 0, so
// every colour numerator is 0 and dividing it by 1 gives the rule's 0. For
// A in 0..1 and K in 0..1 the byte conversion needs no limits: the value
// plus 0.5 lies in 0.5..255.5 and truncates to 0..255.
__attribute__((KERNEL_OPTIMIZE)) __attribute__((KERNEL_TARGETS))
static void overlay_chunk(unsigned char *d, const unsigned char *s, const overlay_weights *w) {
    double t[OVERLAY_CHUNK], r[OVERLAY_CHUNK], u[OVERLAY_CHUNK];
    double dc[3][OVERLAY_CHUNK], sc[3][OVERLAY_CHUNK];
    int out[4][OVERLAY_CHUNK];
    for (int i = 0; i < OVERLAY_CHUNK; i++) {
        t[i] = w->t[s[i * 4 + 3]], r[i] = w->rest[s[i * 4 + 3]], u[i] = w->unit[d[i * 4 + 3]];
        for (int c = 0; c < 3; c++) dc[c][i] = w->unit[d[i * 4 + c]], sc[c][i] = w->unit[s[i * 4 + c]];
    }
    for (int i = 0; i < OVERLAY_CHUNK; i++) {
        double a = r[i] * u[i] + t[i];
        double A = 1.0 < a ? 1.0 : a;
        double q = A > 0.0 ? A : 1.0;
        out[3][i] = (int)(A * 255.0 + 0.5);
        for (int c = 0; c < 3; c++) {
            double k = ((dc[c][i] * u[i]) * r[i] + sc[c][i] * t[i]) / q;
            double K = 1.0 < k ? 1.0 : k;
            out[c][i] = (int)(K * 255.0 + 0.5);
        }
    }
    for (int i = 0; i < OVERLAY_CHUNK; i++)
        for (int c = 0; c < 4; c++) d[i * 4 + c] = (unsigned char)out[c][i];
}

// Composites n overlay pixels s onto n canvas pixels d. Two cases need no
// arithmetic: t = 1 (alpha 255 at opacity 1) gives the overlay pixel with
// alpha 255, which is the overlay pixel itself; t = 0 leaves a pixel with
// alpha above 0 as it is and makes one with alpha 0 transparent black.
static void overlay_span(unsigned char *d, const unsigned char *s, int n,
                         const overlay_weights *w) {
    if (!(w->opacity == w->opacity)) {
        // Not a number: not worth a fast path.
        for (int i = 0; i < n; i++) overlay_pixel(d + i * 4, s + i * 4, w->opacity);
        return;
    }
    for (int i0 = 0; i0 < n; i0 += OVERLAY_CHUNK) {
        int m = n - i0 < OVERLAY_CHUNK ? n - i0 : OVERLAY_CHUNK;
        unsigned char *pd = d + (size_t)i0 * 4;
        const unsigned char *ps = s + (size_t)i0 * 4;
        unsigned lo = 255, hi = 0;
        for (int i = 0; i < m; i++) {
            unsigned v = ps[i * 4 + 3];
            lo = v < lo ? v : lo, hi = v > hi ? v : hi;
        }
        if (w->opacity == 1.0 && lo == 255) {
            memcpy(pd, ps, (size_t)m * 4);
        } else if (w->opacity == 0.0 || hi == 0) {
            for (int i = 0; i < m; i++)
                if (pd[i * 4 + 3] == 0) memset(pd + i * 4, 0, 4);
        } else if (m == OVERLAY_CHUNK) {
            overlay_chunk(pd, ps, w);
        } else {
            for (int i = 0; i < m; i++) overlay_pixel(pd + i * 4, ps + i * 4, w->opacity);
        }
    }
}

// The blend of one channel: b weighted wb, a weighted wa. The rule itself;
// blend_span below is its fast form.
static inline unsigned char blend_value(unsigned a, unsigned b, double wa, double wb) {
    return to_byte((double)b * wb + (double)a * wa);
}

// A blend weight and, when it is a multiple of 1/128, the same weights as
// integers: then both products, their sum and the added 0.5 are exact in
// double precision (multiples of 1/128 below 256), and the byte is the
// integer quotient (a * pa + b * pb + 64) / 128.
struct blend_weights {
    double wa, wb;
    int dyadic;
    unsigned pa, pb;
};

static void blend_weights_init(blend_weights *w, double wa, double wb) {
    w->wa = wa, w->wb = wb;
    double q = wb * 128.0;  // exact: a power-of-two scale
    w->dyadic = q >= 0.0 && q <= 128.0 && q == (double)(int)q;
    w->pb = w->dyadic ? (unsigned)q : 0;
    w->pa = 128 - w->pb;
}

// For weights in 0..1 the sum lies in 0..255 and needs no limits before
// truncation, so the rule's arithmetic runs as it stands in vector code.
__attribute__((KERNEL_OPTIMIZE)) __attribute__((KERNEL_TARGETS))
static void blend_both_double(unsigned char *d, const unsigned char *a, const unsigned char *b,
                              size_t n, double wa, double wb) {
    for (size_t i = 0; i < n; i++) d[i] = (unsigned char)(int)((double)b[i] * wb + (double)a[i] * wa + 0.5);
}

// One image alone: the other's 0 times its weight adds exactly 0.
__attribute__((KERNEL_OPTIMIZE)) __attribute__((KERNEL_TARGETS))
static void blend_one_double(unsigned char *d, const unsigned char *v, size_t n, double w) {
    for (size_t i = 0; i < n; i++) d[i] = (unsigned char)(int)((double)v[i] * w + 0.5);
}

__attribute__((KERNEL_OPTIMIZE)) __attribute__((KERNEL_TARGETS))
static void blend_both_dyadic(unsigned char *d, const unsigned char *a, const unsigned char *b,
                              size_t n, unsigned pa, unsigned pb) {
    for (size_t i = 0; i < n; i++) d[i] = (unsigned char)((uint16_t)(a[i] * pa + b[i] * pb + 64) >> 7);
}

__attribute__((KERNEL_OPTIMIZE)) __attribute__((KERNEL_TARGETS))
static void blend_one_dyadic(unsigned char *d, const unsigned char *v, size_t n, unsigned p) {
    for (size_t i = 0; i < n; i++) d[i] = (unsigned char)((uint16_t)(v[i] * p + 64) >> 7);
}

// Blends n bytes; a or b is NULL where that image does not lie (its bytes
// count as 0). Both NULL is left alone: the mix of two zeros is 0.
static void blend_span(unsigned char *d, const unsigned char *a, const unsigned char *b, size_t n,
                       const blend_weights *w) {
    if (!a && !b) return;
    if (!(w->wb == w->wb)) {
        // Not a number: the rule byte by byte.
        for (size_t i = 0; i < n; i++) d[i] = blend_value(a ? a[i] : 0, b ? b[i] : 0, w->wa, w->wb);
    } else if (w->dyadic) {
        if (a && b) blend_both_dyadic(d, a, b, n, w->pa, w->pb);
        else blend_one_dyadic(d, a ? a : b, n, a ? w->pa : w->pb);
    } else {
        if (a && b) blend_both_double(d, a, b, n, w->wa, w->wb);
        else blend_one_double(d, a ? a : b, n, a ? w->wa : w->wb);
    }
}

// Copies image rows into the canvas with their top-left at (x, y); the
// caller guarantees the rows fit.
static void place_rows(unsigned char *canvas, int canvas_width, const unsigned char *src,
                       int width, int height, int x, int y) {
    size_t row = (size_t)width * 4;
    for (int r = 0; r < height; r++)
        memcpy(canvas + pixel_offset(x, (int64_t)y + r, canvas_width), src + row * (size_t)r, row);
}

// Nearest-neighbour copy of image im, fitted to fw x fh, into the canvas
// at (x0, y0): each output pixel takes the source pixel where its span
// begins, sx = x * w / fw and sy = y * h / fh. Both are below w and h since
// x < fw and y < fh. The columns are stepped by whole and fractional parts
// instead of a division per pixel; a row of unchanged width is one copy.
static void place_scaled(unsigned char *canvas, int canvas_width, const rgba_image *im,
                         int fw, int fh, int x0, int y0) {
    int64_t w = im->width, step = w / fw, frac = w % fw;
    for (int y = 0; y < fh; y++) {
        int64_t sy = (int64_t)y * im->height / fh;
        const unsigned char *src = im->pixels + pixel_offset(0, sy, w);
        unsigned char *dst = canvas + pixel_offset(x0, (int64_t)y0 + y, canvas_width);
        if (fw == w) {
            memcpy(dst, src, (size_t)fw * 4);
            continue;
        }
        int64_t sx = 0, rem = 0;
        for (int x = 0; x < fw; x++) {
            memcpy(dst + (size_t)x * 4, src + sx * 4, 4);
            sx += step, rem += frac;
            if (rem >= fw) sx++, rem -= fw;
        }
    }
}

static void free_images(rgba_image *images, int count) {
    for (int i = 0; i < count; i++) free(images[i].pixels);
    free(images);
}

// Writes the finished canvas in the format its path names (else fallback),
// frees it, and gives the call's result: "OP: cannot write %s" on failure.
static int write_canvas(const char *op, const char *output_path, int width, int height,
                        unsigned char *canvas, int fallback) {
    int ok = encode_image(output_path, width, height, canvas, format_from_path(output_path, fallback));
    free(canvas);
    if (!ok) return set_err("%s: cannot write %s", op, output_path), 0;
    clear_err();
    return 1;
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
    // When the overlay stays within the base's extent the canvas is the
    // base itself: the call owns the decoded base, so compositing into it
    // spares a fresh buffer (its page faults) and a copy of every pixel.
    unsigned char *canvas = NULL;
    if (cw == base.width && ch == base.height) {
        canvas = base.pixels, base.pixels = NULL;
    } else {
        canvas = alloc_canvas(cw, ch);
        if (!canvas) {
            free(base.pixels), free(top.pixels);
            return set_err("overlay: out of memory"), 0;
        }
        place_rows(canvas, (int)cw, base.pixels, base.width, base.height, 0, 0);
        free(base.pixels), base.pixels = NULL;
    }
    int width = (int)cw, height = (int)ch;

    // The canvas reaches x + overlay width, so the only columns skipped are
    // those left of column 0: the row's covered part is one span.
    overlay_weights weights;
    overlay_weights_init(&weights, op);
    int c0 = x < 0 ? (int)(x < -top.width ? top.width : -(int64_t)x) : 0;
    for (int r = 0; r < top.height && c0 < top.width; r++) {
        uint32_t cy = (uint32_t)(y + r);
        if (cy >= (uint32_t)height) continue;
        const unsigned char *s = top.pixels + ((size_t)r * top.width + c0) * 4;
        overlay_span(canvas + pixel_offset((int64_t)x + c0, cy, width), s, top.width - c0, &weights);
    }
    free(top.pixels);

    return write_canvas("overlay", output_path, width, height, canvas, format);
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
    // An image of the canvas's size is the canvas: each output byte depends
    // only on the two input bytes at its own position, which are read
    // before it is written, so mixing into that image's pixels in place
    // gives the same bytes without a fresh buffer. An empty result still
    // goes to alloc_canvas, which refuses it.
    unsigned char *canvas = NULL;
    if (width >= 1 && height >= 1) {
        if (a.width == width && a.height == height) canvas = a.pixels;
        else if (b.width == width && b.height == height) canvas = b.pixels;
    }
    if (!canvas) {
        canvas = alloc_canvas(width, height);
        if (!canvas) {
            free(a.pixels), free(b.pixels);
            return set_err("blend: out of memory"), 0;
        }
    }

    // Each row splits into the span both images cover and the span one of
    // them covers; where neither lies the mix is 0, as the fresh canvas
    // already is (an image used as the canvas covers all of it).
    blend_weights weights;
    blend_weights_init(&weights, wa, wb);
    for (int y = 0; y < height; y++) {
        const unsigned char *ra = y < a.height ? a.pixels + pixel_offset(0, y, a.width) : NULL;
        const unsigned char *rb = y < b.height ? b.pixels + pixel_offset(0, y, b.width) : NULL;
        size_t na = ra ? (size_t)a.width * 4 : 0, nb = rb ? (size_t)b.width * 4 : 0;
        size_t both = na < nb ? na : nb;
        unsigned char *d = canvas + pixel_offset(0, y, width);
        blend_span(d, ra, rb, both, &weights);
        if (na > both) blend_span(d + both, ra + both, NULL, na - both, &weights);
        if (nb > both) blend_span(d + both, NULL, rb + both, nb - both, &weights);
    }
    if (canvas != a.pixels) free(a.pixels);
    if (canvas != b.pixels) free(b.pixels);

    return write_canvas("blend", output_path, width, height, canvas, format);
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

    // Each image is freed once placed, so the call's peak falls as the
    // canvas fills.
    int offset = 0;
    for (int i = 0; i < count; i++) {
        rgba_image *im = &list[i];
        if (direction == 0) {
            place_rows(canvas, (int)width, im->pixels, im->width, im->height, offset, 0);
            offset += im->width;
        } else {
            place_rows(canvas, (int)width, im->pixels, im->width, im->height, 0, offset);
            offset += im->height;
        }
        free(im->pixels), im->pixels = NULL;
    }

    free_images(list, count);
    return write_canvas("concat", output_path, (int)width, (int)height, canvas, format);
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

    return write_canvas("grid", output_path, (int)width, (int)height, canvas, format);
}

}  // extern "C"
