// The PNG decoder against the codec: every corpus PNG, generated files of
// every colour type, depth, interlace and filter, the codec's settings,
// iPhone (CgBI) files, the inflater's refusals, and every unfiltering
// implementation. The reference is what the loader did before it used the
// decoder: the guards, then the codec on the guard's copy or the file; the
// loader itself is held to it too, pixels and messages, with and without a
// recycle bin of old blocks.
#include <gtest/gtest.h>

#include <libdeflate.h>
#include <stb/stb_image.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec.h"
#include "guard.h"
#include "internal.h"
#include "load.h"
#include "png_decode.h"
#include "png_inflate.h"
#include "quiltra.h"
#include "recycle.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// The codec's pixels for a file as the loader decodes it; empty when the
// guards or the codec refuse it. The decoder under test is handed the same
// bytes the codec gets.
struct Reference {
    Bytes decoded;  // what the codec was given
    Bytes pixels;
    int w = 0, h = 0;
    bool ok = false;
};

Reference codec_reference(const Bytes &file) {
    Reference r;
    decode_guard g;
    if (guard_decode(FORMAT_PNG, file.data(), file.size(), &g)) return free(g.copy), r;
    if (g.copy) r.decoded.assign(g.copy, g.copy + g.copy_size);
    else r.decoded = file;
    free(g.copy);
    const char *why = NULL;
    unsigned char *p = codec_decode(r.decoded.data(), (int)r.decoded.size(),
                                    decode_budget(&g, file.size()), &r.w, &r.h, &why);
    if (!p) return r;
    r.pixels.assign(p, p + (size_t)r.w * r.h * 4);
    free(p);
    r.ok = true;
    return r;
}

const int k_kernels[] = {PNG_UNFILTER_SCALAR, PNG_UNFILTER_SSE2, PNG_UNFILTER_AVX2, PNG_UNFILTER_BEST};

// Decodes with every available implementation; each must agree with the
// reference whenever it decodes, and all must agree on declining. Returns
// whether the decoder decoded.
bool check_against(const Reference &r, const std::string &what, png_codec_settings codec = {0, 0, 0}) {
    int decoded = -1;
    for (int k : k_kernels) {
        if (!png_unfilter_available(k)) continue;
        png_decode_options opt = {codec, 0, NULL, NULL, k};
        unsigned char *px = NULL;
        int w = 0, h = 0;
        int got = png_decode(r.decoded.data(), r.decoded.size(), &opt, &px, &w, &h);
        EXPECT_TRUE(decoded < 0 || got == decoded) << what << ": implementations disagree";
        decoded = got;
        if (got != PNG_DECODED) continue;
        EXPECT_TRUE(r.ok) << what << ": decoded a file the codec refuses";
        if (r.ok) {
            EXPECT_EQ(w, r.w) << what;
            EXPECT_EQ(h, r.h) << what;
            if (w == r.w && h == r.h) {
                EXPECT_EQ(0, memcmp(px, r.pixels.data(), r.pixels.size()))
                    << what << ": pixels differ (implementation " << k << ")";
            }
        }
        free(px);
    }
    return decoded == PNG_DECODED;
}

// ---- A small PNG writer for the generated files.

void put32(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back((unsigned char)(v >> s));
}

void chunk(Bytes &png, const char *type, const Bytes &data) {
    put32(png, (uint32_t)data.size());
    size_t at = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(png, libdeflate_crc32(0, png.data() + at, data.size() + 4));
}

Bytes deflate_bytes(const Bytes &raw, bool zlib, int level = 6) {
    libdeflate_compressor *c = libdeflate_alloc_compressor(level);
    size_t bound = libdeflate_zlib_compress_bound(c, raw.size());
    Bytes out(bound);
    size_t n = zlib ? libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), bound)
                    : libdeflate_deflate_compress(c, raw.data(), raw.size(), out.data(), bound);
    libdeflate_free_compressor(c);
    out.resize(n);
    return out;
}

int paeth(int a, int b, int c) {
    int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Filters one row of n bytes (fb bytes a pixel) with type f against prev.
void filter_row(int f, const unsigned char *cur, const unsigned char *prev, size_t n, int fb,
                Bytes &out) {
    out.push_back((unsigned char)f);
    for (size_t i = 0; i < n; i++) {
        int a = i >= (size_t)fb ? cur[i - fb] : 0, b = prev ? prev[i] : 0;
        int c = prev && i >= (size_t)fb ? prev[i - fb] : 0;
        int pred = f == 0 ? 0 : f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) >> 1 : paeth(a, b, c);
        out.push_back((unsigned char)(cur[i] - pred));
    }
}

struct PngShape {
    int color, depth, interlace, w, h;
    int filter;       // 0..4 on every row, -1 a mix
    int trns;         // 0 none; 1 a key (grey, RGB) or a partial palette alpha
    int palette = 256;
    bool cgbi = false;
    std::vector<std::pair<std::string, Bytes>> extra = {};  // chunks before the data
};

int channels_of(int color) { return color == 3 ? 1 : (color & 2 ? 3 : 1) + (color & 4 ? 1 : 0); }

// A file of random samples (smooth enough that every Paeth branch is
// taken), filtered as the shape says.
Bytes make_png(const PngShape &s, uint32_t seed) {
    std::mt19937 rng(seed);
    int ch = channels_of(s.color);
    size_t n = ((size_t)ch * s.w * s.depth + 7) / 8;
    int fb = s.depth >= 8 ? ch * s.depth / 8 : 1;
    Bytes raw;
    static const int x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const int dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    int passes = s.interlace ? 7 : 1;
    int row_index = 0;
    for (int p = 0; p < passes; p++) {
        int pw = s.interlace ? (s.w - x0[p] + dx[p] - 1) / dx[p] : s.w;
        int ph = s.interlace ? (s.h - y0[p] + dy[p] - 1) / dy[p] : s.h;
        if (pw <= 0 || ph <= 0) continue;
        size_t pn = ((size_t)ch * pw * s.depth + 7) / 8;
        Bytes prev, cur(pn);
        for (int y = 0; y < ph; y++, row_index++) {
            for (size_t i = 0; i < pn; i++) {
                unsigned v = (unsigned)(i * 7 + y * 13) + rng() % 24;
                if (rng() % 8 == 0) v = rng();
                cur[i] = (unsigned char)v;
            }
            if (s.color == 3 && s.depth == 8)
                for (auto &c : cur) c = (unsigned char)(c % s.palette);
            int f = s.filter >= 0 ? s.filter : (int)((row_index * 3 + seed) % 5);
            filter_row(f, cur.data(), prev.empty() ? NULL : prev.data(), pn, fb, raw);
            prev = cur;
        }
    }
    (void)n;
    Bytes png = {137, 80, 78, 71, 13, 10, 26, 10};
    if (s.cgbi) chunk(png, "CgBI", {0x50, 0x00, 0x20, 0x06});
    Bytes ihdr;
    put32(ihdr, (uint32_t)s.w), put32(ihdr, (uint32_t)s.h);
    ihdr.insert(ihdr.end(), {(unsigned char)s.depth, (unsigned char)s.color, 0, 0, (unsigned char)s.interlace});
    chunk(png, "IHDR", ihdr);
    for (auto &e : s.extra) chunk(png, e.first.c_str(), e.second);
    if (s.color == 3) {
        Bytes pal;
        for (int i = 0; i < s.palette * 3; i++) pal.push_back((unsigned char)rng());
        chunk(png, "PLTE", pal);
        if (s.trns) {
            Bytes a;
            for (int i = 0; i < s.palette / 2; i++) a.push_back((unsigned char)rng());
            chunk(png, "tRNS", a);
        }
    } else if (s.trns && !(s.color & 4)) {
        // A key some pixels match: the first pixel's samples.
        Bytes key;
        int max = (1 << s.depth) - 1;
        for (int k = 0; k < ch; k++) {
            unsigned v = (unsigned)(rng() % (max + 1));
            key.push_back((unsigned char)(v >> 8)), key.push_back((unsigned char)v);
        }
        chunk(png, "tRNS", key);
    }
    Bytes z = deflate_bytes(raw, !s.cgbi, 1 + (int)(seed % 9));
    // Split over chunks of 1000 bytes, as encoders split theirs.
    for (size_t at = 0; at < z.size(); at += 1000)
        chunk(png, "IDAT", Bytes(z.begin() + (long)at, z.begin() + (long)std::min(z.size(), at + 1000)));
    chunk(png, "IEND", {});
    return png;
}

const int k_types[][2] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                          {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
const int k_sizes[][2] = {{1, 1}, {3, 2}, {7, 9}, {33, 17}, {64, 5}, {5, 70}};

TEST(PngDecode, EveryTypeDepthInterlaceAndFilterMatchesTheCodec) {
    uint32_t seed = 1;
    for (auto &t : k_types)
        for (int interlace = 0; interlace < 2; interlace++)
            for (auto &sz : k_sizes)
                for (int filter = -1; filter <= 4; filter++)
                    for (int trns = 0; trns < 2; trns++) {
                        if (trns && (t[0] & 4)) continue;
                        PngShape s{t[0], t[1], interlace, sz[0], sz[1], filter, trns};
                        if (t[0] == 3) s.palette = 1 << t[1];
                        Bytes png = make_png(s, seed++);
                        std::string what = "type " + std::to_string(t[0]) + " depth " + std::to_string(t[1]) +
                                           " interlace " + std::to_string(interlace) + " " +
                                           std::to_string(sz[0]) + "x" + std::to_string(sz[1]) +
                                           " filter " + std::to_string(filter) + " trns " +
                                           std::to_string(trns);
                        Reference r = codec_reference(png);
                        ASSERT_TRUE(r.ok) << what;
                        EXPECT_TRUE(check_against(r, what)) << what << ": declined";
                    }
}

// A wide image per filter, so the vector loops run long and end at every
// offset within a vector.
TEST(PngDecode, WideRowsOfEveryPixelSize) {
    uint32_t seed = 5000;
    for (auto &t : k_types)
        for (int w = 61; w <= 67; w++)
            for (int filter = -1; filter <= 4; filter++) {
                PngShape s{t[0], t[1], 0, w * 3, 4, filter, 0};
                if (t[0] == 3) s.palette = 1 << t[1];
                Reference r = codec_reference(make_png(s, seed++));
                ASSERT_TRUE(r.ok);
                EXPECT_TRUE(check_against(r, "wide " + std::to_string(t[0]) + "/" + std::to_string(t[1])));
            }
}

TEST(PngDecode, AncillaryChunksAndShortPalettesMatchTheCodec) {
    Bytes gama, srgb = {0};
    put32(gama, 45455);
    PngShape s{2, 8, 0, 9, 9, -1, 0};
    s.extra = {{"gAMA", gama}, {"sRGB", srgb}, {"tEXt", {'a', 0, 'b'}}};
    Reference r = codec_reference(make_png(s, 7));
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(check_against(r, "ancillary chunks"));
    // A palette of 5 entries with indices up to 7: the guard pads it to
    // 256 opaque black entries, which the decoder then takes as they are.
    PngShape p{3, 4, 0, 16, 16, -1, 1, 5};
    Reference q = codec_reference(make_png(p, 9));
    ASSERT_TRUE(q.ok);
    EXPECT_TRUE(check_against(q, "short palette"));
}

TEST(PngDecode, TheCodecsSettingsAreFollowed) {
    struct Case {
        int flip, iphone, unpremultiply;
    } cases[] = {{1, 0, 0}, {0, 1, 0}, {0, 1, 1}, {1, 1, 1}};
    for (const Case &c : cases)
        for (int color : {2, 6})
            for (int interlace = 0; interlace < 2; interlace++) {
                PngShape s{color, 8, interlace, 13, 11, -1, color == 2, 256, true};
                Bytes png = make_png(s, (uint32_t)(100 + color + interlace));
                stbi_set_flip_vertically_on_load_thread(c.flip);
                stbi_convert_iphone_png_to_rgb_thread(c.iphone);
                stbi_set_unpremultiply_on_load_thread(c.unpremultiply);
                Reference r = codec_reference(png);
                stbi_set_flip_vertically_on_load_thread(0);
                stbi_convert_iphone_png_to_rgb_thread(0);
                stbi_set_unpremultiply_on_load_thread(0);
                ASSERT_TRUE(r.ok);
                EXPECT_TRUE(check_against(r, "settings", {c.flip, c.iphone, c.unpremultiply}));
            }
}

// The loader reads the settings to hand to the decoder from the codec.
TEST(PngDecode, TheCodecReportsItsSettings) {
    int flip = -1, iphone = -1, unpremultiply = -1;
    codec_png_settings(&flip, &iphone, &unpremultiply);
    EXPECT_EQ(flip, 0);
    EXPECT_EQ(iphone, 0);
    EXPECT_EQ(unpremultiply, 0);
    stbi_set_flip_vertically_on_load_thread(1);
    stbi_set_unpremultiply_on_load_thread(1);
    codec_png_settings(&flip, &iphone, &unpremultiply);
    EXPECT_EQ(flip, 1);
    EXPECT_EQ(iphone, 0);
    EXPECT_EQ(unpremultiply, 1);
    stbi_set_flip_vertically_on_load_thread(0);
    stbi_set_unpremultiply_on_load_thread(0);
    stbi_convert_iphone_png_to_rgb_thread(1);
    codec_png_settings(&flip, &iphone, &unpremultiply);
    EXPECT_EQ(flip, 0);
    EXPECT_EQ(iphone, 1);
    EXPECT_EQ(unpremultiply, 0);
    stbi_convert_iphone_png_to_rgb_thread(0);
}

// Row 8 of the attack report: small random iPhone files, whose raw deflate
// streams often end within the codec's 16-bit look-ahead. Every one must
// decode, to its own bytes (the codec neither swaps nor unpremultiplies by
// default), through the codec and through the decoder alike.
TEST(PngDecode, FourHundredRandomCgbiFilesDecode) {
    std::mt19937 rng(26);
    int codec_ok = 0, ours_ok = 0;
    for (int i = 0; i < 400; i++) {
        int w = 1 + (int)(rng() % 24), h = 1 + (int)(rng() % 24);
        Bytes rgba((size_t)w * h * 4);
        for (auto &b : rgba) b = (unsigned char)(rng() % 4 == 0 ? rng() : 0x40);
        Bytes raw;
        for (int y = 0; y < h; y++) {
            raw.push_back(0);
            raw.insert(raw.end(), rgba.begin() + (long)y * w * 4, rgba.begin() + (long)(y + 1) * w * 4);
        }
        Bytes png = {137, 80, 78, 71, 13, 10, 26, 10};
        chunk(png, "CgBI", {0x50, 0x00, 0x20, 0x06});
        Bytes ihdr;
        put32(ihdr, (uint32_t)w), put32(ihdr, (uint32_t)h);
        ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
        chunk(png, "IHDR", ihdr);
        chunk(png, "IDAT", deflate_bytes(raw, false, 1 + (int)(rng() % 12)));
        chunk(png, "IEND", {});
        Reference r = codec_reference(png);
        codec_ok += r.ok;
        if (r.ok) {
            EXPECT_EQ(r.pixels, rgba) << "file " << i;
        }
        ours_ok += check_against(r, "cgbi " + std::to_string(i));
    }
    EXPECT_EQ(codec_ok, 400);
    EXPECT_EQ(ours_ok, 400);
}

// The corpus: every file both accept is identical; every valid PngSuite
// file is decoded by the decoder, not passed on.
TEST(PngDecode, EveryCorpusPngMatchesTheCodec) {
    std::filesystem::path dir = std::filesystem::path(QUILTRA_CORPUS_DIR) / "png";
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
    int files = 0, both = 0;
    std::vector<std::string> passed_on;
    for (auto &e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file() || e.path().extension() != ".png") continue;
        std::ifstream in(e.path(), std::ios::binary);
        Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Reference r = codec_reference(file);
        files++;
        bool ours = check_against(r, e.path().string());
        both += ours;
        std::string name = e.path().filename().string();
        if (r.ok && !ours && e.path().parent_path().filename() == "pngsuite" && name[0] != 'x')
            passed_on.push_back(name);
    }
    EXPECT_GT(files, 100);
    EXPECT_TRUE(passed_on.empty()) << passed_on.size() << " valid PngSuite files passed on, first "
                                   << passed_on[0];
    printf("%d corpus PNGs, %d decoded by both\n", files, both);
}

// ---- The inflater's refusals: streams the codec reads otherwise than
// a correct inflater, or fails on.

// Bits, first bit lowest, as deflate packs them.
struct BitWriter {
    Bytes b;
    int bit = 0;
    void put(unsigned v, int n) {
        for (int i = 0; i < n; i++, bit++) {
            if (bit % 8 == 0) b.push_back(0);
            if (v >> i & 1) b.back() |= (unsigned char)(1 << (bit % 8));
        }
    }
    void code(unsigned c, int len) {  // a Huffman code, first bit highest
        for (int i = len - 1; i >= 0; i--) put(c >> i & 1, 1);
    }
};

// Fixed-code symbols: literal or length symbol s.
void fixed_symbol(BitWriter &w, int s) {
    if (s < 144) w.code(0x30 + s, 8);
    else if (s < 256) w.code(0x190 + s - 144, 9);
    else if (s < 280) w.code(s - 256, 7);
    else w.code(0xC0 + s - 280, 8);
}

TEST(PngInflate, DeclinesWhatTheCodecReadsDifferently) {
    unsigned char out[512 + 8];
    size_t n = 0;
    struct Case {
        const char *what;
        Bytes stream;
        int expect;
    };
    std::vector<Case> cases;
    auto fixed_block = [](std::initializer_list<int> syms, int dist_sym, int pad) {
        BitWriter w;
        w.put(1, 1), w.put(1, 2);
        for (int s : syms) {
            if (s < 0) { w.code((unsigned)dist_sym, 5); continue; }
            fixed_symbol(w, s);
        }
        fixed_symbol(w, 256);
        for (int i = 0; i < pad; i++) w.b.push_back(0);
        return w.b;
    };
    cases.push_back({"literals", fixed_block({'a', 'b'}, 0, 2), INFLATE_OK});
    cases.push_back({"a match", fixed_block({'a', 'b', 257, -1}, 1, 2), INFLATE_OK});
    cases.push_back({"no room after the end", fixed_block({'a', 'b'}, 0, 1), INFLATE_DECLINED});
    cases.push_back({"length symbol 286", fixed_block({'a', 286, -1}, 0, 2), INFLATE_DECLINED});
    cases.push_back({"length symbol 287", fixed_block({'a', 287, -1}, 0, 2), INFLATE_DECLINED});
    cases.push_back({"distance symbol 30", fixed_block({'a', 'b', 257, -1}, 30, 2), INFLATE_DECLINED});
    cases.push_back({"distance beyond the output", fixed_block({'a', 257, -1}, 3, 2), INFLATE_DECLINED});
    // A dynamic block whose distance code has one codeword of length 1
    // (incomplete): its pattern 0 decodes, its pattern 1 is unassigned.
    auto one_distance = [](unsigned dist_bit) {
        BitWriter w;
        w.put(1, 1), w.put(2, 2);
        w.put(1, 5), w.put(0, 5), w.put(18 - 4, 4);  // hlit 258, hdist 1, hclen 18
        // The code-length code: symbols 0, 1, 8 and 18, two bits each.
        static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        int pre[19] = {0};
        pre[0] = 2, pre[1] = 2, pre[8] = 2, pre[18] = 2;
        for (int i = 0; i < 18; i++) w.put((unsigned)pre[order[i]], 3);
        // Canonical codes of length 2 in symbol order: 0 -> 00, 1 -> 01, 8 -> 10, 18 -> 11.
        auto sym = [&](int s) { w.code(s == 0 ? 0 : s == 1 ? 1 : s == 8 ? 2 : 3, 2); };
        // Literal/length code: 'a' (97), 256 and 257, 8 bits each
        // (incomplete too, but only its codewords are read).
        sym(18), w.put(97 - 11, 7);              // 0..96 unused
        sym(8);                                  // 97
        sym(18), w.put(138 - 11, 7);             // 98..235
        sym(18), w.put(20 - 11, 7);              // 236..255
        sym(8), sym(8);                          // 256, 257
        sym(1);                                  // the one distance code
        // Canonical: 97 -> 00000000, 256 -> 00000001, 257 -> 00000010.
        w.code(0, 8), w.code(0, 8);  // 'a' 'a'
        w.code(2, 8), w.put(dist_bit, 1);  // a match of 3 at distance 1 (pattern 0)
        w.code(1, 8);
        w.b.push_back(0), w.b.push_back(0);
        return w.b;
    };
    cases.push_back({"one-codeword code, its codeword", one_distance(0), INFLATE_OK});
    cases.push_back({"one-codeword code, the other pattern", one_distance(1), INFLATE_DECLINED});
    for (auto &c : cases) {
        int got = png_inflate(c.stream.data(), c.stream.size(), out, 512, &n);
        EXPECT_EQ(got, c.expect) << c.what;
        // The codec's own verdict agrees wherever the decoder decodes.
        int len = 0;
        char *ref = stbi_zlib_decode_noheader_malloc((const char *)c.stream.data(), (int)c.stream.size(), &len);
        if (got == INFLATE_OK) {
            ASSERT_TRUE(ref) << c.what;
            EXPECT_EQ((size_t)len, n) << c.what;
            EXPECT_EQ(0, memcmp(ref, out, n)) << c.what;
        }
        free(ref);
    }
}

// Damaged copies of a real file: whatever the decoder decodes, the codec
// decodes to the same pixels.
TEST(PngDecode, DamagedFilesNeverDiffer) {
    PngShape s{6, 8, 0, 40, 30, -1, 0};
    Bytes good = make_png(s, 77);
    std::mt19937 rng(3);
    for (int i = 0; i < 3000; i++) {
        Bytes bad = good;
        int edits = 1 + (int)(rng() % 3);
        for (int k = 0; k < edits; k++) bad[8 + rng() % (bad.size() - 8)] ^= (unsigned char)(1 + rng() % 255);
        Reference r = codec_reference(bad);
        check_against(r, "damaged " + std::to_string(i));
    }
}

// ---- The loader, which now decodes PNG files with the decoder, against
// the path it took before: the guards, then the codec alone.

struct Outcome {
    bool ok = false;
    int w = 0, h = 0;
    Bytes pixels;
    std::string message;
    int code = 0;
};

Outcome old_path(const Bytes &file, const std::string &name) {
    Outcome o;
    int format = sniff_format(file.data(), (long)file.size());
    if (!format) {
        o.message = "unsupported image format: " + name, o.code = QUILTRA_E_FORMAT;
        return o;
    }
    decode_guard g;
    if (const char *why = guard_decode(format, file.data(), file.size(), &g)) {
        free(g.copy);
        o.message = "cannot decode " + name + " (" + why + ")", o.code = QUILTRA_E_DECODE;
        return o;
    }
    const unsigned char *src = g.copy ? g.copy : file.data();
    int len = g.copy ? (int)g.copy_size : (int)file.size();
    const char *why = NULL;
    unsigned char *p = codec_decode(src, len, decode_budget(&g, file.size()), &o.w, &o.h, &why);
    free(g.copy);
    if (!p) {
        why = why && *why ? why : "unknown error";
        o.message = "cannot decode " + name + " (" + why + ")";
        o.code = strcmp(why, "outofmem") == 0 ? QUILTRA_E_MEMORY : QUILTRA_E_DECODE;
        return o;
    }
    o.ok = true;
    o.pixels.assign(p, p + (size_t)o.w * o.h * 4);
    free(p);
    return o;
}

Outcome new_path(const Bytes &file, const std::string &name) {
    Outcome o;
    rgba_image im = {};
    int format = 0;
    if (!decode_bytes(file.data(), file.size(), name.c_str(), &im, &format)) {
        o.message = quiltra_last_error(), o.code = quiltra_last_error_code();
        return o;
    }
    o.ok = true, o.w = im.width, o.h = im.height;
    o.pixels.assign(im.pixels, im.pixels + (size_t)o.w * o.h * 4);
    codec_release(im.pixels);
    return o;
}

void expect_same(const Bytes &file, const std::string &what) {
    Outcome want = old_path(file, "f.png"), got = new_path(file, "f.png");
    ASSERT_EQ(got.ok, want.ok) << what << ": " << (got.ok ? want.message : got.message);
    if (want.ok) {
        EXPECT_EQ(got.w, want.w) << what;
        EXPECT_EQ(got.h, want.h) << what;
        EXPECT_TRUE(got.pixels == want.pixels) << what << ": pixels differ";
    } else {
        EXPECT_EQ(got.message, want.message) << what;
        EXPECT_EQ(got.code, want.code) << what;
    }
}

// Files of every kind: generated ones of every type and interlace, large
// enough that their blocks go through a recycle bin, damaged copies of one,
// and the corpus when it is there.
std::vector<std::pair<std::string, Bytes>> loader_files() {
    std::vector<std::pair<std::string, Bytes>> files;
    uint32_t seed = 9000;
    for (auto &t : k_types)
        for (int interlace = 0; interlace < 2; interlace++) {
            PngShape s{t[0], t[1], interlace, 301, 203, -1, !(t[0] & 4)};
            if (t[0] == 3) s.palette = 1 << t[1];
            files.push_back({"type " + std::to_string(t[0]) + "/" + std::to_string(t[1]) + " interlace " +
                                 std::to_string(interlace),
                             make_png(s, seed++)});
        }
    Bytes good = make_png(PngShape{6, 8, 0, 40, 30, -1, 0}, 78);
    std::mt19937 rng(4);
    for (int i = 0; i < 400; i++) {
        Bytes bad = good;
        bad[8 + rng() % (bad.size() - 8)] ^= (unsigned char)(1 + rng() % 255);
        files.push_back({"damaged " + std::to_string(i), bad});
    }
    std::filesystem::path dir = std::filesystem::path(QUILTRA_CORPUS_DIR) / "png";
    if (std::filesystem::is_directory(dir)) {
        for (auto &e : std::filesystem::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file() || e.path().extension() != ".png") continue;
            std::ifstream in(e.path(), std::ios::binary);
            files.push_back({e.path().string(), Bytes((std::istreambuf_iterator<char>(in)),
                                                      std::istreambuf_iterator<char>())});
        }
    } else {
        printf("no corpus at %s: generated and damaged files only\n", dir.string().c_str());
    }
    return files;
}

TEST(PngLoader, GivesTheOldPathsPixelsAndMessages) {
    for (auto &f : loader_files()) expect_same(f.second, f.first);
}

// Blocks taken from a recycle bin hold old bytes: the pixels must not
// depend on them.
TEST(PngLoader, BlocksFromARecycleBinOfOldBytesChangeNothing) {
    recycle_bin bin;
    recycle_open(&bin, 64u << 20);
    for (size_t size = 64u << 10; size <= (8u << 20); size += size / 3) {
        void *p = malloc(size);
        memset(p, 0xA5, size);
        recycle_free(&bin, p);
    }
    recycle_bin *old = codec_use_bin(&bin);
    for (auto &f : loader_files()) expect_same(f.second, f.first + " (recycled blocks)");
    codec_use_bin(old);
    recycle_close(&bin);
}

// The codec's thread settings reach the decoder through the loader.
TEST(PngLoader, FollowsTheCodecsSettings) {
    for (int setting = 0; setting < 3; setting++)
        for (int color : {2, 6}) {
            PngShape s{color, 8, setting == 1, 13, 11, -1, color == 2, 256, true};
            Bytes png = make_png(s, (uint32_t)(300 + color + setting));
            stbi_set_flip_vertically_on_load_thread(setting == 0);
            stbi_convert_iphone_png_to_rgb_thread(setting >= 1);
            stbi_set_unpremultiply_on_load_thread(setting == 2);
            expect_same(png, "setting " + std::to_string(setting));
            stbi_set_flip_vertically_on_load_thread(0);
            stbi_convert_iphone_png_to_rgb_thread(0);
            stbi_set_unpremultiply_on_load_thread(0);
        }
}

}  // namespace
