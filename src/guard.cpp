// The decode guards: structure checks of JPEG, PNG and BMP bytes before the
// decoder sees them, and the dispatch to the GIF guard (gif_guard.h).
// Calls only the byte helpers (bytes.h) and that guard.
//
// Before the decoder sees a file, its structure is checked in
// our own code against what the decoder would do with it, so that the
// decoder's known faults are never reached. A check either rejects the file
// with a short reason, or hands the decoder a private, corrected copy whose
// pixels are those a correct decoder gives. A complete, valid file passes
// unchanged. The declared size also sets the allocation budget.

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "bytes.h"
#include "gif_guard.h"
#include "guard.h"
#include "jpeg_tables.h"
#include "internal.h"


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

struct jpeg_walk {
    int defined[2][4];        // DHT seen for class (DC, AC) and slot
    int missing[2][4];        // used by a scan before any DHT defined it
    int frame, progressive, ncomp;
    int id[4], h[4], v[4];
    uint64_t comp_blocks[4];  // 8 x 8 blocks of each component
    uint64_t mcu_x, mcu_y;
    uint64_t coded_bits;      // entropy bits of scans that code every block
    uint64_t visits, frame_blocks;  // blocks the scans cover in all; blocks of the frame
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

// Segments the decoder reads past wherever tables may stand: quantisation
// tables, restart intervals, application data and comments.
static int skippable_segment(int m) {
    return m == 0xDB || m == 0xDD || (m >= 0xE0 && m <= 0xEF) || m == 0xFE;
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
        w->visits += w->comp_blocks[comp[i]];
    }
    // Each scan of a progressive frame walks every block it covers, however
    // little data it holds (one end-of-band run skips thousands), so many
    // scans are work without end for a small file: at most 64 walks of
    // every block in all, what a scan per coefficient would need.
    if (w->progressive && w->visits > 64 * w->frame_blocks) return "too many scans";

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
        } else if (!skippable_segment(m)) {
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
    w.frame_blocks = blocks;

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
        } else if (skippable_segment(m)) {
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
    unsigned char dht[4 + 4 * (17 + 162)];
    size_t len = 4;
    for (int tc = 0; tc < 2; tc++) {
        if (w.missing[tc][2] || w.missing[tc][3]) return "missing huffman table";
        for (int th = 0; th < 2; th++) {
            if (!w.missing[tc][th]) continue;
            const jpeg_std_table &t = kJpegStdTables[tc][th];
            size_t values = 0;
            for (int i = 0; i < 16; i++) values += t.counts[i];
            dht[len] = (unsigned char)(tc << 4 | th);
            memcpy(dht + len + 1, t.counts, 16);
            memcpy(dht + len + 17, t.values, values);
            len += 17 + values;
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
//
// An iPhone file (CgBI) holds a raw deflate stream, with no checksum after
// it. The decoder's inflater will not read a code unless 16 bits follow its
// start or input remains, so a stream whose last codes lie in its last two
// bytes fails ("bad huffman code"). The copy gets 4 zero bytes after the
// last data chunk's data: nothing a complete stream reads, and what a zlib
// stream's checksum gives every other file.
enum { CGBI_PAD = 4 };

static const char *guard_png(const unsigned char *b, size_t n, decode_guard *g) {
    if (n < 8 || memcmp(b, k_png_signature, 8) != 0) return NULL;  // the decoder refuses it
    int color = -1, depth = 0, data = 0, cgbi = 0;
    uint32_t palette = 0;
    size_t last_data = 0;  // the last data chunk with data
    uint64_t data_bytes = 0;
    // Chunks to change in the copy: short palettes, and empty data chunks
    // before the first data (the decoder would copy 0 bytes to a null
    // block), which are dropped.
    size_t edits[16], count = 0;
    size_t p = 8;
    for (;;) {
        // A file whose first chunk is no IHDR (or is missing) is refused by
        // the decoder before it reads on; it keeps the decoder's reason.
        // CgBI chunks (iPhone files) are the exception: the decoder skips
        // them wherever they stand and reads IHDR next, so they are walked
        // past like any other chunk, and the size and palette still checked.
        if (color < 0 && (n - p < 8 || (be32(b, n, p + 4) != PNG_IHDR &&
                                        be32(b, n, p + 4) != PNG_CGBI)))
            return NULL;
        if (n - p < 8) return "truncated chunk";
        uint32_t len = be32(b, n, p), type = be32(b, n, p + 4);
        if (type == PNG_IEND) break;  // IEND: the decoder stops here
        cgbi |= type == PNG_CGBI;
        if (len > n - p - 8 || n - p - 8 - len < 4) return "truncated chunk";
        int edit = 0;
        if (type == PNG_IHDR && len == 13 && color < 0) {  // IHDR
            uint64_t w = be32(b, n, p + 8), h = be32(b, n, p + 12);
            g->width = w, g->height = h;  // known even when refused, for a size limit
            if (w * h * 4 > INT_MAX) return "too large";
            depth = (int)get8(b, n, p + 16);
            color = (int)get8(b, n, p + 17);
        } else if (type == PNG_PLTE && color == 3) {  // PLTE
            if (len <= 768 && len % 3 == 0) {
                palette = len / 3;
                edit = palette >= 1 && palette < 256;
            }
        } else if (type == PNG_TRNS && color == 3) {  // tRNS
            if (palette && len > palette) return "bad tRNS len";
        } else if (type == PNG_IDAT) {  // IDAT
            edit = !data && len == 0;
            data |= len != 0;
            if (len) last_data = p;
            data_bytes += len;
        } else if (!(type & (1u << 29)) && color >= 0 && type != PNG_IHDR &&
                   type != PNG_PLTE && type != PNG_TRNS && type != PNG_CGBI) {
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
    // The padded chunk is an edit of its own, in file order.
    if (cgbi && data) {
        if (count == sizeof edits / sizeof edits[0]) return "too many chunks";
        size_t i = count++;
        while (i > 0 && edits[i - 1] > last_data) edits[i] = edits[i - 1], i--;
        edits[i] = last_data;
    }
    if (!count) return NULL;

    size_t size = n + count * 768 + CGBI_PAD;
    if (size > INT_MAX) return "too large";
    unsigned char *c = (unsigned char *)malloc(size);
    if (!c) return "outofmem";
    size_t from = 0, to = 0;
    for (size_t i = 0; i < count; i++) {
        size_t at = edits[i], len = be32(b, n, at);
        memcpy(c + to, b + from, at - from);
        to += at - from;
        from = at + 12 + len;
        if (be32(b, n, at + 4) == PNG_IDAT && len) {  // the padded data
            put_be32(c + to, (uint32_t)(len + CGBI_PAD));
            memcpy(c + to + 4, b + at + 4, 4 + len);
            memset(c + to + 8 + len, 0, CGBI_PAD);
            put_be32(c + to + 8 + len + CGBI_PAD,
                     ~crc_update(0xFFFFFFFFu, c + to + 4, 4 + len + CGBI_PAD));
            to += 12 + len + CGBI_PAD;
            continue;
        }
        if (be32(b, n, at + 4) != PNG_PLTE) continue;  // a dropped IDAT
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
const char *guard_decode(int format, const unsigned char *b, size_t n, decode_guard *g) {
    memset(g, 0, sizeof *g);
    if (format == FORMAT_JPEG) return guard_jpeg(b, n, g);
    if (format == FORMAT_PNG) return guard_png(b, n, g);
    if (format == FORMAT_GIF) return guard_gif(b, n, &g->width, &g->height);
    if (format == FORMAT_BMP) return guard_bmp(b, n, g);
    // WebP, HEIC and AVIF: decoders of their own, which check what they read.
    return NULL;
}

// The largest single block a decode of this size may need: 16-bit RGBA
// holds 8 bytes a pixel and inflation may double its block once; JPEG
// planes are padded to whole blocks; the PNG data chunks are gathered into
// one block that grows by doubling.
size_t decode_budget(const decode_guard *g, size_t file_size) {
    uint64_t b = 16 * (g->width + 32) * (g->height + 32) + 2 * (uint64_t)file_size + (64u << 10);
    return b > SIZE_MAX ? SIZE_MAX : (size_t)b;
}
