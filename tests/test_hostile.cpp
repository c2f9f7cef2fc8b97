// Hostile inputs, built byte by byte: each targets one known fault of the
// decoder on the JPEG, PNG or BMP path and must end in a clean rejection
// with its reason, or in deterministic pixels.
#include "support.h"

#include <limits.h>

#include <algorithm>
#include <array>
#include <functional>

namespace {

using Bytes = std::vector<uint8_t>;

void put16be(Bytes &b, unsigned v) { b.push_back((uint8_t)(v >> 8)), b.push_back((uint8_t)v); }
void put32be(Bytes &b, uint32_t v) { put16be(b, v >> 16), put16be(b, v & 0xFFFF); }
void put16le(Bytes &b, unsigned v) { b.push_back((uint8_t)v), b.push_back((uint8_t)(v >> 8)); }
void put32le(Bytes &b, uint32_t v) { put16le(b, v & 0xFFFF), put16le(b, v >> 16); }
void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

// --- PNG: chunks with CRCs, zlib streams (stored or fixed Huffman).

Bytes chunk(const char *type, const Bytes &data, uint32_t claimed = UINT32_MAX) {
    Bytes c;
    put32be(c, claimed == UINT32_MAX ? (uint32_t)data.size() : claimed);
    c.insert(c.end(), type, type + 4);
    append(c, data);
    put32be(c, crc32(c.data() + 4, c.size() - 4));
    return c;
}

Bytes ihdr(uint32_t w, uint32_t h, int depth, int color) {
    Bytes d;
    put32be(d, w), put32be(d, h);
    d.push_back((uint8_t)depth), d.push_back((uint8_t)color);
    d.push_back(0), d.push_back(0), d.push_back(0);
    return chunk("IHDR", d);
}

Bytes png(const std::vector<Bytes> &chunks) {
    Bytes b = {137, 80, 78, 71, 13, 10, 26, 10};
    for (const Bytes &c : chunks) append(b, c);
    append(b, chunk("IEND", {}));
    return b;
}

uint32_t adler32(const Bytes &raw) {
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) a = (a + v) % 65521, b = (b + a) % 65521;
    return b << 16 | a;
}

Bytes zlib_stored(const Bytes &raw) {
    Bytes z = {0x78, 0x01, 0x01};
    put16le(z, (unsigned)raw.size()), put16le(z, (unsigned)raw.size() ^ 0xFFFF);
    append(z, raw);
    put32be(z, adler32(raw));
    return z;
}

// Deflate bits, least significant first; Huffman codes go most significant
// bit first.
struct DeflateBits {
    Bytes out = {0x78, 0x01};
    uint32_t acc = 0;
    int n = 0;
    void bits(uint32_t v, int count) {
        for (int i = 0; i < count; i++) {
            acc |= ((v >> i) & 1u) << n;
            if (++n == 8) out.push_back((uint8_t)acc), acc = 0, n = 0;
        }
    }
    void code(uint32_t v, int len) {
        for (int i = len - 1; i >= 0; i--) bits((v >> i) & 1u, 1);
    }
    void literal(unsigned v) { v < 144 ? code(0x30 + v, 8) : code(0x190 + v - 144, 9); }
    Bytes finish() {
        code(0, 7);  // end of block
        if (n) out.push_back((uint8_t)acc);
        put32be(out, 0);  // the decoder does not check the Adler sum
        return out;
    }
};

// --- JPEG: segments, and entropy bits most significant first with 0xFF
// stuffing.

Bytes segment(uint8_t marker, const Bytes &payload) {
    Bytes s = {0xFF, marker};
    put16be(s, (unsigned)payload.size() + 2);
    append(s, payload);
    return s;
}

Bytes dqt(int sixteen, unsigned value) {
    Bytes p = {(uint8_t)(sixteen ? 0x10 : 0x00)};
    for (int i = 0; i < 64; i++) sixteen ? put16be(p, value) : p.push_back((uint8_t)value);
    return segment(0xDB, p);
}

Bytes dht(int tc, int th, const std::vector<int> &counts, const Bytes &values) {
    Bytes p = {(uint8_t)(tc << 4 | th)};
    for (int i = 0; i < 16; i++) p.push_back((uint8_t)(i < (int)counts.size() ? counts[i] : 0));
    append(p, values);
    return segment(0xC4, p);
}

Bytes sof(uint8_t marker, unsigned w, unsigned h) {
    Bytes p = {8};
    put16be(p, h), put16be(p, w);
    p.push_back(1), p.push_back(1), p.push_back(0x11), p.push_back(0);
    return segment(marker, p);
}

Bytes sos(unsigned tables, unsigned ss, unsigned se, unsigned ahal) {
    return segment(0xDA, {1, 1, (uint8_t)tables, (uint8_t)ss, (uint8_t)se, (uint8_t)ahal});
}

// A one-code table: the single code "0" stands for symbol.
Bytes one_code(int tc, uint8_t symbol) { return dht(tc, 0, {1}, {symbol}); }

const Bytes k_soi = {0xFF, 0xD8}, k_eoi = {0xFF, 0xD9};

Bytes join(const std::vector<Bytes> &parts) {
    Bytes b;
    for (const Bytes &p : parts) append(b, p);
    return b;
}

// --- BMP: file header and BITMAPINFOHEADER (40) or OS/2 core header (12).

Bytes bmp(int hsz, int32_t w, int32_t h, int bpp, uint32_t offset, const Bytes &rest) {
    Bytes b = {'B', 'M'};
    put32le(b, (uint32_t)(14 + hsz + rest.size()));
    put32le(b, 0);
    put32le(b, offset);
    put32le(b, (uint32_t)hsz);
    if (hsz == 12) {
        put16le(b, (unsigned)w), put16le(b, (unsigned)h), put16le(b, 1), put16le(b, (unsigned)bpp);
    } else {
        put32le(b, (uint32_t)w), put32le(b, (uint32_t)h), put16le(b, 1), put16le(b, (unsigned)bpp);
        for (int i = 0; i < 6; i++) put32le(b, i == 2 || i == 3 ? 2835 : 0);
    }
    append(b, rest);
    return b;
}

class Hostile : public Scratch {
protected:
    struct Outcome {
        bool ok;
        std::string error;
        Image image;
    };
    // Loads a file through the library (concatenating the one image into a
    // PNG, which keeps its pixels) and reports what came out.
    Outcome decode(const std::string &path) {
        const char *list[1] = {path.c_str()};
        std::string out = path + ".out.png";
        if (!quiltra_concat(list, 1, out.c_str(), 0)) return {false, last_error(), Image{}};
        return {true, "", load(out)};
    }
    Outcome decode_bytes(const std::string &name, const Bytes &b) {
        return decode(write_bytes(name, b.data(), b.size()));
    }
    void expect_rejected(const std::string &name, const Bytes &b, const std::string &reason) {
        Outcome o = decode_bytes(name, b);
        EXPECT_FALSE(o.ok) << name;
        EXPECT_EQ(o.error, "cannot decode " + path(name) + " (" + reason + ")") << name;
    }
    // The pixels of an image in RGBA byte order, for exact comparison.
    static Pixels rgba(std::initializer_list<std::array<uint8_t, 4>> px) {
        Pixels p;
        for (auto &q : px) p.insert(p.end(), q.begin(), q.end());
        return p;
    }
};

// ---------------------------------------------------------------------------
// Rejections: each file names the fault it carries.

struct Rejection {
    const char *name;
    std::function<Bytes()> make;
    const char *reason;
};

const Rejection k_rejections[] = {
    // JPEG: 16 DHT counts summing past 256, before the frame header.
    {"dht-counts.jpg",
     [] {
         return join({k_soi, dht(0, 0, std::vector<int>(16, 20), Bytes(320, 1)), dqt(0, 1),
                      sof(0xC0, 8, 8), k_eoi});
     },
     "bad DHT counts"},
    // JPEG: a scan that uses table slot 2, which no DHT defined.
    {"undefined-table.jpg",
     [] {
         return join({k_soi, dqt(0, 1), sof(0xC0, 8, 8), one_code(0, 0), one_code(1, 0),
                      sos(0x22, 0, 63, 0), {0x00, 0x00}, k_eoi});
     },
     "missing huffman table"},
    // JPEG: a 140-byte header declaring 16000 x 16000.
    {"huge-header.jpg",
     [] {
         return join({k_soi, dqt(0, 1), sof(0xC0, 16000, 16000), one_code(0, 0),
                      one_code(1, 0), sos(0x00, 0, 63, 0), Bytes(8, 0), k_eoi});
     },
     "too little data"},
    // JPEG: a frame with no scan at all.
    {"no-scan.jpg",
     [] { return join({k_soi, dqt(0, 1), sof(0xC0, 64, 64), one_code(0, 0), k_eoi}); },
     "too little data"},
    // JPEG: a progressive file of 1000 scans over the same coefficients.
    {"scan-bomb.jpg",
     [] {
         Bytes b = join({k_soi, dqt(0, 1), sof(0xC2, 8, 8), one_code(0, 0), one_code(1, 0),
                         sos(0x00, 0, 0, 0), {0x00}});
         for (int i = 0; i < 1000; i++) append(b, join({sos(0x00, 1, 63, 0), {0x00}}));
         append(b, k_eoi);
         return b;
     },
     "bad progression"},
    // JPEG: a scan that names a component the frame does not have.
    {"bad-component.jpg",
     [] {
         return join({k_soi, dqt(0, 1), sof(0xC0, 8, 8), one_code(0, 0), one_code(1, 0),
                      segment(0xDA, {1, 9, 0x00, 0, 63, 0}), {0x00}, k_eoi});
     },
     "bad SOS component"},
    // PNG: a 43-byte file whose IDAT claims 2^31 - 1 bytes.
    {"idat-claim.png",
     [] {
         Bytes b = {137, 80, 78, 71, 13, 10, 26, 10};
         append(b, ihdr(1, 1, 8, 0));
         append(b, chunk("IDAT", {}, 0x7FFFFFFF));
         return b;
     },
     "truncated chunk"},
    // PNG: 16-bit grey of 2^29 pixels, where the decoder's size wraps.
    {"grey16-wrap.png",
     [] { return png({ihdr(32768, 16384, 16, 0), chunk("IDAT", zlib_stored({0, 0, 0}))}); },
     "too large"},
    // PNG: 16000 x 16000 RGBA declared over a few bytes of data, which no
    // deflate stream of that length could expand to.
    {"short-data.png",
     [] { return png({ihdr(16000, 16000, 8, 6), chunk("IDAT", zlib_stored({0, 0, 0}))}); },
     "too little data"},
    // PNG: a tRNS longer than the palette.
    {"trns-long.png",
     [] {
         return png({ihdr(1, 1, 8, 3), chunk("PLTE", {1, 2, 3}), chunk("tRNS", {9, 9}),
                     chunk("IDAT", zlib_stored({0, 0}))});
     },
     "bad tRNS len"},
    // PNG: an unknown critical chunk, which the decoder would name in a
    // buffer shared by all threads.
    {"unknown-critical.png",
     [] { return png({ihdr(1, 1, 8, 0), chunk("QUIT", {}), chunk("IDAT", zlib_stored({0, 0}))}); },
     "QUIT PNG chunk not known"},
    // PNG: a 1 x 1 image whose data inflates to 8 MiB.
    {"inflate-bomb.png",
     [] {
         DeflateBits d;
         d.bits(1, 1), d.bits(1, 2);  // final block, fixed codes
         d.literal(0), d.literal(0);
         for (int i = 0; i < (8 << 20) / 258; i++) d.code(0xC5, 8), d.code(0, 5);  // 258 at distance 1
         return png({ihdr(1, 1, 8, 0), chunk("IDAT", d.finish())});
     },
     "too much image data"},
    // BMP: a 54-byte header declaring 16384 x 16384.
    {"huge-header.bmp", [] { return bmp(40, 16384, 16384, 24, 54, {}); }, "rows missing"},
    // BMP: a height of INT_MIN, which the decoder negates.
    {"int-min.bmp", [] { return bmp(40, 1, INT32_MIN, 24, 54, Bytes(4, 0)); }, "too large"},
    // BMP: a palette image whose offset points inside its header.
    {"offset-in-header.bmp", [] { return bmp(40, 4, 1, 8, 50, Bytes(8, 0)); }, "bad offset"},
    // BMP: a depth the decoder has no path for.
    {"depth-2.bmp", [] { return bmp(40, 4, 1, 2, 62, Bytes(12, 0)); }, "bad bpp"},
};

TEST_F(Hostile, RejectedWithReason) {
    for (const Rejection &r : k_rejections) expect_rejected(r.name, r.make(), r.reason);
}

// ---------------------------------------------------------------------------
// Files that decode, with pixels that no longer depend on stale memory.

TEST_F(Hostile, PngIndicesBeyondPaletteAreOpaqueBlack) {
    Bytes b = png({ihdr(3, 1, 8, 3), chunk("PLTE", {255, 0, 0, 0, 255, 0}),
                   chunk("IDAT", zlib_stored({0, 1, 0, 200}))});
    Outcome o = decode_bytes("short-plte.png", b);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.image.pixels, rgba({{0, 255, 0, 255}, {255, 0, 0, 255}, {0, 0, 0, 255}}));
}

TEST_F(Hostile, PngDistanceCode30CopiesZeros) {
    // Filter byte, one literal, then a match of 3 at distance code 30,
    // which the decoder takes as distance 0: it copies the output buffer
    // onto itself, and that buffer is zero-filled.
    DeflateBits d;
    d.bits(1, 1), d.bits(1, 2);
    d.literal(0), d.literal(0x41);
    d.code(1, 7), d.code(30, 5);  // length 3, distance code 30
    Bytes b = png({ihdr(4, 1, 8, 0), chunk("IDAT", d.finish())});
    Outcome o = decode_bytes("distance-30.png", b);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.image.pixels,
              rgba({{0x41, 0x41, 0x41, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}}));
}

TEST_F(Hostile, PngEmptyDataChunkFirst) {
    Bytes b = png({ihdr(2, 1, 8, 0), chunk("IDAT", {}), chunk("IDAT", zlib_stored({0, 7, 9}))});
    Outcome o = decode_bytes("empty-idat.png", b);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.image.pixels, rgba({{7, 7, 7, 255}, {9, 9, 9, 255}}));
}

// iPhone files: a CgBI chunk before IHDR and raw deflate data (no zlib
// header or sum); its BGR order is left
// as it is. They are walked like every other PNG: the declared size sets
// the budget, and a short palette is padded.
// The codec's zlib compressor, exported by the library (declared by the
// codec only with its implementation).
extern "C" unsigned char *stbi_zlib_compress(unsigned char *data, int data_len, int *out_len,
                                              int quality);

Bytes raw_deflate_stored(const Bytes &raw) {
    Bytes z;
    size_t at = 0;
    do {
        size_t n = std::min<size_t>(raw.size() - at, 65535);
        z.push_back(at + n == raw.size() ? 1 : 0);
        put16le(z, (unsigned)n), put16le(z, (unsigned)n ^ 0xFFFF);
        z.insert(z.end(), raw.begin() + (long)at, raw.begin() + (long)(at + n));
        at += n;
    } while (at < raw.size());
    return z;
}

Bytes cgbi_png(const Bytes &header, const std::vector<Bytes> &chunks) {
    std::vector<Bytes> all = {chunk("CgBI", {0x50, 0x00, 0x20, 0x02}), header};
    all.insert(all.end(), chunks.begin(), chunks.end());
    return png(all);
}

TEST_F(Hostile, CgbiPngLoadsAtAnySize) {
    // 150 x 150 of one colour: 88 KiB decoded, past the budget of a file
    // whose size was never recorded.
    const int w = 150, h = 150;
    Bytes raw;
    for (int y = 0; y < h; y++) {
        raw.push_back(0);
        for (int x = 0; x < w; x++) append(raw, {10, 20, 30, 200});
    }
    // Compressed, so that the file is small: the codec's zlib stream
    // without its 2-byte header. The 4-byte sum is left as padding (the
    // decoder's inflater needs two bytes past the last code).
    int zlen = 0;
    unsigned char *z = stbi_zlib_compress(const_cast<uint8_t *>(raw.data()), (int)raw.size(), &zlen, 8);
    ASSERT_TRUE(z && zlen > 6);
    Bytes deflate(z + 2, z + zlen);
    free(z);
    Bytes b = cgbi_png(ihdr(w, h, 8, 6), {chunk("IDAT", deflate)});
    Outcome o = decode_bytes("cgbi.png", b);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.image.pixels, solid(w, h, 10, 20, 30, 200).pixels);
}

TEST_F(Hostile, CgbiPngIndicesBeyondPaletteAreOpaqueBlack) {
    Bytes b = cgbi_png(ihdr(3, 1, 8, 3), {chunk("PLTE", {255, 0, 0, 0, 255, 0}),
                                          chunk("IDAT", raw_deflate_stored({0, 1, 0, 200}))});
    Outcome o = decode_bytes("cgbi-short-plte.png", b);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.image.pixels, rgba({{0, 255, 0, 255}, {255, 0, 0, 255}, {0, 0, 0, 255}}));
}

TEST_F(Hostile, BmpIndicesBeyondPaletteAreOpaqueBlack) {
    // Two palette entries (B, G, R, 0), pixels 1 and 200, row padded to 4.
    Bytes b = bmp(40, 2, 1, 8, 62, {30, 20, 10, 0, 60, 50, 40, 0, 1, 200, 0, 0});
    Outcome o = decode_bytes("short-palette.bmp", b);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.image.pixels, rgba({{40, 50, 60, 255}, {0, 0, 0, 255}}));
}

TEST_F(Hostile, Os2PalettesAreCountedInFull) {
    // 1 bit, two entries of 3 bytes: the decoder alone counts -2 entries
    // and misaligns the rows.
    Bytes one = bmp(12, 8, 1, 1, 32, {30, 20, 10, 60, 50, 40, 0xA0, 0, 0, 0});
    Outcome o = decode_bytes("os2-1bit.bmp", one);
    ASSERT_TRUE(o.ok) << o.error;
    Pixels want;
    for (int x = 0; x < 8; x++) {
        Pixels px = x == 0 || x == 2 ? rgba({{40, 50, 60, 255}}) : rgba({{10, 20, 30, 255}});
        want.insert(want.end(), px.begin(), px.end());
    }
    EXPECT_EQ(o.image.pixels, want);

    // 8 bits, 256 entries: the decoder alone leaves the last four unset.
    Bytes rest;
    for (int i = 0; i < 256; i++) rest.push_back((uint8_t)(i / 2)), rest.push_back((uint8_t)(255 - i)), rest.push_back((uint8_t)i);
    append(rest, {0, 251, 252, 255});
    o = decode_bytes("os2-8bit.bmp", bmp(12, 4, 1, 8, 26 + 768, rest));
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.image.pixels, rgba({{0, 255, 0, 255}, {251, 4, 125, 255}, {252, 3, 126, 255},
                                    {255, 0, 127, 255}}));
}

TEST_F(Hostile, BmpWithSideZeroStillLoads) {
    std::string base = write_png("base.png", solid(2, 2, 1, 2, 3, 255));
    for (auto wh : {std::pair<int, int>{0, 5}, {5, 0}}) {
        std::string p = write_bytes("empty.bmp", bmp(40, wh.first, wh.second, 24, 54, {}).data(), 54);
        std::string out = path("out.png");
        ASSERT_EQ(quiltra_overlay(base.c_str(), p.c_str(), out.c_str(), 0, 0, 1.0f), 1) << last_error();
        Image o = load(out);
        EXPECT_EQ(o.width, wh.first > 2 ? wh.first : 2);
        EXPECT_EQ(o.height, wh.second > 2 ? wh.second : 2);
        EXPECT_PIXEL(o, 1, 1, 1, 2, 3, 255);
    }
}

TEST_F(Hostile, JpegWithoutTablesUsesTheStandardOnes) {
    // The encoder writes the standard tables; without them the file is a
    // Motion-JPEG frame, and must decode to the same pixels.
    Image im = pattern(37, 21);
    std::string full = write_jpg("full.jpg", im);
    Bytes b = read_file(full), stripped;
    size_t p = 2;
    stripped.assign(b.begin(), b.begin() + 2);
    while (p + 4 <= b.size() && b[p + 1] != 0xDA) {
        size_t len = (size_t)b[p + 2] << 8 | b[p + 3];
        if (b[p + 1] != 0xC4) stripped.insert(stripped.end(), b.begin() + p, b.begin() + p + 2 + len);
        p += 2 + len;
    }
    ASSERT_LT(stripped.size(), p) << "no DHT segment found";
    stripped.insert(stripped.end(), b.begin() + p, b.end());
    Outcome a = decode(full), o = decode_bytes("stripped.jpg", stripped);
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.image.pixels, a.image.pixels);
}

TEST_F(Hostile, JpegDcOverflowIsDefined) {
    // Two blocks of DC difference +32767 with a dequantiser of 65535: the
    // product passes the int range. It must decode, the same way each time.
    JpegBits bits;
    for (int i = 0; i < 2; i++) bits.bits(0, 1), bits.bits(0x7FFF, 15), bits.bits(0, 1);
    Bytes b = join({k_soi, dqt(1, 65535), sof(0xC0, 16, 8), one_code(0, 15), one_code(1, 0),
                    sos(0x00, 0, 63, 0), bits.finish(), k_eoi});
    Outcome o1 = decode_bytes("dc-overflow.jpg", b), o2 = decode_bytes("dc-overflow.jpg", b);
    ASSERT_TRUE(o1.ok) << o1.error;
    ASSERT_TRUE(o2.ok) << o2.error;
    EXPECT_EQ(o1.image.width, 16);
    EXPECT_EQ(o1.image.pixels, o2.image.pixels);
}

TEST_F(Hostile, ProgressionWithinBoundsDecodes) {
    // A DC scan and 14 passes over the same band: the most a valid file
    // can have; one more is the bomb above.
    Bytes b = join({k_soi, dqt(0, 1), sof(0xC2, 8, 8), one_code(0, 0), one_code(1, 0),
                    sos(0x00, 0, 0, 0), {0x00}});
    for (int i = 0; i < 14; i++) append(b, join({sos(0x00, 1, 63, 0), {0x00}}));
    append(b, k_eoi);
    Outcome o = decode_bytes("progressive-14.jpg", b);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.image.pixels, solid(8, 8, 128, 128, 128, 255).pixels);
}

}  // namespace
