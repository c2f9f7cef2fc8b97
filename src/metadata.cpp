// metadata.cpp: the EXIF, XMP and ICC blocks of JPEG, PNG and WebP files,
// read and written (rules in metadata.h). Calls only the C library,
// libdeflate (iCCP and compressed iTXt) and the byte helpers of bytes.h.
//
// The readers walk a file once, forward, and note where each block lies;
// only then are the blocks checked against their limits and copied, so a
// walk never allocates. Positions are uint64_t and compared with the size
// before any byte is read, so no sum can wrap.

#include "metadata.h"

#include <libdeflate.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "bytes.h"
#include "msan.h"

static const char k_xmp_ns[] = "http://ns.adobe.com/xap/1.0/";  // 28 bytes and its NUL
enum { XMP_NS_SIZE = 29, ICC_SEGMENT_MAX = 65519, ICC_MIN = 132 };
static const char k_xmp_keyword[] = "XML:com.adobe.xmp";  // 17 bytes and its NUL
enum { XMP_KEYWORD_SIZE = 18 };
static const char k_icc_keyword[] = "ICC profile";

enum : uint32_t {
    PNG_EXIF = 0x65584966u,  // eXIf
    PNG_ICCP = 0x69434350u,  // iCCP
    PNG_ITXT = 0x69545874u,  // iTXt
    PNG_SRGB = 0x73524742u,  // sRGB
};

// A block found in a file: where it lies, before any limit is applied.
struct view {
    const unsigned char *p;
    uint64_t n;
    int found;
};

// What a walk found. An ICC profile in a JPEG is a list of segments; in a
// PNG an iCCP chunk's zlib stream, and an iTXt's text may be one too.
struct found {
    view exif, xmp, icc;
    int xmp_deflated;  // xmp is a zlib stream
    int icc_deflated;  // icc is a zlib stream
    // JPEG APP2 segments by sequence number (1..255), with the count the
    // first one gave; icc_bad once any segment disagrees.
    const unsigned char *icc_part[256];
    uint64_t icc_len[256];
    int icc_count, icc_bad;
    // Set when a walk ended at the end of the bytes it was given rather than
    // at the image data, a terminal marker or a malformation: a longer
    // prefix of the file might hold more.
    int ran_out;
};

// What a walk looks for: everything, the EXIF block alone (stopping there,
// as the orientation reader always has), or the ICC profile alone
// (stopping at the image data or the profile).
enum { WALK_ALL, WALK_EXIF, WALK_ICC };

static int png_crc_ok(const unsigned char *type, uint64_t len) {
    uint32_t c = crc_update(0xFFFFFFFFu, type, (size_t)len + 4) ^ 0xFFFFFFFFu;
    return c == be32(type + len + 4, 4, 0);
}

// ---------------------------------------------------------------------------
// Walks. With exif_only a walk stops at the EXIF block, as the orientation
// reader always has.

static void walk_jpeg(const unsigned char *b, uint64_t n, found *f, int mode) {
    uint64_t p = 2;  // after SOI
    for (;;) {
        if (p + 2 > n) return (void)(f->ran_out = 1);
        if (b[p] != 0xFF) return;
        unsigned m = b[p + 1];
        if (m == 0xFF) {  // a fill byte
            p++;
            continue;
        }
        p += 2;
        if (m == 0xDA || m == 0xD9) return;  // SOS, EOI: no metadata after the headers
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length
        if (p + 2 > n) return (void)(f->ran_out = 1);
        uint64_t len = (uint64_t)b[p] << 8 | b[p + 1];
        if (len < 2) return;
        if (p + len > n) return (void)(f->ran_out = 1);
        const unsigned char *d = b + p + 2;
        uint64_t dn = len - 2;
        p += len;
        if (m == 0xE1 && mode != WALK_ICC && !f->exif.found && dn >= 6 && memcmp(d, "Exif\0\0", 6) == 0) {
            f->exif = {d + 6, dn - 6, 1};
            if (mode == WALK_EXIF) return;
        } else if (m == 0xE1 && mode == WALK_ALL && !f->xmp.found && dn >= XMP_NS_SIZE &&
                   memcmp(d, k_xmp_ns, XMP_NS_SIZE) == 0) {
            f->xmp = {d + XMP_NS_SIZE, dn - XMP_NS_SIZE, 1};
        } else if (m == 0xE2 && mode != WALK_EXIF && dn >= 14 && memcmp(d, "ICC_PROFILE\0", 12) == 0) {
            unsigned seq = d[12], count = d[13];
            if (!f->icc_count) f->icc_count = (int)count;
            if (count == 0 || seq == 0 || seq > count || (int)count != f->icc_count || f->icc_part[seq])
                f->icc_bad = 1;
            else
                f->icc_part[seq] = d + 14, f->icc_len[seq] = dn - 14;
        }
    }
}

static void walk_png(const unsigned char *b, uint64_t n, found *f, int mode) {
    uint64_t p = 8;  // after the signature
    int after_idat = 0, exif_seen = 0, xmp_seen = 0, icc_seen = 0;
    for (;;) {
        if (p + 12 > n) return (void)(f->ran_out = 1);
        uint64_t len = be32(b, (size_t)n, (size_t)p);
        const unsigned char *type = b + p + 4, *d = b + p + 8;
        if (len > 0x7FFFFFFF) return;
        if (p + 12 + len > n) return (void)(f->ran_out = 1);
        p += 12 + len;
        uint32_t t = be32(type, 4, 0);
        if (t == PNG_IEND) return;
        if (t == PNG_IDAT) {
            if (mode != WALK_ALL) return;
            after_idat = 1;
        } else if (t == PNG_EXIF && mode != WALK_ICC && !after_idat && !exif_seen) {
            exif_seen = 1;
            if (png_crc_ok(type, len)) {
                uint64_t skip = len >= 6 && memcmp(d, "Exif\0\0", 6) == 0 ? 6 : 0;
                f->exif = {d + skip, len - skip, 1};
            }
            if (mode == WALK_EXIF) return;
        } else if (t == PNG_ICCP && mode != WALK_EXIF && !after_idat && !icc_seen) {
            icc_seen = 1;
            // Keyword of 1..79 bytes, its NUL, method 0, the stream.
            uint64_t k = 0;
            while (k < len && k < 80 && d[k]) k++;
            if (k >= 1 && k <= 79 && k + 2 <= len && d[k] == 0 && d[k + 1] == 0 && png_crc_ok(type, len))
                f->icc = {d + k + 2, len - k - 2, 1}, f->icc_deflated = 1;
            if (mode == WALK_ICC) return;
        } else if (t == PNG_ITXT && mode == WALK_ALL && !xmp_seen && len >= XMP_KEYWORD_SIZE &&
                   memcmp(d, k_xmp_keyword, XMP_KEYWORD_SIZE) == 0) {
            xmp_seen = 1;
            // Keyword and NUL, compression flag and method, language tag and
            // NUL, translated keyword and NUL, then the text.
            uint64_t q = XMP_KEYWORD_SIZE;
            if (q + 2 > len || !png_crc_ok(type, len)) continue;
            unsigned flag = d[q], method = d[q + 1];
            q += 2;
            for (int field = 0; field < 2; field++) {
                while (q < len && d[q]) q++;
                q++;  // the NUL; past len when there was none
            }
            if (q > len || flag > 1 || (flag == 1 && method != 0)) continue;
            f->xmp = {d + q, len - q, 1}, f->xmp_deflated = (int)flag;
        }
    }
}

static void walk_webp(const unsigned char *b, uint64_t n, found *f, int mode) {
    if (n < 20 || memcmp(b, "RIFF", 4) != 0 || memcmp(b + 8, "WEBP", 4) != 0) return;
    uint64_t end = 8 + (uint64_t)le32(b, (size_t)n, 4);
    int cut = end > n;  // the bytes given end before the RIFF does
    if (cut) end = n;
    if (memcmp(b + 12, "VP8X", 4) != 0) return;  // a simple file holds none
    int exif_seen = 0, xmp_seen = 0, icc_seen = 0;
    uint64_t p = 12;
    for (;;) {
        if (p + 8 > end) return (void)(f->ran_out = cut);
        const unsigned char *c = b + p, *d = b + p + 8;
        uint64_t len = le32(c, 8, 4);
        if (p + 8 + len > end) return (void)(f->ran_out = cut);
        p += 8 + len + (len & 1);
        if (memcmp(c, "EXIF", 4) == 0 && mode == WALK_ALL && !exif_seen) {
            exif_seen = 1;
            uint64_t skip = len >= 6 && memcmp(d, "Exif\0\0", 6) == 0 ? 6 : 0;
            f->exif = {d + skip, len - skip, 1};
        } else if (memcmp(c, "XMP ", 4) == 0 && mode == WALK_ALL && !xmp_seen) {
            xmp_seen = 1, f->xmp = {d, len, 1};
        } else if (memcmp(c, "ICCP", 4) == 0 && mode != WALK_EXIF && !icc_seen) {
            icc_seen = 1, f->icc = {d, len, 1};
            if (mode == WALK_ICC) return;
        }
    }
}

enum { KIND_NONE, KIND_JPEG, KIND_PNG, KIND_WEBP };

static int kind_of(const unsigned char *b, size_t n) {
    if (!b || n < 8) return KIND_NONE;
    if (b[0] == 0xFF && b[1] == 0xD8) return KIND_JPEG;
    if (memcmp(b, k_png_signature, 8) == 0) return KIND_PNG;
    if (n >= 12 && memcmp(b, "RIFF", 4) == 0 && memcmp(b + 8, "WEBP", 4) == 0) return KIND_WEBP;
    return KIND_NONE;
}

int meta_find_exif(const unsigned char *file, size_t size, const unsigned char **tiff, size_t *tiff_size) {
    int kind = kind_of(file, size);
    if (kind != KIND_JPEG && kind != KIND_PNG) return 0;
    found f;
    memset(&f, 0, sizeof f);
    if (kind == KIND_JPEG) walk_jpeg(file, size, &f, WALK_EXIF);
    else walk_png(file, size, &f, WALK_EXIF);
    if (!f.exif.found) return 0;
    *tiff = f.exif.p, *tiff_size = (size_t)f.exif.n;
    return 1;
}

// ---------------------------------------------------------------------------
// Copies.

// The zlib stream z inflated into a new block of at most max bytes; NULL
// when it is broken or larger (*nomem stays 0) or memory ran out (*nomem
// 1). The buffer starts at a few times the stream and doubles up to max,
// so a small block costs little and a bomb stops at the limit.
static unsigned char *inflate_bounded(const unsigned char *z, uint64_t zn, size_t max, size_t *out_n,
                                      int *nomem) {
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    if (!d) return *nomem = 1, (unsigned char *)NULL;
    size_t cap = zn < max / 4 ? (size_t)zn * 4 : max;
    if (cap < 4096) cap = max < 4096 ? max : 4096;
    unsigned char *out = NULL;
    for (;;) {
        unsigned char *grown = (unsigned char *)realloc(out, cap ? cap : 1);
        if (!grown) {
            *nomem = 1;
            break;
        }
        out = grown;
        size_t got = 0;
        msan_read(z, (size_t)zn);
        libdeflate_result r = libdeflate_zlib_decompress(d, z, (size_t)zn, out, cap, &got);
        msan_written(&got, sizeof got);
        if (r == LIBDEFLATE_SUCCESS) {
            msan_written(out, got);
            libdeflate_free_decompressor(d);
            *out_n = got;
            return out;
        }
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE || cap >= max) break;
        cap = cap > max / 2 ? max : cap * 2;
    }
    free(out);
    libdeflate_free_decompressor(d);
    return NULL;
}

static int icc_plausible(const unsigned char *p, size_t n) {
    if (n < ICC_MIN || memcmp(p + 36, "acsp", 4) != 0) return 0;
    uint32_t declared = be32(p, n, 0);
    return declared >= ICC_MIN && declared <= n;
}

static unsigned char *copy_of(const unsigned char *p, size_t n) {
    unsigned char *c = (unsigned char *)malloc(n);
    if (c) memcpy(c, p, n);
    return c;
}

void meta_free(meta_blocks *m) {
    free(m->exif), free(m->xmp), free(m->icc);
    memset(m, 0, sizeof *m);
}

// The profile a walk found, joined or inflated and checked; NULL when there
// is none (or it is malformed), *nomem set when memory ran out.
static unsigned char *profile_of(int kind, const found *f, size_t *icc_n, int *nomem) {
    unsigned char *icc = NULL;
    *icc_n = 0;
    if (kind == KIND_JPEG && f->icc_count && !f->icc_bad) {
        uint64_t total = 0;
        int complete = 1;
        for (int s = 1; s <= f->icc_count; s++) {
            if (!f->icc_part[s]) complete = 0;
            total += f->icc_len[s];
        }
        if (complete && total >= ICC_MIN && total <= META_ICC_MAX) {
            if (!(icc = (unsigned char *)malloc((size_t)total))) *nomem = 1;
            for (int s = 1; icc && s <= f->icc_count; s++)
                memcpy(icc + *icc_n, f->icc_part[s], (size_t)f->icc_len[s]), *icc_n += (size_t)f->icc_len[s];
        }
    } else if (f->icc.found && f->icc_deflated) {
        icc = inflate_bounded(f->icc.p, f->icc.n, META_ICC_MAX, icc_n, nomem);
    } else if (f->icc.found && f->icc.n <= META_ICC_MAX) {
        if (!(icc = copy_of(f->icc.p, (size_t)f->icc.n))) *nomem = 1;
        else *icc_n = (size_t)f->icc.n;
    }
    if (icc && icc_plausible(icc, *icc_n)) return icc;
    free(icc);
    *icc_n = 0;
    return NULL;
}

static void walk(int kind, const unsigned char *file, size_t size, found *f, int mode) {
    memset(f, 0, sizeof *f);
    if (kind == KIND_JPEG) walk_jpeg(file, size, f, mode);
    else if (kind == KIND_PNG) walk_png(file, size, f, mode);
    else if (kind == KIND_WEBP) walk_webp(file, size, f, mode);
}

int meta_read(const unsigned char *file, size_t size, meta_blocks *m) {
    memset(m, 0, sizeof *m);
    int kind = kind_of(file, size);
    if (kind == KIND_NONE) return 1;
    found f;
    walk(kind, file, size, &f, WALK_ALL);
    int nomem = 0;

    if (f.exif.found && f.exif.n > 0 && f.exif.n <= META_EXIF_MAX) {
        if (!(m->exif = copy_of(f.exif.p, (size_t)f.exif.n))) nomem = 1;
        else m->exif_size = (size_t)f.exif.n;
    }

    if (f.xmp.found && f.xmp_deflated) {
        size_t n = 0;
        unsigned char *x = inflate_bounded(f.xmp.p, f.xmp.n, META_XMP_MAX, &n, &nomem);
        if (x && n) m->xmp = x, m->xmp_size = n;
        else free(x);
    } else if (f.xmp.found && f.xmp.n > 0 && f.xmp.n <= META_XMP_MAX) {
        if (!(m->xmp = copy_of(f.xmp.p, (size_t)f.xmp.n))) nomem = 1;
        else m->xmp_size = (size_t)f.xmp.n;
    }

    m->icc = profile_of(kind, &f, &m->icc_size, &nomem);
    if (nomem) return meta_free(m), 0;
    return 1;
}

int meta_read_icc(const unsigned char *file, size_t n, size_t file_size, unsigned char **icc, size_t *icc_n) {
    *icc = NULL, *icc_n = 0;
    int kind = kind_of(file, n);
    if (kind == KIND_NONE) return n < 12 && n < file_size ? META_ICC_MORE : 1;
    found f;
    walk(kind, file, n, &f, WALK_ICC);
    // A JPEG's segments may still follow; a PNG's iCCP or a WebP's ICCP
    // was either seen or lies beyond the bytes given.
    if (f.ran_out && n < file_size) return META_ICC_MORE;
    int nomem = 0;
    *icc = profile_of(kind, &f, icc_n, &nomem);
    return nomem ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Writers. Each computes an upper bound of its output, allocates it once and
// fills it forward; the bound is checked as the bytes go in.

struct sink {
    unsigned char *p;
    size_t n, cap;
};

static void put(sink *s, const void *p, size_t n) {
    if (s->n + n > s->cap) abort();  // the bound was computed wrong: never in a release
    memcpy(s->p + s->n, p, n);
    s->n += n;
}
static void put8(sink *s, unsigned v) {
    unsigned char c = (unsigned char)v;
    put(s, &c, 1);
}
static void put_be16(sink *s, unsigned v) { put8(s, v >> 8), put8(s, v); }
static void put_be32s(sink *s, uint32_t v) { put_be16(s, v >> 16), put_be16(s, v & 0xFFFF); }
static void put_le32(sink *s, uint32_t v) { put8(s, v), put8(s, v >> 8), put8(s, v >> 16), put8(s, v >> 24); }

static int open_sink(sink *s, uint64_t bound) {
    s->n = 0, s->cap = (size_t)bound;
    s->p = bound <= SIZE_MAX ? (unsigned char *)malloc((size_t)bound) : NULL;
    return s->p != NULL;
}

// The blocks of m that the writers take: within the limits, non-empty.
struct chosen {
    const unsigned char *exif, *xmp, *icc;
    size_t exif_n, xmp_n, icc_n;
};

static chosen choose_blocks(const meta_blocks *m) {
    chosen c;
    memset(&c, 0, sizeof c);
    if (!m) return c;
    if (m->exif && m->exif_size && m->exif_size <= META_EXIF_MAX) c.exif = m->exif, c.exif_n = m->exif_size;
    if (m->xmp && m->xmp_size && m->xmp_size <= META_XMP_MAX) c.xmp = m->xmp, c.xmp_n = m->xmp_size;
    if (m->icc && m->icc_size && m->icc_size <= META_ICC_MAX) c.icc = m->icc, c.icc_n = m->icc_size;
    return c;
}

static void put_jpeg_segment(sink *s, unsigned marker, const void *head, size_t head_n, const void *data,
                             size_t n) {
    put8(s, 0xFF), put8(s, marker);
    put_be16(s, (unsigned)(2 + head_n + n));
    put(s, head, head_n);
    put(s, data, n);
}

static int embed_jpeg(const unsigned char *b, size_t n, const chosen *c, sink *s) {
    if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return META_EMBED_UNKNOWN;
    const unsigned char *xmp = c->xmp_n <= META_JPEG_XMP_MAX ? c->xmp : NULL;
    size_t segments = (c->icc_n + ICC_SEGMENT_MAX - 1) / ICC_SEGMENT_MAX;
    uint64_t bound = (uint64_t)n + (c->exif ? 10 + c->exif_n : 0) + (xmp ? 4 + XMP_NS_SIZE + c->xmp_n : 0) +
                     segments * 18 + c->icc_n;
    if (!open_sink(s, bound)) return META_EMBED_NOMEM;
    put(s, b, 2);
    uint64_t p = 2;
    // Keep a JFIF (or other APP0) segment first, where readers look for it.
    if (n >= 6 && b[2] == 0xFF && b[3] == 0xE0) {
        uint64_t len = (uint64_t)b[4] << 8 | b[5];
        if (len >= 2 && 4 + len <= n) put(s, b + 2, (size_t)len + 2), p = 4 + len;
    }
    if (c->exif) put_jpeg_segment(s, 0xE1, "Exif\0\0", 6, c->exif, c->exif_n);
    if (xmp) put_jpeg_segment(s, 0xE1, k_xmp_ns, XMP_NS_SIZE, xmp, c->xmp_n);
    for (size_t i = 0; i < segments; i++) {
        unsigned char head[14];
        memcpy(head, "ICC_PROFILE\0", 12);
        head[12] = (unsigned char)(i + 1), head[13] = (unsigned char)segments;
        size_t at = i * ICC_SEGMENT_MAX, len = c->icc_n - at;
        if (len > ICC_SEGMENT_MAX) len = ICC_SEGMENT_MAX;
        put_jpeg_segment(s, 0xE2, head, 14, c->icc + at, len);
    }
    // The rest of the headers without the file's own blocks, then the scan
    // and everything after it as they are.
    while (p + 2 <= n) {
        if (b[p] != 0xFF) return META_EMBED_UNKNOWN;
        unsigned m = b[p + 1];
        if (m == 0xFF) {
            put8(s, 0xFF), p++;
            continue;
        }
        if (m == 0xDA || m == 0xD9) {
            put(s, b + p, (size_t)(n - p));
            return META_EMBED_OK;
        }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            put(s, b + p, 2), p += 2;
            continue;
        }
        if (p + 4 > n) return META_EMBED_UNKNOWN;
        uint64_t len = (uint64_t)b[p + 2] << 8 | b[p + 3];
        if (len < 2 || p + 2 + len > n) return META_EMBED_UNKNOWN;
        const unsigned char *d = b + p + 4;
        uint64_t dn = len - 2;
        int drop = (m == 0xE1 && dn >= 6 && memcmp(d, "Exif\0\0", 6) == 0) ||
                   (m == 0xE1 && dn >= XMP_NS_SIZE && memcmp(d, k_xmp_ns, XMP_NS_SIZE) == 0) ||
                   (m == 0xE2 && dn >= 12 && memcmp(d, "ICC_PROFILE\0", 12) == 0);
        if (!drop) put(s, b + p, (size_t)len + 2);
        p += 2 + len;
    }
    return META_EMBED_UNKNOWN;  // no scan
}

static void put_png_chunk(sink *s, uint32_t type, const void *head, size_t head_n, const void *data, size_t n) {
    put_be32s(s, (uint32_t)(head_n + n));
    size_t at = s->n;
    put_be32s(s, type);
    put(s, head, head_n);
    put(s, data, n);
    put_be32s(s, crc_update(0xFFFFFFFFu, s->p + at, s->n - at) ^ 0xFFFFFFFFu);
}

static int embed_png(const unsigned char *b, size_t n, const chosen *c, sink *s) {
    if (n < 8 + 12 || memcmp(b, k_png_signature, 8) != 0 || be32(b, n, 12) != PNG_IHDR) return META_EMBED_UNKNOWN;
    uint64_t ihdr_len = be32(b, n, 8);
    if (ihdr_len > 0x7FFFFFFF || 8 + 12 + ihdr_len > n) return META_EMBED_UNKNOWN;
    // The profile is deflated first: its size sets the bound.
    unsigned char *z = NULL;
    size_t zn = 0;
    if (c->icc) {
        libdeflate_compressor *d = libdeflate_alloc_compressor(9);
        if (!d) return META_EMBED_NOMEM;
        size_t zb = libdeflate_zlib_compress_bound(d, c->icc_n);
        z = (unsigned char *)malloc(zb);
        if (z) {
            msan_read(c->icc, c->icc_n);
            zn = libdeflate_zlib_compress(d, c->icc, c->icc_n, z, zb);
            msan_written(&zn, sizeof zn);
            msan_written(z, zn);
        }
        libdeflate_free_compressor(d);
        if (!z || !zn) return free(z), META_EMBED_NOMEM;
    }
    size_t keyword_n = sizeof k_icc_keyword + 1;  // the keyword, its NUL, method 0
    uint64_t bound = (uint64_t)n + (z ? 12 + keyword_n + zn : 0) + (c->exif ? 12 + c->exif_n : 0) +
                     (c->xmp ? 12 + XMP_KEYWORD_SIZE + 4 + c->xmp_n : 0);
    if (!open_sink(s, bound)) return free(z), META_EMBED_NOMEM;
    put(s, b, (size_t)(8 + 12 + ihdr_len));
    if (z) {
        unsigned char head[sizeof k_icc_keyword + 1];
        memcpy(head, k_icc_keyword, sizeof k_icc_keyword);
        head[sizeof k_icc_keyword] = 0;
        put_png_chunk(s, PNG_ICCP, head, keyword_n, z, zn);
        free(z);
    }
    if (c->exif) put_png_chunk(s, PNG_EXIF, "", 0, c->exif, c->exif_n);
    if (c->xmp) {
        // Keyword, NUL, not compressed, method 0, empty language and
        // translated keyword.
        unsigned char head[XMP_KEYWORD_SIZE + 4];
        memcpy(head, k_xmp_keyword, XMP_KEYWORD_SIZE);
        memset(head + XMP_KEYWORD_SIZE, 0, 4);
        put_png_chunk(s, PNG_ITXT, head, sizeof head, c->xmp, c->xmp_n);
    }
    uint64_t p = 8 + 12 + ihdr_len;
    while (p + 12 <= n) {
        uint64_t len = be32(b, n, (size_t)p);
        if (len > 0x7FFFFFFF || p + 12 + len > n) return META_EMBED_UNKNOWN;
        uint32_t t = be32(b, n, (size_t)p + 4);
        const unsigned char *d = b + p + 8;
        int drop = t == PNG_EXIF || t == PNG_ICCP || (t == PNG_SRGB && z) ||
                   (t == PNG_ITXT && len >= XMP_KEYWORD_SIZE && memcmp(d, k_xmp_keyword, XMP_KEYWORD_SIZE) == 0);
        if (t == PNG_IEND) {
            put(s, b + p, (size_t)(n - p));  // IEND and whatever follows it, as it is
            return META_EMBED_OK;
        }
        if (!drop) put(s, b + p, (size_t)(12 + len));
        p += 12 + len;
    }
    return META_EMBED_UNKNOWN;  // no IEND
}

static void put_webp_chunk(sink *s, const char *fourcc, const void *data, size_t n) {
    put(s, fourcc, 4);
    put_le32(s, (uint32_t)n);
    put(s, data, n);
    if (n & 1) put8(s, 0);
}

static int embed_webp(const unsigned char *b, size_t n, const chosen *c, sink *s) {
    if (n < 20 || memcmp(b, "RIFF", 4) != 0 || memcmp(b + 8, "WEBP", 4) != 0) return META_EMBED_UNKNOWN;
    uint64_t end = 8 + (uint64_t)le32(b, n, 4);
    if (end > n) return META_EMBED_UNKNOWN;
    // The first chunk: the canvas and the flags to keep.
    const unsigned char *first = b + 12, *d = b + 20;
    uint64_t first_len = le32(b, n, 16);
    if (20 + first_len > end) return META_EMBED_UNKNOWN;
    uint32_t w, h;
    unsigned flags;
    int extended = 0;
    if (memcmp(first, "VP8 ", 4) == 0) {
        if (first_len < 10 || (d[0] & 1) || d[3] != 0x9D || d[4] != 0x01 || d[5] != 0x2A) return META_EMBED_UNKNOWN;
        w = le16(d, 10, 6) & 0x3FFF, h = le16(d, 10, 8) & 0x3FFF, flags = 0;
    } else if (memcmp(first, "VP8L", 4) == 0) {
        if (first_len < 5 || d[0] != 0x2F) return META_EMBED_UNKNOWN;
        uint32_t bits = le32(d, 5, 1);
        w = (bits & 0x3FFF) + 1, h = (bits >> 14 & 0x3FFF) + 1, flags = bits >> 28 & 1 ? 0x10 : 0;
    } else if (memcmp(first, "VP8X", 4) == 0) {
        if (first_len < 10) return META_EMBED_UNKNOWN;
        w = (d[4] | d[5] << 8 | (uint32_t)d[6] << 16) + 1, h = (d[7] | d[8] << 8 | (uint32_t)d[9] << 16) + 1;
        flags = d[0] & 0x12u;  // alpha and animation
        extended = 1;
    } else {
        return META_EMBED_UNKNOWN;
    }
    if (w < 1 || h < 1) return META_EMBED_UNKNOWN;
    int any = c->exif || c->xmp || c->icc;
    uint64_t bound = n + 18 + (c->icc ? 9 + c->icc_n : 0) + (c->exif ? 9 + c->exif_n : 0) +
                     (c->xmp ? 9 + c->xmp_n : 0) + 1;
    if (!open_sink(s, bound)) return META_EMBED_NOMEM;
    put(s, "RIFF\0\0\0\0WEBP", 12);
    if (extended || any) {
        flags |= (c->icc ? 0x20u : 0) | (c->exif ? 0x08u : 0) | (c->xmp ? 0x04u : 0);
        unsigned char x[10] = {(unsigned char)flags, 0, 0, 0,
                               (unsigned char)(w - 1), (unsigned char)((w - 1) >> 8), (unsigned char)((w - 1) >> 16),
                               (unsigned char)(h - 1), (unsigned char)((h - 1) >> 8), (unsigned char)((h - 1) >> 16)};
        put_webp_chunk(s, "VP8X", x, sizeof x);
        if (c->icc) put_webp_chunk(s, "ICCP", c->icc, c->icc_n);
    }
    uint64_t p = extended ? 20 + first_len + (first_len & 1) : 12;
    while (p + 8 <= end) {
        const unsigned char *ch = b + p;
        uint64_t len = le32(ch, 8, 4);
        if (p + 8 + len > end) return META_EMBED_UNKNOWN;
        int drop = memcmp(ch, "ICCP", 4) == 0 || memcmp(ch, "EXIF", 4) == 0 || memcmp(ch, "XMP ", 4) == 0 ||
                   memcmp(ch, "VP8X", 4) == 0;
        if (!drop) {
            put(s, ch, (size_t)(8 + len));
            // The pad byte, written as 0 when the file ends without it.
            if (len & 1) put8(s, p + 8 + len < end ? ch[8 + len] : 0);
        }
        p += 8 + len + (len & 1);
    }
    if (c->exif) put_webp_chunk(s, "EXIF", c->exif, c->exif_n);
    if (c->xmp) put_webp_chunk(s, "XMP ", c->xmp, c->xmp_n);
    uint32_t riff = (uint32_t)(s->n - 8);
    s->p[4] = (unsigned char)riff, s->p[5] = (unsigned char)(riff >> 8);
    s->p[6] = (unsigned char)(riff >> 16), s->p[7] = (unsigned char)(riff >> 24);
    return META_EMBED_OK;
}

int meta_embed(const unsigned char *file, size_t size, const meta_blocks *m, unsigned char **out,
               size_t *out_size) {
    *out = NULL, *out_size = 0;
    chosen c = choose_blocks(m);
    sink s = {NULL, 0, 0};
    int r;
    switch (kind_of(file, size)) {
    case KIND_JPEG: r = embed_jpeg(file, size, &c, &s); break;
    case KIND_PNG: r = embed_png(file, size, &c, &s); break;
    case KIND_WEBP: r = embed_webp(file, size, &c, &s); break;
    default: return META_EMBED_UNKNOWN;
    }
    if (r != META_EMBED_OK) return free(s.p), r;
    *out = s.p, *out_size = s.n;
    return META_EMBED_OK;
}
