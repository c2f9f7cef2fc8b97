// Writes the fuzz seeds into a folder: small valid JPEG, PNG and BMP files
// of many kinds (the codec's writers for the common ones; hand-made PNGs for
// every colour type, bit depth, filter and interlacing, hand-made BMPs for
// every header and bit depth the codec reads), JPEGs and PNGs carrying an
// EXIF orientation, JPEG, PNG and WebP files with EXIF, XMP and ICC blocks
// (some of them hostile), then a few inputs holding several images and trailing
// argument bytes. Every seed is checked to decode, so a broken seed is a
// build failure, not a silent gap.
//
//     fuzz_make_seeds OUTPUT-FOLDER
#include <initializer_list>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// A private copy of the installed codec, so that the seeds do not depend on
// the library under test (nor trip a sanitizer build on the writer's own
// shifts of negative values, which are not what the seeds test).
#define STB_IMAGE_STATIC
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

static const char *s_dir;
static int s_count;

static void fail(const char *what, const char *name) {
    fprintf(stderr, "fuzz_make_seeds: %s %s\n", what, name);
    exit(1);
}

// A growable byte buffer.
struct bytes {
    uint8_t *data;
    size_t size, cap;
};

static void put(bytes *b, const void *p, size_t n) {
    if (b->size + n > b->cap) {
        b->cap = (b->size + n) * 2 + 64;
        b->data = (uint8_t *)realloc(b->data, b->cap);
        if (!b->data) fail("out of memory", "");
    }
    memcpy(b->data + b->size, p, n);
    b->size += n;
}
static void put8(bytes *b, unsigned v) { uint8_t c = (uint8_t)v; put(b, &c, 1); }
static void put16le(bytes *b, unsigned v) { put8(b, v), put8(b, v >> 8); }
static void put32le(bytes *b, uint32_t v) { put16le(b, v & 0xFFFF), put16le(b, v >> 16); }
static void put32be(bytes *b, uint32_t v) { put8(b, v >> 24), put8(b, v >> 16), put8(b, v >> 8), put8(b, v); }

static void path_of(char *out, size_t n, const char *name) { snprintf(out, n, "%s/%s", s_dir, name); }

static void save(const char *name, const bytes *b) {
    char p[1024];
    path_of(p, sizeof p, name);
    FILE *f = fopen(p, "wb");
    if (!f || fwrite(b->data, 1, b->size, f) != b->size || fclose(f) != 0) fail("cannot write", p);
}

static bytes load(const char *name) {
    char p[1024];
    path_of(p, sizeof p, name);
    bytes b = {NULL, 0, 0};
    FILE *f = fopen(p, "rb");
    if (!f) fail("cannot read", p);
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) put(&b, buf, n);
    fclose(f);
    return b;
}

// Every seed must decode with the codec, at the size it was made with.
static void check(const char *name, int w, int h) {
    char p[1024];
    path_of(p, sizeof p, name);
    int x = 0, y = 0, n = 0;
    unsigned char *px = stbi_load(p, &x, &y, &n, 4);
    if (!px && !(w == 0 || h == 0)) fail("seed does not decode:", name);
    if (px && (x != w || y != h)) fail("seed decodes at another size:", name);
    stbi_image_free(px);
    s_count++;
}

// A sample that differs from its neighbours in every channel.
static unsigned sample(int x, int y, int c, unsigned max) {
    return (unsigned)(x * 37 + y * 101 + c * 59 + x * y) % (max + 1);
}

static void rgba_pattern(uint8_t *px, int w, int h) {
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 4; c++) px[((size_t)y * w + x) * 4 + c] = (uint8_t)sample(x, y, c, 255);
}

// ---------------------------------------------------------------------------
// Seeds from the codec's writers.

static void writer_seeds(void) {
    static const int sizes[][2] = {{1, 1}, {3, 2}, {17, 5}, {16, 16}, {9, 33}};
    for (const auto &s : sizes) {
        int w = s[0], h = s[1];
        uint8_t *px = (uint8_t *)malloc((size_t)w * h * 4);
        uint8_t *packed = (uint8_t *)malloc((size_t)w * h * 4);
        rgba_pattern(px, w, h);
        char name[64], p[1024];
        for (int comp = 1; comp <= 4; comp++) {
            for (int i = 0; i < w * h; i++) memcpy(packed + i * comp, px + i * 4, comp);
            snprintf(name, sizeof name, "w%dx%d_c%d.png", w, h, comp);
            path_of(p, sizeof p, name);
            if (!stbi_write_png(p, w, h, comp, packed, w * comp)) fail("cannot write", p);
            check(name, w, h);
            if (comp == 3 || comp == 4) {
                snprintf(name, sizeof name, "w%dx%d_c%d.bmp", w, h, comp);
                path_of(p, sizeof p, name);
                if (!stbi_write_bmp(p, w, h, comp, packed)) fail("cannot write", p);
                check(name, w, h);
            }
            if (comp == 1 || comp == 3) {
                // At most 90 the writer subsamples chroma; above it does not.
                for (int q : {50, 95}) {
                    snprintf(name, sizeof name, "w%dx%d_c%d_q%d.jpg", w, h, comp, q);
                    path_of(p, sizeof p, name);
                    if (!stbi_write_jpg(p, w, h, comp, packed, q)) fail("cannot write", p);
                    check(name, w, h);
                }
            }
        }
        free(px);
        free(packed);
    }
}

// ---------------------------------------------------------------------------
// Hand-made PNGs.

static uint32_t crc32_of(const uint8_t *p, size_t n, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

static void chunk(bytes *b, const char *type, const uint8_t *data, size_t n) {
    put32be(b, (uint32_t)n);
    size_t at = b->size;
    put(b, type, 4);
    if (n) put(b, data, n);
    put32be(b, crc32_of(b->data + at, n + 4));
}

static int paeth(int a, int b, int c) {
    int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Appends one filtered row: the filter byte, then the row encoded by it.
static void filter_row(bytes *out, int type, const uint8_t *cur, const uint8_t *prev, size_t n, int bpp) {
    put8(out, (unsigned)type);
    for (size_t i = 0; i < n; i++) {
        int a = i >= (size_t)bpp ? cur[i - bpp] : 0, up = prev ? prev[i] : 0;
        int c = prev && i >= (size_t)bpp ? prev[i - bpp] : 0;
        int pred = type == 1 ? a : type == 2 ? up : type == 3 ? (a + up) / 2 : type == 4 ? paeth(a, up, c) : 0;
        put8(out, (unsigned)(cur[i] - pred) & 0xFF);
    }
}

// Packs one row of the pass (x0, y, dx) at the given depth.
static void pack_row(uint8_t *row, size_t row_bytes, int y, int x0, int dx, int pw, int channels,
                     int depth, int palette) {
    memset(row, 0, row_bytes);
    unsigned max = palette ? (unsigned)palette - 1 : (1u << depth) - 1;
    size_t bit = 0;
    for (int i = 0; i < pw; i++) {
        int x = x0 + i * dx;
        for (int c = 0; c < channels; c++) {
            unsigned v = sample(x, y, c, max);
            if (depth == 16) {
                row[bit / 8] = (uint8_t)(v >> 8), row[bit / 8 + 1] = (uint8_t)v;
            } else {
                row[bit / 8] |= (uint8_t)(v << (8 - depth - bit % 8));
            }
            bit += (size_t)depth;
        }
    }
}

// Set while png_seed makes iPhone files: a CgBI chunk before IHDR and
// the data as raw deflate, without the zlib header. The sum stays: the
// decoder never reads it, but its inflater fails when a stream ends less
// than two bytes past the last code, and those bytes give it room.
static int s_cgbi;

// A PNG of colour type ctype at depth bits, Adam7 when interlace, with a
// palette of `palette` entries for type 3 and a tRNS chunk when trns.
static void png_seed(int w, int h, int depth, int ctype, int interlace, int palette, int trns) {
    static const int channels_of[] = {1, 0, 3, 1, 2, 0, 4};
    int channels = channels_of[ctype];
    int bpp = depth * channels < 8 ? 1 : depth * channels / 8;
    bytes raw = {NULL, 0, 0};
    static const int pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    int passes = interlace ? 7 : 1;
    int filter = 0;
    for (int k = 0; k < passes; k++) {
        int x0 = interlace ? pass[k][0] : 0, y0 = interlace ? pass[k][1] : 0;
        int dx = interlace ? pass[k][2] : 1, dy = interlace ? pass[k][3] : 1;
        int pw = w > x0 ? (w - x0 + dx - 1) / dx : 0, ph = h > y0 ? (h - y0 + dy - 1) / dy : 0;
        if (pw == 0 || ph == 0) continue;
        size_t row_bytes = ((size_t)pw * channels * depth + 7) / 8;
        uint8_t *cur = (uint8_t *)malloc(row_bytes), *prev = (uint8_t *)malloc(row_bytes);
        for (int r = 0; r < ph; r++) {
            pack_row(cur, row_bytes, y0 + r * dy, x0, dx, pw, channels, depth, ctype == 3 ? palette : 0);
            filter_row(&raw, filter++ % 5, cur, r ? prev : NULL, row_bytes, bpp);
            uint8_t *t = prev; prev = cur; cur = t;
        }
        free(cur);
        free(prev);
    }
    int zlen = 0;
    uint8_t *z = stbi_zlib_compress(raw.data, (int)raw.size, &zlen, 8);
    if (!z) fail("cannot compress", "png");

    bytes b = {NULL, 0, 0};
    put(&b, "\x89PNG\r\n\x1a\n", 8);
    uint8_t *data = z;
    if (s_cgbi) {
        chunk(&b, "CgBI", (const uint8_t *)"\x50\x00\x20\x02", 4);
        data += 2, zlen -= 2;
    }
    bytes ihdr = {NULL, 0, 0};
    put32be(&ihdr, (uint32_t)w), put32be(&ihdr, (uint32_t)h);
    put8(&ihdr, (unsigned)depth), put8(&ihdr, (unsigned)ctype), put8(&ihdr, 0), put8(&ihdr, 0);
    put8(&ihdr, (unsigned)interlace);
    chunk(&b, "IHDR", ihdr.data, ihdr.size);
    chunk(&b, "tEXt", (const uint8_t *)"Comment\0seed", 12);
    bytes extra = {NULL, 0, 0};
    if (ctype == 3) {
        for (int i = 0; i < palette; i++) put8(&extra, i * 40u), put8(&extra, 255u - i * 7u), put8(&extra, i * 91u);
        chunk(&b, "PLTE", extra.data, extra.size);
        extra.size = 0;
    }
    if (trns) {
        unsigned mx = (1u << (depth == 16 ? 16 : depth)) - 1;
        if (ctype == 3) for (int i = 0; i < palette; i++) put8(&extra, 255u - i * 50u);
        // Grey and RGB name one transparent colour, 16 bits per sample.
        for (int c = 0; c < (ctype == 0 ? 1 : ctype == 2 ? 3 : 0); c++)
            put8(&extra, sample(0, 0, c, mx) >> 8), put8(&extra, sample(0, 0, c, mx) & 0xFF);
        chunk(&b, "tRNS", extra.data, extra.size);
    }
    // The data in two chunks, as encoders that stream do.
    int half = zlen / 2;
    chunk(&b, "IDAT", data, (size_t)half);
    chunk(&b, "IDAT", data + half, (size_t)(zlen - half));
    chunk(&b, "IEND", NULL, 0);

    char name[64];
    snprintf(name, sizeof name, "%sh%dx%d_t%d_d%d%s_p%d%s.png", s_cgbi ? "cgbi_" : "", w, h, ctype,
             depth, interlace ? "_i" : "", palette, trns ? "_trns" : "");
    save(name, &b);
    check(name, w, h);
    free(z), free(raw.data), free(b.data), free(ihdr.data), free(extra.data);
}

static void png_seeds(void) {
    for (int interlace = 0; interlace <= 1; interlace++) {
        int w = interlace ? 11 : 5, h = interlace ? 9 : 3;
        for (int d : {1, 2, 4, 8, 16}) png_seed(w, h, d, 0, interlace, 0, 0);
        for (int d : {8, 16}) {
            png_seed(w, h, d, 2, interlace, 0, 0);
            png_seed(w, h, d, 4, interlace, 0, 0);
            png_seed(w, h, d, 6, interlace, 0, 0);
        }
        for (int d : {1, 2, 4, 8}) png_seed(w, h, d, 3, interlace, 1 << (d < 4 ? d : 2), 0);
    }
    png_seed(4, 4, 8, 3, 0, 3, 1);
    png_seed(7, 2, 8, 0, 0, 0, 1);
    png_seed(7, 2, 16, 2, 0, 0, 1);
    png_seed(1, 1, 8, 3, 1, 1, 0);
    png_seed(64, 1, 1, 0, 0, 0, 0);
    // iPhone files: RGBA, RGB, grey, interlaced and a short palette.
    s_cgbi = 1;
    png_seed(5, 3, 8, 6, 0, 0, 0);
    png_seed(11, 9, 8, 2, 1, 0, 0);
    png_seed(5, 3, 8, 0, 0, 0, 1);
    png_seed(4, 4, 8, 3, 0, 3, 1);
    s_cgbi = 0;
}

// ---------------------------------------------------------------------------
// Hand-made BMPs.

enum { CORE = 12, INFO = 40, V4 = 108, V5 = 124 };

// A BMP with the given header size, bits per pixel, palette size (for 8
// bits or fewer), bit-field masks (compression 3) and row order.
static void bmp_seed(const char *name, int w, int h, int header, int bits, int palette,
                     int bitfields, int top_down) {
    bytes b = {NULL, 0, 0};
    int entry = header == CORE ? 3 : 4;
    int masks_after = header == INFO && bitfields ? 12 : 0;
    uint32_t offset = 14 + header + masks_after + palette * entry;
    size_t row = ((size_t)w * bits + 31) / 32 * 4;
    uint32_t size = offset + (uint32_t)(row * h);
    put(&b, "BM", 2), put32le(&b, size), put32le(&b, 0), put32le(&b, offset);
    uint32_t mr = bits == 16 ? 0xF800 : 0x00FF0000, mg = bits == 16 ? 0x07E0 : 0x0000FF00;
    uint32_t mb = bits == 16 ? 0x001F : 0x000000FF, ma = bits == 16 ? 0 : 0xFF000000;
    put32le(&b, (uint32_t)header);
    if (header == CORE) {
        put16le(&b, (unsigned)w), put16le(&b, (unsigned)h), put16le(&b, 1), put16le(&b, (unsigned)bits);
    } else {
        put32le(&b, (uint32_t)w), put32le(&b, (uint32_t)(top_down ? -h : h));
        put16le(&b, 1), put16le(&b, (unsigned)bits);
        put32le(&b, bitfields ? 3 : 0), put32le(&b, (uint32_t)(row * h));
        put32le(&b, 2835), put32le(&b, 2835), put32le(&b, (uint32_t)palette), put32le(&b, 0);
        if (header >= V4) {
            put32le(&b, mr), put32le(&b, mg), put32le(&b, mb), put32le(&b, ma);
            put32le(&b, 0x73524742);  // 'sRGB'
            for (int i = 0; i < 12; i++) put32le(&b, 0);
        }
        if (header == V5) put32le(&b, 4), put32le(&b, 0), put32le(&b, 0), put32le(&b, 0);
        if (masks_after) put32le(&b, mr), put32le(&b, mg), put32le(&b, mb);
    }
    for (int i = 0; i < palette; i++) {
        put8(&b, i * 53u), put8(&b, 255u - i * 11u), put8(&b, i * 29u);
        if (entry == 4) put8(&b, 0);
    }
    uint8_t *line = (uint8_t *)calloc(1, row + 1);
    for (int r = 0; r < h; r++) {
        int y = top_down ? r : h - 1 - r;
        memset(line, 0, row);
        for (int x = 0; x < w; x++) {
            if (bits <= 8) {
                unsigned v = sample(x, y, 0, (unsigned)palette - 1);
                size_t bit = (size_t)x * bits;
                line[bit / 8] |= (uint8_t)(v << (8 - bits - bit % 8));
            } else {
                for (int c = 0; c < bits / 8; c++) line[(size_t)x * (bits / 8) + c] = (uint8_t)sample(x, y, c, 255);
            }
        }
        put(&b, line, row);
    }
    free(line);
    save(name, &b);
    check(name, w, h);
    free(b.data);
}

static void bmp_seeds(void) {
    bmp_seed("b_info_1bit.bmp", 13, 5, INFO, 1, 2, 0, 0);
    bmp_seed("b_info_4bit.bmp", 7, 6, INFO, 4, 16, 0, 0);
    bmp_seed("b_info_4bit_pal5.bmp", 7, 6, INFO, 4, 5, 0, 0);
    bmp_seed("b_info_8bit.bmp", 9, 4, INFO, 8, 256, 0, 0);
    bmp_seed("b_info_8bit_pal20_topdown.bmp", 9, 4, INFO, 8, 20, 0, 1);
    bmp_seed("b_info_16bit_555.bmp", 6, 3, INFO, 16, 0, 0, 0);
    bmp_seed("b_info_16bit_565.bmp", 6, 3, INFO, 16, 0, 1, 0);
    bmp_seed("b_info_24bit_topdown.bmp", 5, 5, INFO, 24, 0, 0, 1);
    bmp_seed("b_info_32bit_fields.bmp", 4, 3, INFO, 32, 0, 1, 0);
    bmp_seed("b_v4_32bit.bmp", 4, 3, V4, 32, 0, 1, 0);
    bmp_seed("b_v5_32bit.bmp", 3, 4, V5, 32, 0, 1, 1);
    bmp_seed("b_v5_8bit.bmp", 5, 2, V5, 8, 7, 0, 0);
    bmp_seed("b_core_24bit.bmp", 6, 4, CORE, 24, 0, 0, 0);
    bmp_seed("b_core_8bit.bmp", 6, 4, CORE, 8, 256, 0, 0);
    bmp_seed("b_core_1bit.bmp", 19, 3, CORE, 1, 2, 0, 0);
    bmp_seed("b_width0.bmp", 0, 5, INFO, 24, 0, 0, 0);
    bmp_seed("b_height0.bmp", 5, 0, INFO, 32, 0, 0, 0);
    // Sides beyond what the plain targets take: for the _ex targets, whose
    // calls then run with the size limits.
    bmp_seed("b_wide_height0.bmp", 1 << 24, 0, INFO, 24, 0, 0, 0);
    bmp_seed("b_wide_1bit.bmp", 20000, 2, INFO, 1, 2, 0, 0);
}

// ---------------------------------------------------------------------------
// Files with an EXIF orientation (for the EXIF reader's target; as valid
// images they serve every other target too).

static void put16o(bytes *b, unsigned v, int big) { big ? (put8(b, v >> 8), put8(b, v)) : put16le(b, v); }
static void put32o(bytes *b, uint32_t v, int big) { big ? put32be(b, v) : put32le(b, v); }

// A TIFF block whose IFD0 holds an image width, a make and the orientation.
static bytes tiff_block(int big, unsigned type, unsigned orientation) {
    bytes t = {NULL, 0, 0};
    put(&t, big ? "MM" : "II", 2), put16o(&t, 42, big), put32o(&t, 8, big), put16o(&t, 3, big);
    put16o(&t, 0x0100, big), put16o(&t, 4, big), put32o(&t, 1, big), put32o(&t, 6, big);
    put16o(&t, 0x010F, big), put16o(&t, 2, big), put32o(&t, 4, big), put(&t, "stb", 4);
    put16o(&t, 0x0112, big), put16o(&t, type, big), put32o(&t, 1, big);
    if (type == 3) put16o(&t, orientation, big), put16o(&t, 0, big);
    else put32o(&t, orientation, big);
    put32o(&t, 0, big);
    return t;
}

static void to_bytes(void *context, void *data, int size) { put((bytes *)context, data, (size_t)size); }

static void exif_seed(const char *name, int png, int big, unsigned type, unsigned orientation) {
    uint8_t px[6 * 4 * 4];
    rgba_pattern(px, 6, 4);
    bytes file = {NULL, 0, 0}, out = {NULL, 0, 0}, t = tiff_block(big, type, orientation);
    size_t at;
    if (png) {
        int len = 0;
        uint8_t *p = stbi_write_png_to_mem(px, 6 * 4, 6, 4, 4, &len);
        if (!p) fail("cannot write", name);
        put(&file, p, (size_t)len);
        STBIW_FREE(p);
        for (at = 8; at + 8 <= file.size && memcmp(file.data + at + 4, "IDAT", 4) != 0;)
            at += 12 + ((size_t)file.data[at] << 24 | (size_t)file.data[at + 1] << 16 |
                        (size_t)file.data[at + 2] << 8 | file.data[at + 3]);
        put(&out, file.data, at);
        chunk(&out, "eXIf", t.data, t.size);
    } else {
        if (!stbi_write_jpg_to_func(to_bytes, &file, 6, 4, 4, px, 90)) fail("cannot write", name);
        at = 2;  // after SOI
        put(&out, file.data, at);
        put8(&out, 0xFF), put8(&out, 0xE1), put8(&out, (unsigned)(t.size + 8) >> 8), put8(&out, (unsigned)(t.size + 8));
        put(&out, "Exif\0\0", 6);
        put(&out, t.data, t.size);
    }
    put(&out, file.data + at, file.size - at);
    save(name, &out);
    check(name, 6, 4);
    free(file.data), free(out.data), free(t.data);
}

static void exif_seeds(void) {
    exif_seed("e_o6_ii_short.jpg", 0, 0, 3, 6);
    exif_seed("e_o8_mm_short.jpg", 0, 1, 3, 8);
    exif_seed("e_o3_ii_long.jpg", 0, 0, 4, 3);
    exif_seed("e_o5_mm_short.png", 1, 1, 3, 5);
    exif_seed("e_o7_ii_short.png", 1, 0, 3, 7);
}

// ---------------------------------------------------------------------------
// Files with EXIF, XMP and ICC blocks, well formed and hostile (for the
// metadata target; the JPEGs and PNGs serve every other target too). The
// ICC profiles are made here: an RGB matrix/curve profile and a CMYK
// header.

static void put_s15(bytes *b, double v) { put32be(b, (uint32_t)(int32_t)(v * 65536.0 + (v < 0 ? -0.5 : 0.5))); }

// An ICC profile: the 128-byte header, then the tags (4-letter names, each
// with its data, padded to 4 bytes).
static bytes icc_profile(const char *cls, const char *space, const char *pcs, const char *const *names,
                         const bytes *data, int n) {
    bytes b = {NULL, 0, 0};
    size_t total = 128 + 4 + 12 * (size_t)n;
    for (int i = 0; i < n; i++) total += (data[i].size + 3) / 4 * 4;
    put32be(&b, (uint32_t)total), put(&b, "none", 4), put32be(&b, 0x02100000u);
    put(&b, cls, 4), put(&b, space, 4), put(&b, pcs, 4);
    for (int i = 0; i < 12; i++) put8(&b, 0);  // date
    put(&b, "acsp", 4);
    for (int i = 0; i < 24; i++) put8(&b, 0);  // platform, flags, maker, model, attributes
    put32be(&b, 0);                            // intent
    put_s15(&b, 0.9642), put_s15(&b, 1.0), put_s15(&b, 0.8249);
    while (b.size < 128) put8(&b, 0);
    put32be(&b, (uint32_t)n);
    size_t at = 128 + 4 + 12 * (size_t)n;
    for (int i = 0; i < n; i++) {
        put(&b, names[i], 4), put32be(&b, (uint32_t)at), put32be(&b, (uint32_t)data[i].size);
        at += (data[i].size + 3) / 4 * 4;
    }
    for (int i = 0; i < n; i++) {
        put(&b, data[i].data, data[i].size);
        while (b.size % 4) put8(&b, 0);
    }
    return b;
}

static bytes xyz_tag(double x, double y, double z) {
    bytes t = {NULL, 0, 0};
    put(&t, "XYZ \0\0\0\0", 8), put_s15(&t, x), put_s15(&t, y), put_s15(&t, z);
    return t;
}

// sRGB's primaries adapted to D50, one gamma curve of 2.2.
static bytes rgb_icc(void) {
    static const char *const names[] = {"rXYZ", "gXYZ", "bXYZ", "wtpt", "rTRC", "gTRC", "bTRC"};
    bytes curve = {NULL, 0, 0};
    put(&curve, "curv\0\0\0\0\0\0\0\1\2\x33", 14);
    bytes data[7] = {xyz_tag(0.4361, 0.2225, 0.0139), xyz_tag(0.3851, 0.7169, 0.0971),
                     xyz_tag(0.1431, 0.0606, 0.7141), xyz_tag(0.9642, 1.0, 0.8249), curve, curve, curve};
    bytes p = icc_profile("mntr", "RGB ", "XYZ ", names, data, 7);
    for (int i = 0; i < 4; i++) free(data[i].data);
    free(curve.data);
    return p;
}

// A TIFF block with IFD0 (make, orientation, copyright, the Exif and GPS
// pointers) and IFD1 (a thumbnail); the Exif IFD with the pixel size and
// an Interoperability IFD; the GPS IFD. With hostile, the Exif IFD points
// back at IFD0, the Interoperability IFD at the Exif IFD, IFD1 at IFD0,
// and one entry counts far beyond the block.
static bytes camera_tiff(int big, int hostile) {
    bytes t = {NULL, 0, 0};
    // Offsets: IFD0 at 8 (6 entries, 78 bytes), its make and copyright
    // values at 86 (6 and 16 bytes), the Exif IFD at 108 (3 entries, 42
    // bytes), the Interoperability IFD at 150 (1 entry, 18 bytes), the GPS
    // IFD at 168 (1 entry, 18 bytes), IFD1 at 186 (2 entries, 30 bytes),
    // the thumbnail at 216 (4 bytes).
    uint32_t exif = hostile ? 8 : 108, interop = hostile ? 108 : 150, ifd1 = hostile ? 8 : 186;
    put(&t, big ? "MM" : "II", 2), put16o(&t, 42, big), put32o(&t, 8, big);
    put16o(&t, 6, big);
    put16o(&t, 0x010F, big), put16o(&t, 2, big), put32o(&t, 6, big), put32o(&t, 86, big);
    put16o(&t, 0x0112, big), put16o(&t, 3, big), put32o(&t, 1, big), put16o(&t, 6, big), put16o(&t, 0, big);
    put16o(&t, 0x0131, big), put16o(&t, 2, big), put32o(&t, hostile ? 0xFFFFFFF0u : 4, big), put(&t, "stb", 4);
    put16o(&t, 0x8298, big), put16o(&t, 2, big), put32o(&t, 16, big), put32o(&t, 92, big);
    put16o(&t, 0x8769, big), put16o(&t, 4, big), put32o(&t, 1, big), put32o(&t, exif, big);
    put16o(&t, 0x8825, big), put16o(&t, 4, big), put32o(&t, 1, big), put32o(&t, 168, big);
    put32o(&t, ifd1, big);
    put(&t, "Canon", 6), put(&t, "(c) Photographer", 16);
    put16o(&t, 3, big);
    put16o(&t, 0xA002, big), put16o(&t, 3, big), put32o(&t, 1, big), put16o(&t, 4000, big), put16o(&t, 0, big);
    put16o(&t, 0xA003, big), put16o(&t, 4, big), put32o(&t, 1, big), put32o(&t, 3000, big);
    put16o(&t, 0xA005, big), put16o(&t, 4, big), put32o(&t, 1, big), put32o(&t, interop, big);
    put32o(&t, 0, big);
    put16o(&t, 1, big);
    put16o(&t, 0x0001, big), put16o(&t, 2, big), put32o(&t, 4, big), put(&t, "R98", 4);
    put32o(&t, 0, big);
    put16o(&t, 1, big);
    put16o(&t, 0x0001, big), put16o(&t, 2, big), put32o(&t, 2, big), put(&t, "N\0\0", 4);
    put32o(&t, 0, big);
    put16o(&t, 2, big);
    put16o(&t, 0x0201, big), put16o(&t, 4, big), put32o(&t, 1, big), put32o(&t, 216, big);
    put16o(&t, 0x0202, big), put16o(&t, 4, big), put32o(&t, 1, big), put32o(&t, 4, big);
    put32o(&t, hostile ? 186 : 0, big);
    put(&t, "\xFF\xD8\xFF\xD9", 4);
    return t;
}

static void put_segment(bytes *b, unsigned marker, const char *head, size_t head_n, const void *data, size_t n) {
    put8(b, 0xFF), put8(b, marker), put8(b, (unsigned)(n + head_n + 2) >> 8), put8(b, (unsigned)(n + head_n + 2));
    put(b, head, head_n), put(b, data, n);
}

static const char k_xmp_packet[] =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:rights=\"(c)\"/></rdf:RDF></x:xmpmeta>";

// A JPEG with an EXIF block, an XMP packet and an ICC profile split into
// ICC segments of the given sequence numbers and count (0: whole, one
// segment numbered 1 of 1).
static void jpeg_meta_seed(const char *name, const bytes *tiff, const bytes *icc, const int *seqs, int n, int count) {
    uint8_t px[6 * 4 * 4];
    rgba_pattern(px, 6, 4);
    bytes file = {NULL, 0, 0}, out = {NULL, 0, 0};
    if (!stbi_write_jpg_to_func(to_bytes, &file, 6, 4, 4, px, 90)) fail("cannot write", name);
    put(&out, file.data, 2);
    if (tiff) put_segment(&out, 0xE1, "Exif\0\0", 6, tiff->data, tiff->size);
    put_segment(&out, 0xE1, "http://ns.adobe.com/xap/1.0/", 29, k_xmp_packet, sizeof k_xmp_packet - 1);
    size_t part = n ? (icc->size + (size_t)n - 1) / (size_t)n : icc->size;
    for (int i = 0; i < (n ? n : 1); i++) {
        char head[14] = "ICC_PROFILE";
        head[12] = (char)(n ? seqs[i] : 1), head[13] = (char)(n ? count : 1);
        size_t at = (size_t)i * part, len = at + part > icc->size ? icc->size - at : part;
        put_segment(&out, 0xE2, head, 14, icc->data + at, len);
    }
    put(&out, file.data + 2, file.size - 2);
    save(name, &out);
    check(name, 6, 4);
    free(file.data), free(out.data);
}

// A PNG with iCCP (the profile deflated), eXIf and a compressed XMP iTXt.
static void png_meta_seed(const char *name, const bytes *tiff, const bytes *icc) {
    uint8_t px[6 * 4 * 4];
    rgba_pattern(px, 6, 4);
    int len = 0;
    uint8_t *p = stbi_write_png_to_mem(px, 6 * 4, 6, 4, 4, &len);
    if (!p) fail("cannot write", name);
    bytes out = {NULL, 0, 0}, c = {NULL, 0, 0};
    put(&out, p, 33);  // signature and IHDR
    int zn = 0;
    unsigned char *z = stbi_zlib_compress(icc->data, (int)icc->size, &zn, 8);
    put(&c, "icc\0\0", 5), put(&c, z, (size_t)zn);
    chunk(&out, "iCCP", c.data, c.size);
    STBIW_FREE(z);
    chunk(&out, "eXIf", tiff->data, tiff->size);
    c.size = 0;
    z = stbi_zlib_compress((unsigned char *)k_xmp_packet, (int)sizeof k_xmp_packet - 1, &zn, 8);
    put(&c, "XML:com.adobe.xmp\0\1\0\0\0", 22), put(&c, z, (size_t)zn);
    chunk(&out, "iTXt", c.data, c.size);
    STBIW_FREE(z);
    put(&out, p + 33, (size_t)len - 33);
    STBIW_FREE(p);
    save(name, &out);
    check(name, 6, 4);
    free(out.data), free(c.data);
}

static void put_riff(bytes *b, const char *fourcc, const void *data, size_t n, uint32_t declared) {
    put(b, fourcc, 4), put32le(b, declared), put(b, data, n);
    if (n & 1) put8(b, 0);
}

// An extended WebP around a 1 x 1 lossless image (cwebp's), with ICCP,
// EXIF and XMP chunks; with lying, the XMP chunk declares 16 MiB and the
// RIFF size the whole of it.
static void webp_meta_seed(const char *name, const bytes *tiff, const bytes *icc, int lying) {
    static const unsigned char vp8l[] = {0x2f, 0x00, 0x00, 0x00, 0x00, 0x07, 0x50, 0xb3, 0xce,
                                         0x34, 0xb3, 0xff, 0x81, 0x88, 0xe8, 0x7f, 0x00};
    bytes body = {NULL, 0, 0};
    put(&body, "WEBP", 4);
    put_riff(&body, "VP8X", "\x2C\0\0\0\0\0\0\0\0\0", 10, 10);
    put_riff(&body, "ICCP", icc->data, icc->size, (uint32_t)icc->size);
    put_riff(&body, "VP8L", vp8l, sizeof vp8l, sizeof vp8l);
    put_riff(&body, "EXIF", tiff->data, tiff->size, (uint32_t)tiff->size);
    put_riff(&body, "XMP ", k_xmp_packet, sizeof k_xmp_packet - 1, lying ? 16u << 20 : sizeof k_xmp_packet - 1);
    bytes out = {NULL, 0, 0};
    put(&out, "RIFF", 4), put32le(&out, lying ? (uint32_t)(body.size + (16u << 20)) : (uint32_t)body.size);
    put(&out, body.data, body.size);
    save(name, &out);
    s_count++;  // the codec reads no WebP
    free(body.data), free(out.data);
}

static void metadata_seeds(void) {
    bytes rgb = rgb_icc(), cmyk = icc_profile("prtr", "CMYK", "Lab ", NULL, NULL, 0);
    bytes ii = camera_tiff(0, 0), mm = camera_tiff(1, 0), loops = camera_tiff(0, 1);
    static const int two[] = {1, 2}, gap[] = {1, 3}, twice[] = {1, 1};
    jpeg_meta_seed("md_all_ii.jpg", &ii, &rgb, two, 2, 2);
    jpeg_meta_seed("md_all_mm_one_icc.jpg", &mm, &rgb, NULL, 0, 0);
    jpeg_meta_seed("md_icc_seq_gap.jpg", &ii, &rgb, gap, 2, 3);
    jpeg_meta_seed("md_icc_seq_twice.jpg", NULL, &rgb, twice, 2, 2);
    jpeg_meta_seed("md_cmyk_icc.jpg", &ii, &cmyk, NULL, 0, 0);
    jpeg_meta_seed("md_exif_loops.jpg", &loops, &rgb, NULL, 0, 0);
    png_meta_seed("md_all.png", &mm, &rgb);
    png_meta_seed("md_exif_loops_cmyk.png", &loops, &cmyk);
    // An iCCP inflating to 64 KiB beyond the 4 MiB limit: a profile
    // header declaring that size, then zeros. (The tests take one of 16 MiB;
    // the codec's deflate would make that seed large.)
    bytes bomb = {NULL, 0, 0};
    put(&bomb, rgb.data, 128);
    bomb.data[0] = 0, bomb.data[1] = 0x41, bomb.data[2] = bomb.data[3] = 0;
    while (bomb.size < (0x41u << 16)) put(&bomb, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
    png_meta_seed("md_iccp_over_limit.png", &ii, &bomb);
    webp_meta_seed("md_all.webp", &ii, &rgb, 0);
    webp_meta_seed("md_lying_sizes.webp", &loops, &cmyk, 1);
    free(rgb.data), free(cmyk.data), free(ii.data), free(mm.data), free(loops.data), free(bomb.data);
}

// ---------------------------------------------------------------------------
// Several images in one input, and trailing argument bytes.

static void combo(const char *name, const char *const *parts, int n, const char *tail, size_t tail_len) {
    bytes b = {NULL, 0, 0};
    for (int i = 0; i < n; i++) {
        if (i) put(&b, "QUILTRA|", 8);
        bytes part = load(parts[i]);
        put(&b, part.data, part.size);
        free(part.data);
    }
    put(&b, tail, tail_len);
    save(name, &b);
    free(b.data);
    s_count++;
}

static void combo_seeds(void) {
    const char *pair[] = {"w17x5_c4.png", "w9x33_c3_q95.jpg"};
    const char *three[] = {"b_info_8bit.bmp", "h11x9_t6_d16_i_p0.png", "w3x2_c3_q50.jpg"};
    const char *empty[] = {"w3x2_c4.png", "b_width0.bmp"};
    const char *many[] = {"w1x1_c1.png", "b_core_24bit.bmp", "w16x16_c1_q50.jpg", "h5x3_t3_d2_p4.png",
                          "w3x2_c4.bmp", "b_v5_32bit.bmp"};
    // Tails are read from the end: the first argument is the last byte.
    combo("m_pair.bin", pair, 2, "\x01\x80\x03\xfd", 4);
    combo("m_pair_opaque.bin", pair, 2, "\x02\xf7\x0a", 3);
    combo("m_three.bin", three, 3, "\x00\x05\x26", 3);
    combo("m_empty.bin", empty, 2, "\x03\x07\x01", 3);
    combo("m_many.bin", many, 6, "\x00\x0f\x15", 3);
    const char *one[] = {"w16x16_c3_q95.jpg"};
    combo("m_jpg_offset.bin", one, 1, "\x00\xc0\x10\xf0", 4);
    const char *one_png[] = {"h11x9_t3_d4_i_p4.png"};
    combo("m_png_intmax.bin", one_png, 1, "\x01\x10\x7f\x7f", 4);
    // For fuzz_ex, read from the end: operation, input modes (bit i: image
    // i raw), a raw image's shape byte, quality, effort, flags, background,
    // output, then the operation's numbers.
    combo("m_ex_raw_flatten.bin", pair, 2, "\x80\x02\x03\x03\xff\xff\xff\xc0\x01\x0a\x32\x05\x02\x00", 14);
    combo("m_ex_concat_rgba.bin", three, 3, "\x0b\x05\x40\x30\x20\x10\x00\x00\x5a\x00\x02", 11);
    combo("m_ex_grid_old_options.bin", many, 6, "\x10\x2d\x81\x00\x00\x00\x00\x80\x08\x5f\x00\x03", 12);
    // For fuzz_layout, from the end: operation (0 overlay, 1 concat, 2
    // grid, 3 resize), count, anchor, flags (clip, enlarge, orient, pad,
    // skip, filter in bits 5-6, background), spacing, cells, sizes.
    bytes bang = {NULL, 0, 0};
    put(&bang, "!", 1);
    save("bang.txt", &bang);
    free(bang.data);
    s_count++;
    const char *with_missing[] = {"w9x33_c3_q95.jpg", "bang.txt", "h11x9_t6_d16_i_p0.png"};
    combo("l_grid_area_skip.bin", with_missing, 3, "\x2d\x45\x32\x31\x05\x03\x02", 7);
    combo("l_concat_centre_lanczos.bin", three, 3, "\x01\x00\x13\xc0\x10\x02\x01", 7);
    combo("l_resize_pad_orient.bin", pair, 2, "\x34\x00\x00\x2c\x09\x00\x03", 7);
    combo("l_overlay_clip.bin", pair, 2, "\xfe\x05\x00\x00\x00\x01\x06\x00\x00", 9);
    const char *wide[] = {"w17x5_c4.png", "b_wide_height0.bmp", "b_wide_1bit.bmp"};
    combo("m_ex_wide_overlay.bin", wide, 3, "\x80\x02\x03\x03\xff\xff\xff\xc0\x01\x0a\x32\x00\x00\x00", 14);
    combo("l_grid_wide.bin", wide, 3, "\x2d\x45\x32\x31\x05\x02\x02", 7);
}

// ---------------------------------------------------------------------------
// Raw pixels for the JPEG encoder's target: RGBA bytes whose last three
// bytes choose width, quality and flip (see fuzz_jpeg_encode.cpp). No image
// format reads them; the other targets see files that fail to load.

static void pixel_seed(const char *name, int w, int h, int noisy, const char *tail, size_t tail_len) {
    bytes b = {NULL, 0, 0};
    uint32_t state = 12345;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 4; c++) {
                state = state * 1103515245u + 12345u;
                put8(&b, noisy ? state >> 24 : sample(x, y, c, 255));
            }
    put(&b, tail, tail_len);
    save(name, &b);
    free(b.data);
    s_count++;
}

static void pixel_seeds(void) {
    // Tails are read from the end: width byte, quality byte, flags.
    pixel_seed("e_smooth_37w_q90.rgba", 37, 21, 0, "\x00\x5c\x24", 3);
    pixel_seed("e_noise_99w_q95_flip.rgba", 99, 9, 1, "\x03\x61\x22", 3);
    pixel_seed("e_smooth_16w_q1.rgba", 16, 16, 0, "\x00\x03\x0f", 3);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    s_dir = argv[1];
    mkdir(s_dir, 0777);
    writer_seeds();
    png_seeds();
    bmp_seeds();
    exif_seeds();
    metadata_seeds();
    combo_seeds();
    pixel_seeds();
    printf("fuzz_make_seeds: %d seeds in %s\n", s_count, s_dir);
    return 0;
}
