// quiltra_overlay: the pixel rule, canvas growth and clipping, and every
// failure path.
#include "support.h"
#include "calls.h"

#include <float.h>
#include <limits.h>
#include <math.h>

// Outside the sanitizer build the test program stands in for calloc, so a
// test can see the largest block the library asked for.
#if !defined(__SANITIZE_ADDRESS__)
#define WATCH_CALLOC 1
extern "C" void *__libc_calloc(size_t count, size_t size);
static size_t s_largest_calloc;
extern "C" void *calloc(size_t count, size_t size) {
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) total = SIZE_MAX;
    if (total > s_largest_calloc) s_largest_calloc = total;
    return __libc_calloc(count, size);
}
#endif

class Overlay : public Scratch {
protected:
    // Runs the overlay to a PNG and decodes the result.
    Image run(const Image &base, const Image &top, int x, int y, float opacity) {
        std::string b = write_png("base.png", base), t = write_png("top.png", top);
        std::string out = path("out.png");
        remove(out.c_str());
        EXPECT_EQ(quiltra_overlay(b.c_str(), t.c_str(), out.c_str(), x, y, opacity), 1) << last_error();
        EXPECT_EQ(last_error(), "");
        return load(out);
    }
};

namespace {
struct Px {
    uint8_t r, g, b, a;
};
Image one(Px p) { return solid(1, 1, p.r, p.g, p.b, p.a); }
std::string str(Px p) { return pixel_str(&p.r); }
}  // namespace

// One overlay pixel on one canvas pixel, either on the base (overlay at
// (0, 0)) or beyond it (overlay at (1, 0), over zero-filled canvas).
TEST_F(Overlay, PixelRule) {
    const float inf = INFINITY;
    struct Case {
        Px base;
        bool outside;  // the overlay lands beyond the 1 x 1 base
        Px top;
        float opacity;
        Px want;
    };
    const Px opaque = {12, 34, 56, 255};
    const Case cases[] = {
        // Opaque at full opacity: replaces whatever is underneath.
        {{200, 100, 50, 255}, false, opaque, 1.0f, opaque},
        {{10, 20, 30, 77}, false, opaque, 1.0f, opaque},
        {{255, 255, 255, 0}, false, opaque, 1.0f, opaque},
        {{0, 0, 0, 0}, true, opaque, 1.0f, opaque},
        // Above 1 clamps to 1.
        {{200, 100, 50, 255}, false, opaque, 2.5f, opaque},
        {{10, 20, 30, 77}, false, opaque, 2.5f, opaque},
        {{0, 0, 0, 0}, true, opaque, FLT_MAX, opaque},
        {{10, 20, 30, 77}, false, opaque, inf, opaque},
        {{255, 0, 0, 128}, false, {0, 0, 255, 128}, 2.5f, {85, 0, 170, 192}},
        // Zero or negative opacity: the base stays, transparent stays (0,0,0,0).
        {{200, 100, 50, 77}, false, opaque, 0.0f, {200, 100, 50, 77}},
        {{200, 100, 50, 77}, false, opaque, -0.0f, {200, 100, 50, 77}},
        {{200, 100, 50, 77}, false, opaque, -1.0f, {200, 100, 50, 77}},
        {{1, 2, 3, 255}, false, opaque, -inf, {1, 2, 3, 255}},
        {{0, 0, 0, 0}, true, opaque, 0.0f, {0, 0, 0, 0}},
        {{0, 0, 0, 0}, true, opaque, -3.0f, {0, 0, 0, 0}},
        // An overlay alpha of 0 leaves a visible pixel alone...
        {{200, 100, 50, 77}, false, {12, 34, 56, 0}, 1.0f, {200, 100, 50, 77}},
        {{1, 2, 3, 255}, false, {255, 255, 255, 0}, 1.0f, {1, 2, 3, 255}},
        // ...and turns a coloured but transparent one into transparent black.
        {{9, 8, 7, 0}, false, {12, 34, 56, 0}, 1.0f, {0, 0, 0, 0}},
        {{9, 8, 7, 0}, false, opaque, 0.0f, {0, 0, 0, 0}},
        // Worked examples.
        {{200, 100, 50, 255}, false, {0, 0, 255, 255}, 0.5f, {100, 50, 153, 255}},
        {{255, 0, 0, 128}, false, {0, 0, 255, 128}, 1.0f, {85, 0, 170, 192}},
        {{0, 0, 0, 0}, true, {10, 20, 30, 200}, 0.5f, {10, 20, 30, 100}},
        // Halves decided by double precision in the given order, and by
        // the single-precision opacity (0.45f is just below 0.45).
        {{0, 0, 0, 0}, true, {40, 50, 60, 22}, 0.75f, {40, 50, 60, 16}},
        {{0, 0, 0, 0}, true, {40, 50, 60, 10}, 0.45f, {40, 50, 60, 4}},
        // The same over a transparent base pixel inside the base.
        {{0, 0, 0, 0}, false, {10, 20, 30, 200}, 0.5f, {10, 20, 30, 100}},
    };
    for (const Case &c : cases) {
        int x = c.outside ? 1 : 0;
        Image got = run(one(c.base), one(c.top), x, 0, c.opacity);
        ASSERT_EQ(got.width, x + 1);
        ASSERT_EQ(got.height, 1);
        EXPECT_EQ(pixel_str(got.at(x, 0)), str(c.want))
            << str(c.top) << " over " << (c.outside ? "nothing" : str(c.base)) << " at " << c.opacity;
        if (c.outside) EXPECT_PIXEL(got, 0, 0, c.base.r, c.base.g, c.base.b, c.base.a);
    }
}

namespace {
// The pixel rule read on its own: source-over on straight alpha, every step
// an IEEE double operation in the stated order, bytes rounded by adding 0.5
// and truncating.
uint8_t byte_of(double v) {
    v = v * 255.0 + 0.5;
    return v >= 255.0 ? 255 : v <= 0.0 ? 0 : (uint8_t)(int)v;
}
void source_over(uint8_t *d, const uint8_t *s, float opacity) {
    double op = opacity < 0.0f ? 0.0 : opacity > 1.0f ? 1.0 : (double)opacity;
    double t = (s[3] / 255.0) * op;
    double u = d[3] / 255.0;
    double a = (1.0 - t) * u + t;
    if (a > 1.0) a = 1.0;
    for (int c = 0; c < 3; c++) {
        double k = a <= 0.0 ? 0.0 : (((d[c] / 255.0) * u) * (1.0 - t) + (s[c] / 255.0) * t) / a;
        d[c] = byte_of(k > 1.0 ? 1.0 : k);
    }
    d[3] = byte_of(a);
}
// Every byte value shows up in each channel across a 16 x 16 image.
Image mixed(int w, int h, unsigned seed) {
    Image im = solid(w, h, 0, 0, 0, 0);
    for (size_t i = 0; i < im.pixels.size(); i++) {
        seed = seed * 1103515245u + 12345u;
        im.pixels[i] = (uint8_t)(seed >> 16);
    }
    for (int x = 0; x < w; x++) im.at(x, 0)[3] = (uint8_t)(x * 17);  // 0, 17 ... 255
    return im;
}
}  // namespace

// Many pixel pairs at awkward opacities against the rule read on its own.
TEST_F(Overlay, PixelRuleSweep) {
    const float opacities[] = {1.0f, 0.5f, 0.45f, 0.75f, 1.0f / 3.0f, 0.1f, 0.999f, 1e-6f};
    Image base = mixed(16, 16, 1), top = mixed(16, 16, 2);
    for (float op : opacities) {
        Image want = base;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) source_over(want.at(x, y), top.at(x, y), op);
        Image got = run(base, top, 0, 0, op);
        ASSERT_EQ(got.width, 16);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                ASSERT_EQ(pixel_str(got.at(x, y)), pixel_str(want.at(x, y)))
                    << "at (" << x << ", " << y << "), opacity " << op << ", " << pixel_str(base.at(x, y))
                    << " under " << pixel_str(top.at(x, y));
    }
}

// Canvas growth and clipping: an opaque overlay at full opacity paints its
// pixels, so the expected canvas is the base, grown and painted.
TEST_F(Overlay, CanvasAndClipping) {
    struct Case {
        int w, h, x, y;     // overlay size and offset on a 100 x 80 base
        int cw, ch;         // expected canvas
    };
    const Case cases[] = {
        {50, 50, 70, 60, 120, 110},
        {10, 10, 150, 0, 160, 80},
        {50, 50, -20, -10, 100, 80},
        {50, 50, -60, 0, 100, 80},
        {50, 50, -60, 100, 100, 150},
        {50, 50, -50, -50, 100, 80},
        {50, 50, 0, 0, 100, 80},
        {50, 50, 100, 80, 150, 130},
        {50, 50, 0, -49, 100, 80},
        {10, 10, INT_MIN, INT_MIN, 100, 80},
        {10, 10, INT_MIN, 5, 100, 80},
    };
    Image base = solid(100, 80, 0, 0, 0, 255);
    for (int y = 0; y < 80; y++)
        for (int x = 0; x < 100; x++) base.at(x, y)[0] = (uint8_t)x, base.at(x, y)[1] = (uint8_t)y;
    for (const Case &c : cases) {
        Image top = solid(c.w, c.h, 0, 0, 200, 255);
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++) top.at(x, y)[0] = (uint8_t)x, top.at(x, y)[1] = (uint8_t)y;
        Image want = solid(c.cw, c.ch, 0, 0, 0, 0);
        for (int y = 0; y < 80; y++) memcpy(want.at(0, y), base.at(0, y), 100 * 4);
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++) {
                int64_t cx = (int64_t)c.x + x, cy = (int64_t)c.y + y;
                if (cx >= 0 && cy >= 0) memcpy(want.at((int)cx, (int)cy), top.at(x, y), 4);
            }
        Image got = run(base, top, c.x, c.y, 1.0f);
        std::string where = "overlay " + std::to_string(c.w) + "x" + std::to_string(c.h) + " at (" +
                            std::to_string(c.x) + ", " + std::to_string(c.y) + ")";
        ASSERT_EQ(got.width, c.cw) << where;
        ASSERT_EQ(got.height, c.ch) << where;
        EXPECT_TRUE(got.pixels == want.pixels) << where;
        if (c.x == -20 && c.y == -10) EXPECT_PIXEL(got, 0, 0, 20, 10, 200, 255);
    }
}

TEST_F(Overlay, NullArgumentsOpenNothing) {
    // The other paths name missing files: opening any would change the text.
    std::string missing = path("missing.png");
    const char *m = missing.c_str();
    const char *args[][3] = {{nullptr, m, m}, {m, nullptr, m}, {m, m, nullptr}, {nullptr, nullptr, nullptr}};
    for (auto &a : args) {
        EXPECT_EQ(quiltra_overlay(a[0], a[1], a[2], 0, 0, 1.0f), 0);
        EXPECT_EQ(last_error(), "overlay: NULL input/output");
    }
}

TEST_F(Overlay, LoadFailuresNameTheirFile) {
    std::string good = write_png("good.png", solid(2, 2, 1, 2, 3, 255));
    std::string a = path("a.png"), b = path("b.png"), out = path("out.png");
    EXPECT_EQ(quiltra_overlay(a.c_str(), b.c_str(), out.c_str(), 0, 0, 1.0f), 0);
    EXPECT_EQ(last_error(), "cannot read " + a);
    EXPECT_EQ(quiltra_overlay(good.c_str(), b.c_str(), out.c_str(), 0, 0, 1.0f), 0);
    EXPECT_EQ(last_error(), "cannot read " + b);
    EXPECT_EQ(quiltra_overlay(a.c_str(), good.c_str(), out.c_str(), 0, 0, 1.0f), 0);
    EXPECT_EQ(last_error(), "cannot read " + a);
    EXPECT_FALSE(exists(out));
}

TEST_F(Overlay, UnwritableOutput) {
    std::string base = write_png("base.png", solid(2, 2, 1, 2, 3, 255));
    ASSERT_EQ(mkdir(path("taken.png").c_str(), 0700), 0);
    for (std::string out : {path("no/such/dir/out.png"), path("no/out.jpg"), path("no/out.bmp"),
                            path("no/out"), path("taken.png")}) {
        EXPECT_EQ(quiltra_overlay(base.c_str(), base.c_str(), out.c_str(), 0, 0, 1.0f), 0) << out;
        EXPECT_EQ(last_error(), "overlay: cannot write " + out);
    }
}

// An offset that pushes the overlay's far edge past the int range is
// refused before any canvas is asked for.
TEST_F(Overlay, OffsetBeyondIntRange) {
    std::string base = write_png("base.png", solid(100, 80, 1, 2, 3, 255));
    std::string top = write_png("top.png", solid(10, 10, 4, 5, 6, 255));
    std::string out = path("out.png");
#ifdef WATCH_CALLOC
    // The watch sees the library's canvas: 1010 x 80 pixels here, larger
    // than any block the codec asks for.
    s_largest_calloc = 0;
    ASSERT_EQ(quiltra_overlay(base.c_str(), top.c_str(), out.c_str(), 1000, 0, 1.0f), 1) << last_error();
    EXPECT_EQ(s_largest_calloc, (size_t)1010 * 80 * 4);
    remove(out.c_str());
#endif
    const int offsets[][2] = {{INT_MAX - 5, 0}, {0, INT_MAX - 5}, {INT_MAX, INT_MAX}, {INT_MAX - 9, 0}};
    for (auto &o : offsets) {
#ifdef WATCH_CALLOC
        s_largest_calloc = 0;
#endif
        EXPECT_EQ(quiltra_overlay(base.c_str(), top.c_str(), out.c_str(), o[0], o[1], 1.0f), 0);
        EXPECT_EQ(last_error(), "overlay: out of memory") << o[0] << ", " << o[1];
#ifdef WATCH_CALLOC
        EXPECT_LT(s_largest_calloc, (size_t)1 << 20) << "a canvas was asked for";
#endif
    }
    EXPECT_FALSE(exists(out));
}

// The inputs are read and closed before the output is written.
TEST_F(Overlay, OutputMayNameAnInput) {
    std::string base = write_png("base.png", solid(3, 2, 1, 2, 3, 255));
    std::string top = write_png("top.png", solid(1, 1, 9, 9, 9, 255));
    ASSERT_EQ(quiltra_overlay(base.c_str(), top.c_str(), base.c_str(), 1, 1, 1.0f), 1) << last_error();
    Image got = load(base);
    Image want = solid(3, 2, 1, 2, 3, 255);
    memcpy(want.at(1, 1), "\x09\x09\x09\xff", 4);
    EXPECT_EQ(got.pixels, want.pixels);
    ASSERT_EQ(quiltra_overlay(base.c_str(), top.c_str(), top.c_str(), 3, 0, 1.0f), 1) << last_error();
    got = load(top);
    ASSERT_EQ(got.width, 4);
    EXPECT_PIXEL(got, 3, 0, 9, 9, 9, 255);
    EXPECT_PIXEL(got, 1, 1, 9, 9, 9, 255);
}

// A NaN opacity is not settled: it must not crash, must give the same file
// every time, and turns each covered pixel's bytes to 0.
TEST_F(Overlay, NanOpacityIsHarmless) {
    std::string base = write_png("base.png", solid(4, 4, 100, 150, 200, 255));
    std::string top = write_png("top.png", solid(2, 2, 10, 20, 30, 128));
    for (float nan : {NAN, -NAN}) {
        std::string out1 = path("nan1.png"), out2 = path("nan2.png");
        ASSERT_EQ(quiltra_overlay(base.c_str(), top.c_str(), out1.c_str(), 3, 3, nan), 1) << last_error();
        ASSERT_EQ(quiltra_overlay(base.c_str(), top.c_str(), out2.c_str(), 3, 3, nan), 1) << last_error();
        EXPECT_EQ(read_file(out1), read_file(out2));
        Image got = load(out1);
        ASSERT_EQ(got.width, 5);
        ASSERT_EQ(got.height, 5);
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 5; x++) {
                if (x >= 3 && y >= 3) EXPECT_PIXEL(got, x, y, 0, 0, 0, 0);
                else if (x < 4 && y < 4) EXPECT_PIXEL(got, x, y, 100, 150, 200, 255);
                else EXPECT_PIXEL(got, x, y, 0, 0, 0, 0);
            }
    }
}

// ---- Placement options: anchor and clip (the _ex forms).

namespace {

TEST(OverlayPlacement, EachAnchorMeasuresInwardFromItsEdge) {
    // A 3 x 2 top on a 10 x 8 base at x = 1, y = 2: the centred axis puts
    // it at floor((10 - 3) / 2) + 1 = 4 and floor((8 - 2) / 2) + 2 = 5.
    struct Case {
        int anchor, x, y;
    } cases[] = {{0, 1, 2}, {QUILTRA_TOP_LEFT, 1, 2}, {QUILTRA_TOP, 4, 2},  {QUILTRA_TOP_RIGHT, 6, 2},
                 {QUILTRA_LEFT, 1, 5}, {QUILTRA_CENTRE, 4, 5}, {QUILTRA_RIGHT, 6, 5}, {QUILTRA_BOTTOM_LEFT, 1, 4},
                 {QUILTRA_BOTTOM, 4, 4}, {QUILTRA_BOTTOM_RIGHT, 6, 4}};
    Image base = fill(10, 8, 0x102030FF), top = fill(3, 2, 0xC86432FF);
    for (const Case &c : cases) {
        quiltra_options o = options();
        o.anchor = c.anchor;
        quiltra_image b = raw(base), t = raw(top);
        Image got = run([&](quiltra_output *out) { return quiltra_overlay_ex(&b, &t, out, 1, 2, 1.0f, &o); });
        Image want = base;
        paste(want, top, c.x, c.y);
        EXPECT_TRUE(same_image(got, want)) << "anchor " << c.anchor;
    }
}
TEST(OverlayPlacement, ClipKeepsTheBaseSizeElseTheCanvasGrows) {
    // Canvas size and the top's top-left; without clip the canvas grows
    // right and down only.
    struct Case {
        int anchor, x, y, clip, width, height, at_x, at_y;
    } cases[] = {
        {0, 8, 7, 1, 10, 8, 8, 7},   {0, 8, 7, 0, 11, 9, 8, 7},
        {QUILTRA_BOTTOM_RIGHT, -2, -1, 0, 12, 9, 9, 7},  // the right edge 2 px beyond the base's
        {QUILTRA_BOTTOM_RIGHT, -2, -1, 1, 10, 8, 9, 7},
        {0, -1, -1, 1, 10, 8, -1, -1}, {0, -1, -1, 0, 10, 8, -1, -1},
        {QUILTRA_BOTTOM_RIGHT, 20, 20, 1, 10, 8, -13, -14},  // entirely outside: the base alone
    };
    Image base = fill(10, 8, 0x102030FF), top = pattern(3, 2);
    for (auto &p : top.pixels) p = p ? p : 1;
    for (int i = 0; i < 6; i++) top.pixels[i * 4 + 3] = 255;
    for (const Case &c : cases) {
        quiltra_options o = options();
        o.anchor = c.anchor, o.clip = c.clip, o.background = 0x0000FF80;
        quiltra_image b = raw(base), t = raw(top);
        Image got = run([&](quiltra_output *out) { return quiltra_overlay_ex(&b, &t, out, c.x, c.y, 1.0f, &o); });
        Image want = fill(c.width, c.height, 0x0000FF80);
        paste(want, base, 0, 0);
        paste_clipped(want, top, c.at_x, c.at_y);
        EXPECT_TRUE(same_image(got, want)) << "anchor " << c.anchor << " at " << c.x << ", " << c.y << " clip " << c.clip;
    }
}

}  // namespace
