// EXIF orientation: the reader of JPEG APP1 and PNG eXIf blocks, and the
// eight pixel transforms (rules in exif.h). Calls only the C standard
// library and the byte helpers.

#include "exif.h"

#include "bytes.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// ---------------------------------------------------------------------------
// Reader. Positions are uint64_t and compared against the size before any
// byte is read, so no sum can wrap.

static unsigned read16(const unsigned char *p, int big) {
    return big ? (unsigned)p[0] << 8 | p[1] : (unsigned)p[1] << 8 | p[0];
}
static uint32_t read32(const unsigned char *p, int big) {
    return big ? (uint32_t)read16(p, 1) << 16 | read16(p + 2, 1)
               : (uint32_t)read16(p + 2, 0) << 16 | read16(p, 0);
}

// The orientation in a TIFF block of n bytes, else 1.
static int tiff_orientation(const unsigned char *t, uint64_t n) {
    if (n < 8) return 1;
    int big;
    if (t[0] == 'I' && t[1] == 'I') big = 0;
    else if (t[0] == 'M' && t[1] == 'M') big = 1;
    else return 1;
    if (read16(t + 2, big) != 42) return 1;
    uint64_t ifd = read32(t + 4, big);
    if (ifd < 8 || ifd + 2 > n) return 1;
    uint64_t count = read16(t + ifd, big);
    if (ifd + 2 + count * 12 > n) return 1;
    for (uint64_t e = 0; e < count; e++) {
        const unsigned char *p = t + ifd + 2 + e * 12;
        if (read16(p, big) != 0x0112) continue;
        unsigned type = read16(p + 2, big);
        if (read32(p + 4, big) != 1) return 1;
        uint32_t v = type == 3 ? read16(p + 8, big) : type == 4 ? read32(p + 8, big) : 0;
        return v >= 1 && v <= 8 ? (int)v : 1;
    }
    return 1;
}

static int jpeg_orientation(const unsigned char *b, uint64_t n) {
    uint64_t p = 2;  // after SOI
    while (p + 2 <= n) {
        if (b[p] != 0xFF) return 1;
        unsigned m = b[p + 1];
        if (m == 0xFF) {  // a fill byte
            p++;
            continue;
        }
        p += 2;
        if (m == 0xDA || m == 0xD9) return 1;  // SOS, EOI: no EXIF before the scan
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length
        if (p + 2 > n) return 1;
        uint64_t len = (uint64_t)b[p] << 8 | b[p + 1];
        if (len < 2 || p + len > n) return 1;
        if (m == 0xE1 && len >= 8 && memcmp(b + p + 2, "Exif\0\0", 6) == 0)
            return tiff_orientation(b + p + 8, len - 8);
        p += len;
    }
    return 1;
}

static int png_orientation(const unsigned char *b, uint64_t n) {
    uint64_t p = 8;  // after the signature
    while (p + 12 <= n) {
        uint64_t len = read32(b + p, 1);
        const unsigned char *type = b + p + 4;
        if (len > 0x7FFFFFFF || p + 12 + len > n) return 1;
        if (memcmp(type, "IDAT", 4) == 0 || memcmp(type, "IEND", 4) == 0) return 1;
        if (memcmp(type, "eXIf", 4) == 0) {
            const unsigned char *d = b + p + 8;
            if ((crc_update(0xFFFFFFFFu, type, (size_t)len + 4) ^ 0xFFFFFFFFu) != read32(d + len, 1)) return 1;
            if (len >= 6 && memcmp(d, "Exif\0\0", 6) == 0) d += 6, len -= 6;
            return tiff_orientation(d, len);
        }
        p += 12 + len;
    }
    return 1;
}

int exif_orientation(const unsigned char *file, size_t size) {
    if (!file || size < 8) return 1;
    if (file[0] == 0xFF && file[1] == 0xD8) return jpeg_orientation(file, size);
    if (memcmp(file, k_png_signature, 8) == 0) return png_orientation(file, size);
    return 1;
}

// ---------------------------------------------------------------------------
// Transforms. Each output row is gathered from a source column or row, with
// the source position stepped by a fixed stride.

unsigned char *orient_pixels(const unsigned char *pixels, int width, int height, int orientation,
                             int *out_width, int *out_height) {
    if (!pixels || width < 1 || height < 1) return NULL;
    uint64_t bytes = (uint64_t)width * (uint64_t)height * 4u;
    if (bytes > SIZE_MAX) return NULL;
    unsigned char *out = (unsigned char *)malloc((size_t)bytes);
    if (!out) return NULL;
    int swap = orientation >= 5 && orientation <= 8;
    int64_t w = width, h = height, ow = swap ? h : w, oh = swap ? w : h;
    for (int64_t Y = 0; Y < oh; Y++) {
        // Source of output (0, Y) and the step from one output pixel to the
        // next, both in pixels.
        int64_t start, step;
        switch (orientation) {
        case 2: start = Y * w + w - 1, step = -1; break;
        case 3: start = (h - 1 - Y) * w + w - 1, step = -1; break;
        case 4: start = (h - 1 - Y) * w, step = 1; break;
        case 5: start = Y, step = w; break;
        case 6: start = (h - 1) * w + Y, step = -w; break;
        case 7: start = (h - 1) * w + w - 1 - Y, step = -w; break;
        case 8: start = w - 1 - Y, step = w; break;
        default: start = Y * w, step = 1; break;
        }
        unsigned char *d = out + (size_t)(Y * ow * 4);
        if (step == 1) {
            memcpy(d, pixels + (size_t)(start * 4), (size_t)ow * 4);
            continue;
        }
        for (int64_t X = 0; X < ow; X++, start += step) memcpy(d + X * 4, pixels + (size_t)(start * 4), 4);
    }
    *out_width = (int)ow;
    *out_height = (int)oh;
    return out;
}
