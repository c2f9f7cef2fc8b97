// The GIF guard: the block structure of a GIF up to its first image's data,
// checked before the stb codec's reader sees it (rules in gif_guard.h).
// Calls only the byte helpers (bytes.h).
//
// The codec's GIF reader has the longest defect history of its decoders,
// and bytes past the end read as 0 there, so a file cut short still
// "decodes" to an image the file never held. The walk below follows the
// reader's own steps exactly, so that every block the reader will touch is
// known to be whole before it runs. What the walk cannot see is the LZW
// data itself: the reader checks every code against its table, and its
// recursion over a code's prefixes is bounded by the 4096 codes a table
// holds, well inside any thread's stack.

#include "gif_guard.h"

#include "bytes.h"

// Pixels one byte of LZW data can code at most: a code of 12 bits stands
// for at most 4096 pixels, and a shorter code for fewer per bit.
enum { GIF_PIXELS_PER_BYTE = 2731, GIF_PIXELS_SLACK = 4096 };

// A screen larger than this needs data behind it: pixels an image does not
// cover still cost the decoder nine bytes each.
static const uint64_t k_free_screen = (uint64_t)1 << 24;

// Skips the sub-block chain at *p (length bytes, the last one 0). 0 when
// the chain runs past the file; *data adds the data bytes.
static int skip_chain(const unsigned char *b, size_t n, size_t *p, uint64_t *data) {
    for (;;) {
        if (*p >= n) return 0;
        unsigned len = b[(*p)++];
        if (!len) return 1;
        if (len > n - *p) return 0;
        *p += len;
        if (data) *data += len;
    }
}

// Bytes of a colour table by its flags: 2^(size + 1) entries of 3 bytes.
static size_t table_bytes(unsigned flags) { return (size_t)3 << ((flags & 7) + 1); }

const char *guard_gif(const unsigned char *b, size_t n, uint64_t *width, uint64_t *height) {
    if (n < 6 || b[0] != 'G' || b[1] != 'I' || b[2] != 'F' || b[3] != '8' ||
        (b[4] != '7' && b[4] != '9') || b[5] != 'a')
        return "bad signature";
    if (n < 13) return "truncated";
    uint64_t w = le16(b, n, 6), h = le16(b, n, 8);
    unsigned flags = b[10];
    if (!w || !h) return "bad logical screen";
    if (4 * w * h > 0x7FFFFFFF) return "too large";
    if (w * h > (uint64_t)n * GIF_PIXELS_PER_BYTE + k_free_screen) return "too little data";
    size_t p = 13;
    if (flags & 0x80) {
        if (table_bytes(flags) > n - p) return "truncated";
        p += table_bytes(flags);
    }
    for (;;) {
        if (p >= n) return "truncated";
        unsigned tag = b[p++];
        if (tag == 0x3B) return "no frames";
        if (tag == 0x21) {
            if (p >= n) return "truncated";
            unsigned label = b[p++];
            // The reader takes a graphic control block of 4 bytes and then
            // the chain; of any other size it would read the rest as blocks.
            if (label == 0xF9) {
                if (p >= n) return "truncated";
                if (b[p] != 4) return "bad extension";
                if (n - p < 5) return "truncated";
                p += 5;
            }
            if (!skip_chain(b, n, &p, NULL)) return "truncated";
            continue;
        }
        if (tag != 0x2C) return "unknown block";
        if (n - p < 9) return "truncated";
        uint64_t x = le16(b, n, p), y = le16(b, n, p + 2);
        uint64_t fw = le16(b, n, p + 4), fh = le16(b, n, p + 6);
        unsigned local = b[p + 8];
        p += 9;
        if (x + fw > w || y + fh > h) return "bad image descriptor";
        if (local & 0x80) {
            if (table_bytes(local) > n - p) return "truncated";
            p += table_bytes(local);
        } else if (!(flags & 0x80)) {
            return "missing colour table";
        }
        if (p >= n) return "truncated";
        unsigned code_size = b[p++];
        if (code_size < 2 || code_size > 8) return "bad LZW code size";
        uint64_t data = 0;
        if (!skip_chain(b, n, &p, &data)) return "truncated";
        if (fw * fh > data * GIF_PIXELS_PER_BYTE + GIF_PIXELS_SLACK) return "too little data";
        *width = w, *height = h;
        return NULL;
    }
}
