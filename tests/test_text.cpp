// The font guard, the text layout and its coverage, and the compositing
// rule of text, on the library's internal calls: a tiny font built in
// memory (tiny_font.h) for exact geometry and hostile variants, and the
// system's DejaVu Sans where it is installed.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernels.h"
#include "text.h"
#include "tiny_font.h"

namespace {

using bytes = std::vector<uint8_t>;
using tiny_font::offset_of;
using tiny_font::set16;

std::string guard_reason(bytes f) {
    font_facts facts;
    char why[128];
    return font_guard(f.data(), f.size(), &facts, why, sizeof why) ? "" : why;
}

struct open_font {
    font_face face;
    int result;
    char why[128];
    explicit open_font(const bytes &f) { result = font_open_bytes(f.data(), f.size(), &face, why, sizeof why); }
    explicit open_font(const char *path) {
        int e;
        result = font_open_file(path, &face, why, sizeof why, &e);
    }
    ~open_font() { font_close(&face); }
};

bool have_dejavu() { return access(FONT_DEFAULT_PATH, R_OK) == 0; }

std::string scratch(const char *name) {
    const char *t = getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/quiltra-text-" + std::to_string(getpid()) + "-" + name;
}

// ---------------------------------------------------------------------------
// The guard

TEST(FontGuard, AcceptsTheTinyFontAndTheSystemFonts) {
    EXPECT_EQ(guard_reason(tiny_font::build()), "");
    EXPECT_EQ(guard_reason(tiny_font::build(FONT_MAX_DEPTH - 1)), "");
    const char *system_fonts[] = {FONT_DEFAULT_PATH, "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
                                  "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"};
    for (const char *p : system_fonts) {
        if (access(p, R_OK) != 0) {
            printf("not installed, not checked: %s\n", p);
            continue;
        }
        open_font f(p);
        EXPECT_EQ(f.result, FONT_OK) << p << ": " << f.why;
    }
}

// Each hostile variant of the tiny font with the reason it is refused for.
TEST(FontGuard, RefusesHostileFonts) {
    struct hostile {
        const char *name;
        void (*make)(bytes &f);
        const char *reason;
    };
    const hostile cases[] = {
        {"cut in its directory", [](bytes &f) { f.resize(40); }, "the font's table directory runs past the end"},
        {"no sfnt tag", [](bytes &f) { memcpy(&f[0], "wOFF", 4); }, "not a TrueType or OpenType font"},
        {"CFF flavour", [](bytes &f) { memcpy(&f[0], "OTTO", 4); }, "CFF outlines are not supported"},
        {"table past the end",
         [](bytes &f) { tiny_font::set16(f, tiny_font::entry_of(f, "glyf") + 12, 0x7FFF); },
         "the glyf table runs past the end"},
        {"no cmap", [](bytes &f) { memcpy(&f[tiny_font::entry_of(f, "cmap")], "cmaq", 4); },
         "the font has no cmap table"},
        {"no glyf", [](bytes &f) { memcpy(&f[tiny_font::entry_of(f, "glyf")], "glyq", 4); },
         "the font has no glyf table"},
        {"short head", [](bytes &f) { set16(f, tiny_font::entry_of(f, "head") + 14, 50); },
         "the head table is too short"},
        {"units per em 0", [](bytes &f) { set16(f, offset_of(f, "head") + 18, 0); },
         "units per em must be 16..16384"},
        {"loca format 2", [](bytes &f) { set16(f, offset_of(f, "head") + 50, 2); }, "unknown loca format 2"},
        {"no glyphs", [](bytes &f) { set16(f, offset_of(f, "maxp") + 4, 0); }, "the font has no glyphs"},
        {"no metrics", [](bytes &f) { set16(f, offset_of(f, "hhea") + 34, 0); },
         "the hhea table has no metrics"},
        {"short hmtx", [](bytes &f) { set16(f, tiny_font::entry_of(f, "hmtx") + 14, 10); },
         "the hmtx table is too short"},
        {"many cmap records", [](bytes &f) { set16(f, offset_of(f, "cmap") + 2, 900); },
         "the cmap table runs past the end"},
        {"no Unicode map", [](bytes &f) { set16(f, offset_of(f, "cmap") + 4, 1); },
         "the font has no Unicode character map"},
        {"cmap format 2", [](bytes &f) { set16(f, offset_of(f, "cmap") + 12, 2); }, "cmap format 2 is not supported"},
        {"cmap subtable elsewhere",
         [](bytes &f) { set16(f, offset_of(f, "cmap") + 8, 0x7FFF); }, "the cmap subtable runs past the end"},
        {"many cmap segments", [](bytes &f) { set16(f, offset_of(f, "cmap") + 12 + 6, 2000); },
         "the cmap subtable runs past the end"},
        {"glyph array beyond",
         // Segment 3's range offset: after the header, four arrays of six.
         [](bytes &f) { set16(f, offset_of(f, "cmap") + 12 + 16 + 6 * 6 + 2 * 3, 4000); },
         "a cmap segment runs past the end"},
        {"loca out of order", [](bytes &f) { set16(f, offset_of(f, "loca") + 2, 40); },
         "the loca offsets are out of order"},
        {"loca beyond glyf", [](bytes &f) { set16(f, offset_of(f, "loca") + 8, 4000); },
         "glyph 3 lies beyond the glyf table"},
        {"contours out of order",
         [](bytes &f) {
             // Glyph 0 with two contours ending at 3 and 3.
             size_t g = offset_of(f, "glyf");
             set16(f, g, 2);
         },
         "glyph 0: contour ends out of order"},
        {"points past the glyph", [](bytes &f) { set16(f, offset_of(f, "glyf") + 10, 200); },
         "glyph 0 runs past its end"},
        {"composite cycle",
         [](bytes &f) {
             size_t g = offset_of(f, "glyf") + 2 * ((size_t)f[offset_of(f, "loca") + 6] << 8 | f[offset_of(f, "loca") + 7]);
             set16(f, g + 12, 3);  // glyph 3 made of itself
         },
         "glyph 3: composite glyphs form a cycle"},
        {"composite out of range",
         [](bytes &f) {
             size_t g = offset_of(f, "glyf") + 2 * ((size_t)f[offset_of(f, "loca") + 6] << 8 | f[offset_of(f, "loca") + 7]);
             set16(f, g + 14, 0x7FFF);  // shifted by 32767 units
         },
         "glyph 3: a component lies out of range"},
        {"kern pairs past the end", [](bytes &f) { set16(f, offset_of(f, "kern") + 10, 100); },
         "the kern table runs past the end"},
    };
    for (const hostile &c : cases) {
        bytes f = tiny_font::build();
        c.make(f);
        EXPECT_EQ(guard_reason(f), c.reason) << c.name;
        open_font o(f);
        EXPECT_EQ(o.result, FONT_BAD) << c.name;
        EXPECT_EQ(o.face.tt, nullptr) << c.name;
    }
    EXPECT_EQ(guard_reason(tiny_font::build(0, true)), "glyph 0: a contour ends off the curve");
    bytes deep = tiny_font::build(FONT_MAX_DEPTH);
    EXPECT_EQ(guard_reason(deep), "glyph " + std::to_string(3 + FONT_MAX_DEPTH) + ": composite nesting too deep");
}

// Every cut and every byte set to 0x00, 0x7F and 0xFF: the guard either
// refuses the font or text draws from it, never crashing (the sanitizer
// builds run this too).
TEST(FontGuard, EveryCutAndByteChangeIsSafe) {
    const bytes good = tiny_font::build(2);
    const char *text = "AB.C\xe2\x96\x88 x\nA";
    auto try_font = [&](const bytes &f) {
        open_font o(f);
        if (o.result != FONT_OK) return;
        for (int size : {7, 40}) {
            text_mask m;
            int r = text_draw(&o.face, text, strlen(text), size, size == 7 ? 0 : 50, &m);
            EXPECT_TRUE(r == TEXT_OK || r == TEXT_TOO_LARGE || r == TEXT_TOO_COMPLEX) << r;
            text_free(&m);
        }
    };
    for (size_t n = 0; n < good.size(); n++) try_font(bytes(good.begin(), good.begin() + (long)n));
    for (size_t i = 0; i < good.size(); i++)
        for (uint8_t v : {0x00, 0x7F, 0xFF}) {
            bytes f = good;
            f[i] = v;
            try_font(f);
        }
}

// stb_truetype searches a format 4 map with the subtable's own search
// fields; the guard rewrites them from the segment count.
TEST(FontGuard, RewritesTheCmapSearchFields) {
    bytes f = tiny_font::build();
    size_t sub = offset_of(f, "cmap") + 12;
    set16(f, sub + 8, 0xFFFE), set16(f, sub + 10, 15), set16(f, sub + 12, 0xFFF0);
    open_font o(f);
    ASSERT_EQ(o.result, FONT_OK) << o.why;
    const struct {
        uint32_t cp;
        int glyph;
    } map[] = {{'.', 2}, {'A', 1}, {'B', 3}, {'C', 1}, {0x2588, 1}, {'D', 0}, {0x10000, 0}, {0x110000, 0}};
    for (auto m : map) EXPECT_EQ(tt_glyph(o.face.tt, m.cp, o.face.facts.glyph_count), m.glyph) << m.cp;
}

TEST(FontFile, OpensAndRefusesFiles) {
    std::string good = scratch("good.ttf"), big = scratch("big.ttf"), fifo = scratch("fifo");
    bytes f = tiny_font::build();
    FILE *w = fopen(good.c_str(), "wb");
    ASSERT_TRUE(w);
    fwrite(f.data(), 1, f.size(), w);
    fclose(w);
    ASSERT_EQ(truncate(big.c_str(), 0), -1);  // not there yet
    int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)FONT_MAX_BYTES + 1), 0);
    close(fd);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        int result, sys_errno;
    } cases[] = {{good, FONT_OK, 0},          {scratch("missing.ttf"), FONT_NO_FILE, ENOENT},
                 {"/", FONT_NO_FILE, EISDIR}, {fifo, FONT_NO_FILE, EINVAL},
                 {big, FONT_TOO_LARGE, 0},    {"/dev/null", FONT_NO_FILE, EINVAL}};
    for (auto &c : cases) {
        font_face face;
        char why[128];
        int e = -1;
        EXPECT_EQ(font_open_file(c.path.c_str(), &face, why, sizeof why, &e), c.result) << c.path;
        EXPECT_EQ(e, c.sys_errno) << c.path;
        font_close(&face);
    }
    unlink(good.c_str()), unlink(big.c_str()), unlink(fifo.c_str());
}

// ---------------------------------------------------------------------------
// UTF-8

TEST(Utf8, ReplacesEachIllFormedPartOnce) {
    const struct {
        const char *in;
        std::vector<uint32_t> out;
    } cases[] = {
        {"abc", {'a', 'b', 'c'}},
        {"\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80", {0xE9, 0x2026, 0x1F600}},
        {"\xe2\x82", {0xFFFD}},                          // cut sequence
        {"\xe2\x82x", {0xFFFD, 'x'}},
        {"\xff\xfe", {0xFFFD, 0xFFFD}},                  // never a lead byte
        {"\xc0\xaf", {0xFFFD, 0xFFFD}},                  // overlong
        {"\xe0\x80\xaf", {0xFFFD, 0xFFFD, 0xFFFD}},      // overlong three-byte
        {"\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},      // surrogate
        {"\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // beyond U+10FFFF
        {"\xf4\x8f\xbf\xbf", {0x10FFFF}},
        {"\x80z", {0xFFFD, 'z'}},                        // lone continuation
        {"\xf0\x9f\x98", {0xFFFD}},
    };
    for (auto &c : cases) {
        size_t n = strlen(c.in);
        std::vector<uint32_t> out(n);
        out.resize(utf8_decode((const unsigned char *)c.in, n, out.data()));
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(Template, ExpandsItsFields) {
    const struct {
        const char *tmpl;
        size_t size;
        const char *out;
        size_t len;
    } cases[] = {
        {"%f", 64, "IMG_1.jpg", 9},
        {"#%n: %wx%h %%f", 64, "#7: 640x480 %f", 14},
        {"%q %", 64, "%q %", 4},
        {"", 64, "", 0},
        {"%f!", 6, "IMG_1", 10},
    };
    for (auto &c : cases) {
        char out[64];
        EXPECT_EQ(text_expand(c.tmpl, "IMG_1.jpg", 7, 640, 480, out, c.size), c.len) << c.tmpl;
        EXPECT_STREQ(out, c.out) << c.tmpl;
    }
    // A cut never splits a character: "é" is two bytes.
    char out[8];
    EXPECT_EQ(text_expand("%f", "caf\xc3\xa9s", 0, 0, 0, out, 5), 6u);
    EXPECT_STREQ(out, "caf");
    EXPECT_EQ(text_expand("ab%nc", "", 12345, 0, 0, out, 5), 8u);
    EXPECT_STREQ(out, "ab12");
}

// ---------------------------------------------------------------------------
// Layout and coverage on the tiny font: at size 16 a font unit is 1/64
// pixel, so 'A' is 16 pixels wide, the kerning of "AA" -2 pixels, and the
// baseline lies 12 pixels down.

struct tiny : ::testing::Test {
    bytes f = tiny_font::build();
    font_face face;
    void SetUp() override {
        char why[128];
        ASSERT_EQ(font_open_bytes(f.data(), f.size(), &face, why, sizeof why), FONT_OK) << why;
    }
    void TearDown() override { font_close(&face); }
    text_mask draw(const char *s, int size = 16, int max_width = 0) {
        text_mask m;
        EXPECT_EQ(text_draw(&face, s, strlen(s), size, max_width, &m), TEXT_OK) << s;
        return m;
    }
};

TEST_F(tiny, BoxesFollowAdvancesKerningAndLines) {
    const struct {
        const char *text;
        int size, max_width, width, height, lines;
    } cases[] = {
        {"A", 16, 0, 16, 16, 1},
        {"AA", 16, 0, 30, 16, 1},           // 2 * 1024 - 128 units
        {"AB", 16, 0, 32, 16, 1},           // no pair for A B
        {".", 16, 0, 8, 16, 1},
        {"", 16, 0, 0, 16, 1},
        {"A\nAA\n", 16, 0, 30, 48, 3},
        {"A\tA", 16, 0, 16 + 10 + 16, 16, 1},   // tab as a space: the missing glyph's 640 units
        {"A\x01\x7f" "A", 16, 0, 30, 16, 1},    // controls dropped, so the pair kerns
        {"A", 5, 0, 5, 5, 1},
        {"A", 3, 0, 3, 3, 1},
        {"AAAA", 16, 40, 40, 16, 1},       // 'A' then "..." (3 * 8 pixels)
        {"AAAA", 16, 20, 0, 16, 1},        // not even the ellipsis fits
        {"AAAA", 16, 58, 58, 16, 1},        // fits whole: 58 pixels
        {"A A A", 16, 50, 40, 16, 1},       // the space before the cut is dropped
    };
    for (auto &c : cases) {
        int w = -1, h = -1, lines = -1;
        ASSERT_EQ(text_measure(&face, c.text, strlen(c.text), c.size, c.max_width, &w, &h, &lines), TEXT_OK);
        EXPECT_EQ(w, c.width) << c.text << " at " << c.size << ", " << c.max_width;
        EXPECT_EQ(h, c.height) << c.text;
        EXPECT_EQ(lines, c.lines) << c.text;
        text_mask m = draw(c.text, c.size, c.max_width);
        EXPECT_EQ(m.box_width, w);
        EXPECT_EQ(m.box_height, h);
        EXPECT_EQ(m.lines, lines);
        if (c.max_width > 0) {
            EXPECT_LE(m.width, c.max_width) << c.text;
        }
        text_free(&m);
    }
}

TEST_F(tiny, FullGlyphsCoverTheirBoxWhole) {
    // "A" at 16: rows 0..15, columns 0..15 at 255; "AA" overlaps by two
    // columns, where the coverages add (and stay 255).
    text_mask m = draw("AA");
    ASSERT_EQ(m.width, 30);
    ASSERT_EQ(m.height, 16);
    ASSERT_EQ(m.origin_x, 0);
    ASSERT_EQ(m.origin_y, 0);
    for (int i = 0; i < 30 * 16; i++) ASSERT_EQ(m.coverage[i], 255) << i;
    text_free(&m);
    // '.' is a 4 x 4 square from column 2, rows 8..11 (the baseline at 12).
    m = draw(".");
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(m.coverage[y * 8 + x], x >= 2 && x < 6 && y >= 8 && y < 12 ? 255 : 0) << x << "," << y;
    text_free(&m);
    // At size 8, '.' covers half a pixel less: 128..384 units are 1..3
    // pixels: whole; and a sub-pixel pen gives partial columns.
    m = draw("A.", 8);  // pen 8 pixels, '.' from column 9
    EXPECT_EQ(m.coverage[4 * m.width + 9], 255);
    EXPECT_EQ(m.coverage[4 * m.width + 8], 0);
    text_free(&m);
}

// The rule: a text pixel is (R, G, B, round(A * coverage / 255)) composited
// by the overlay rule; on fully covered pixels that is the overlay of a
// plain image of the colour.
TEST(TextRule, AlphaIsRoundedProduct) {
    for (unsigned a = 0; a < 256; a++)
        for (unsigned c = 0; c < 256; c++) {
            unsigned want = (unsigned)(a * c / 255.0 + 0.5);
            ASSERT_EQ(text_alpha(a, c), want) << a << " " << c;
        }
}

TEST_F(tiny, FullCoverageCompositesAsAPlainImage) {
    text_mask m = draw("AB");  // 32 x 16, all 255
    const int W = 40, H = 20;
    const uint32_t colours[] = {0xFF0000FF, 0x20406080, 0x00000000, 0xFFFFFF01};
    const double opacities[] = {1.0, 0.5, 0.0, 0.3};
    for (uint32_t colour : colours)
        for (double opacity : opacities) {
            std::vector<unsigned char> canvas(W * H * 4), want;
            for (size_t i = 0; i < canvas.size(); i++) canvas[i] = (unsigned char)(i * 37 % 251);
            want = canvas;
            text_composite(canvas.data(), W, H, &m, 5, 3, colour, opacity, 0, 0, W, H);
            std::vector<unsigned char> plain(32 * 4);
            for (int i = 0; i < 32; i++) {
                plain[i * 4] = (unsigned char)(colour >> 24), plain[i * 4 + 1] = (unsigned char)(colour >> 16);
                plain[i * 4 + 2] = (unsigned char)(colour >> 8), plain[i * 4 + 3] = (unsigned char)colour;
            }
            overlay_weights w;
            overlay_weights_init(&w, opacity);
            for (int y = 3; y < 19; y++) overlay_span(&want[pixel_offset(5, y, W)], plain.data(), 32, &w);
            EXPECT_EQ(canvas, want) << std::hex << colour << " " << opacity;
        }
    // The clip rectangle and the canvas's edges cut the mask.
    std::vector<unsigned char> canvas(W * H * 4, 0), want(W * H * 4, 0);
    text_composite(canvas.data(), W, H, &m, 30, -5, 0xFFFFFFFF, 1.0, 0, 0, 35, H);
    for (int y = 0; y < 11; y++)
        for (int x = 30; x < 35; x++) memset(&want[pixel_offset(x, y, W)], 255, 4);
    EXPECT_EQ(canvas, want);
    text_free(&m);
}

// ---------------------------------------------------------------------------
// Limits

TEST_F(tiny, RefusesWhatIsBeyondTheLimits) {
    std::string long_text(TEXT_MAX_BYTES + 1, 'A');
    std::string wide(TEXT_MAX_BYTES, 'A');
    const struct {
        std::string text;
        int size, result;
    } cases[] = {{"A", 0, TEXT_BAD_SIZE},
                 {"A", TEXT_MAX_SIZE + 1, TEXT_BAD_SIZE},
                 {"A", TEXT_MAX_SIZE, TEXT_OK},
                 {long_text, 16, TEXT_TOO_LONG},
                 {wide, TEXT_MAX_SIZE, TEXT_TOO_LARGE},
                 {std::string(TEXT_MAX_BYTES / 2, '\n'), TEXT_MAX_SIZE, TEXT_TOO_LARGE}};
    for (auto &c : cases) {
        text_mask m;
        EXPECT_EQ(text_draw(&face, c.text.data(), c.text.size(), c.size, 0, &m), c.result) << c.text.size();
        if (c.result != TEXT_OK) {
            EXPECT_EQ(m.coverage, nullptr);
        }
        text_free(&m);
    }
}

// ---------------------------------------------------------------------------
// DejaVu Sans: what a caption or watermark draws.

TEST(DejaVu, CaptionsAreCutAndTheSameOnEveryThread) {
    if (!have_dejavu()) GTEST_SKIP() << "fonts-dejavu-core is not installed (" FONT_DEFAULT_PATH ")";
    open_font o(FONT_DEFAULT_PATH);
    ASSERT_EQ(o.result, FONT_OK) << o.why;
    const char *text = "IMG_0042.jpg \xc2\xa9 2027 AVATAR Wa \xe2\x80\xa6 \xff\nline two";
    text_mask m;
    ASSERT_EQ(text_draw(&o.face, text, strlen(text), 14, 0, &m), TEXT_OK);
    EXPECT_EQ(m.lines, 2);
    EXPECT_GT(m.box_width, 100);
    int ink = 0;
    for (int i = 0; i < m.width * m.height; i++) ink += m.coverage[i] > 0;
    EXPECT_GT(ink, 200);
    // Cut to 80 pixels: every line fits, the first ends in the ellipsis.
    text_mask cut;
    ASSERT_EQ(text_draw(&o.face, text, strlen(text), 14, 80, &cut), TEXT_OK);
    EXPECT_LE(cut.box_width, 80);
    EXPECT_LE(cut.width, 80);
    // The same bytes drawn on four threads at once.
    std::vector<std::thread> threads;
    std::vector<int> same(4, 0);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            text_mask again;
            if (text_draw(&o.face, text, strlen(text), 14, 0, &again) == TEXT_OK)
                same[t] = again.width == m.width && again.height == m.height &&
                          !memcmp(again.coverage, m.coverage, (size_t)m.width * m.height);
            text_free(&again);
        });
    for (auto &t : threads) t.join();
    for (int t = 0; t < 4; t++) EXPECT_TRUE(same[t]) << t;
    text_free(&m);
    text_free(&cut);
}

}  // namespace
