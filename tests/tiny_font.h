// A tiny TrueType font built in memory, for the font and text tests and
// the fuzz seeds: 1024 units per em, ascent 768, descent -256, no gap.
//   glyph 0  the missing glyph: a rectangle 128..512 x 0..640, advance 640
//   glyph 1  'A', 'C' and U+2588: the whole em box, 0..1024 x -256..768,
//            advance 1024
//   glyph 2  '.': a square 128..384 x 0..256, advance 512
//   glyph 3  'B': a composite of glyph 1, shifted by nothing
//   glyph 4.. a chain of `chain` composites, each of the one before
// The character map is one format 4 subtable (platform 3, encoding 1);
// 'C' goes through its glyph array, the others through deltas. The kern
// table holds one pair, 'A' 'A' = -128 units.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace tiny_font {

inline void put16(std::vector<uint8_t> &v, unsigned x) { v.push_back((uint8_t)(x >> 8)), v.push_back((uint8_t)x); }
inline void put32(std::vector<uint8_t> &v, uint32_t x) { put16(v, x >> 16), put16(v, x & 0xFFFF); }
inline void set16(std::vector<uint8_t> &v, size_t at, unsigned x) { v[at] = (uint8_t)(x >> 8), v[at + 1] = (uint8_t)x; }

// lone: the last point is a contour of its own, off the curve (which
// stb_truetype cannot read safely).
inline void rectangle(std::vector<uint8_t> &g, int x0, int y0, int x1, int y1, bool lone = false) {
    put16(g, lone ? 2 : 1), put16(g, (unsigned)(int16_t)x0), put16(g, (unsigned)(int16_t)y0);
    put16(g, (unsigned)(int16_t)x1), put16(g, (unsigned)(int16_t)y1);
    if (lone) put16(g, 2);
    put16(g, 3);  // end point of the (last) contour
    put16(g, 0);  // no instructions
    for (int i = 0; i < 4; i++) g.push_back(lone && i == 3 ? 0 : 1);  // on the curve, 16-bit deltas
    int xs[4] = {x0, x0, x1, x1}, ys[4] = {y0, y1, y1, y0};
    int px = 0, py = 0;
    for (int i = 0; i < 4; i++) put16(g, (unsigned)(int16_t)(xs[i] - px)), px = xs[i];
    for (int i = 0; i < 4; i++) put16(g, (unsigned)(int16_t)(ys[i] - py)), py = ys[i];
}

inline void composite(std::vector<uint8_t> &g, int of) {
    put16(g, 0xFFFF), put16(g, 0), put16(g, (unsigned)-256 & 0xFFFF), put16(g, 1024), put16(g, 768);
    put16(g, 3), put16(g, (unsigned)of), put16(g, 0), put16(g, 0);  // words, x/y offsets 0
}

struct table {
    const char *tag;
    std::vector<uint8_t> data;
};

// Builds the font; the offset of each table is found again by offset_of.
// lone_point: glyph 0 ends in a contour of one point off the curve.
inline std::vector<uint8_t> build(int chain = 0, bool lone_point = false) {
    int glyphs = 4 + chain;
    std::vector<std::vector<uint8_t>> outlines(glyphs);
    rectangle(outlines[0], 128, 0, 512, 640, lone_point);
    rectangle(outlines[1], 0, -256, 1024, 768);
    rectangle(outlines[2], 128, 0, 384, 256);
    composite(outlines[3], 1);
    for (int i = 0; i < chain; i++) composite(outlines[4 + i], 3 + i);
    std::vector<uint8_t> glyf, loca;
    for (auto &o : outlines) {
        put16(loca, (unsigned)(glyf.size() / 2));
        glyf.insert(glyf.end(), o.begin(), o.end());
        if (glyf.size() % 2) glyf.push_back(0);
    }
    put16(loca, (unsigned)(glyf.size() / 2));

    std::vector<uint8_t> cmap;
    put16(cmap, 0), put16(cmap, 1);
    put16(cmap, 3), put16(cmap, 1), put32(cmap, 12);
    // Segments: '.', 'A', 'B', 'C' (glyph array), U+2588, 0xFFFF.
    unsigned ends[6] = {0x2E, 0x41, 0x42, 0x43, 0x2588, 0xFFFF};
    int deltas[6] = {2 - 0x2E, 1 - 0x41, 3 - 0x42, 0, 1 - 0x2588, 1};
    int segs = 6;
    std::vector<uint8_t> sub;
    put16(sub, 4), put16(sub, 0), put16(sub, 0);
    put16(sub, 2 * segs), put16(sub, 8), put16(sub, 2), put16(sub, 2 * segs - 8);
    for (int i = 0; i < segs; i++) put16(sub, ends[i]);
    put16(sub, 0);
    for (int i = 0; i < segs; i++) put16(sub, ends[i]);
    for (int i = 0; i < segs; i++) put16(sub, (unsigned)deltas[i] & 0xFFFF);
    for (int i = 0; i < segs; i++) put16(sub, i == 3 ? 2 * (segs - i) : 0);
    put16(sub, 1);  // the glyph array: 'C' -> 1
    set16(sub, 2, (unsigned)sub.size());
    cmap.insert(cmap.end(), sub.begin(), sub.end());

    std::vector<uint8_t> head;
    put32(head, 0x10000), put32(head, 0x10000), put32(head, 0), put32(head, 0x5F0F3CF5);
    put16(head, 0), put16(head, 1024);
    for (int i = 0; i < 16; i++) head.push_back(0);
    put16(head, 0), put16(head, (unsigned)-256 & 0xFFFF), put16(head, 1024), put16(head, 768);
    put16(head, 0), put16(head, 8), put16(head, 2), put16(head, 0), put16(head, 0);

    std::vector<uint8_t> hhea;
    put32(hhea, 0x10000), put16(hhea, 768), put16(hhea, (unsigned)-256 & 0xFFFF), put16(hhea, 0);
    put16(hhea, 1024);
    for (int i = 0; i < 11; i++) put16(hhea, 0);
    put16(hhea, (unsigned)glyphs);

    std::vector<uint8_t> hmtx;
    int advances[4] = {640, 1024, 512, 1024};
    for (int i = 0; i < glyphs; i++) put16(hmtx, (unsigned)(i < 4 ? advances[i] : 1024)), put16(hmtx, 0);

    std::vector<uint8_t> kern;
    put16(kern, 0), put16(kern, 1);
    put16(kern, 0), put16(kern, 20), put16(kern, 1);
    put16(kern, 1), put16(kern, 6), put16(kern, 0), put16(kern, 0);
    put16(kern, 1), put16(kern, 1), put16(kern, (unsigned)-128 & 0xFFFF);

    std::vector<uint8_t> maxp;
    put32(maxp, 0x5000), put16(maxp, (unsigned)glyphs);

    std::vector<table> tables = {{"cmap", cmap}, {"glyf", glyf}, {"head", head}, {"hhea", hhea},
                                 {"hmtx", hmtx}, {"kern", kern}, {"loca", loca}, {"maxp", maxp}};
    std::vector<uint8_t> font;
    put32(font, 0x10000), put16(font, (unsigned)tables.size()), put16(font, 128), put16(font, 3);
    put16(font, (unsigned)tables.size() * 16 - 128);
    size_t at = 12 + 16 * tables.size();
    for (auto &t : tables) {
        font.insert(font.end(), t.tag, t.tag + 4);
        put32(font, 0), put32(font, (uint32_t)at), put32(font, (uint32_t)t.data.size());
        at += (t.data.size() + 3) & ~(size_t)3;
    }
    for (auto &t : tables) {
        font.insert(font.end(), t.data.begin(), t.data.end());
        while (font.size() % 4) font.push_back(0);
    }
    return font;
}

// The directory entry of a table: its offset in the font, or 0.
inline size_t entry_of(const std::vector<uint8_t> &f, const char *tag) {
    unsigned n = (unsigned)f[4] << 8 | f[5];
    for (unsigned i = 0; i < n; i++)
        if (!memcmp(&f[12 + 16 * i], tag, 4)) return 12 + 16 * i;
    return 0;
}

inline size_t offset_of(const std::vector<uint8_t> &f, const char *tag) {
    size_t e = entry_of(f, tag);
    return (size_t)f[e + 8] << 24 | (size_t)f[e + 9] << 16 | (size_t)f[e + 10] << 8 | f[e + 11];
}

}  // namespace tiny_font
