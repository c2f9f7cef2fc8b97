// quiltra_blend: the channel mix, the canvas, the output format and failures.
#include "support.h"

#include <cmath>

namespace {

class Blend : public Scratch {
protected:
    // Blends two images given as pixels (both written as PNG) into a PNG and
    // decodes the result; fails the test when the call fails.
    Image run(const Image &a, const Image &b, float alpha) {
        std::string pa = write_png("a.png", a), pb = write_png("b.png", b), out = path("out.png");
        EXPECT_EQ(quiltra_blend(pa.c_str(), pb.c_str(), out.c_str(), alpha), 1) << last_error();
        EXPECT_EQ(last_error(), "");
        return load(out);
    }
};

struct MixCase {
    uint8_t a[4], b[4];
    float alpha;
    uint8_t want[4];
};

// Each expected byte is b * alpha + a * (1 - alpha) + 0.5, truncated, worked
// out by hand with alpha as the float value widened to double.
const MixCase kMix[] = {
    {{255, 0, 0, 255}, {0, 0, 255, 255}, 0.25f, {191, 0, 64, 255}},  // 191.25, 63.75
    {{0, 0, 0, 0}, {5, 5, 5, 5}, 0.7f, {3, 3, 3, 3}},                // 0.699999988 * 5 = 3.4999...
    {{10, 21, 255, 255}, {0, 0, 0, 0}, 0.5f, {5, 11, 128, 128}},     // alpha averaged like a colour
    {{10, 20, 30, 40}, {200, 100, 50, 7}, 1.5f, {200, 100, 50, 7}},  // clamped to 1
    {{10, 20, 30, 40}, {200, 100, 50, 7}, -2.0f, {10, 20, 30, 40}},  // clamped to 0
    {{10, 20, 30, 40}, {200, 100, 50, 7}, 1.0f, {200, 100, 50, 7}},
    {{10, 20, 30, 40}, {200, 100, 50, 7}, 0.0f, {10, 20, 30, 40}},
    {{255, 255, 0, 1}, {254, 0, 255, 2}, 0.5f, {255, 128, 128, 2}},  // 254.5 + 0.5 = 255; 1.5 + 0.5 = 2
    {{0, 0, 0, 0}, {1, 3, 255, 100}, 0.1f, {0, 0, 26, 10}},          // weight 0.1000000015: 0.1, 0.3, 25.50000004, 10.00000015
};

TEST_F(Blend, MixesEveryChannelTable) {
    for (const MixCase &c : kMix) {
        SCOPED_TRACE("alpha " + std::to_string(c.alpha) + " a " + pixel_str(c.a) + " b " + pixel_str(c.b));
        Image a = solid(1, 1, c.a[0], c.a[1], c.a[2], c.a[3]);
        Image b = solid(1, 1, c.b[0], c.b[1], c.b[2], c.b[3]);
        Image out = run(a, b, c.alpha);
        ASSERT_EQ(out.width, 1);
        ASSERT_EQ(out.height, 1);
        EXPECT_PIXEL(out, 0, 0, c.want[0], c.want[1], c.want[2], c.want[3]);
    }
}

TEST_F(Blend, CanvasTakesTheLargerSidesAndFadesOneSidedParts) {
    Image a = solid(4, 2, 200, 100, 50, 255), b = solid(2, 3, 200, 100, 50, 255);
    Image out = run(a, b, 0.5f);
    ASSERT_EQ(out.width, 4);
    ASSERT_EQ(out.height, 3);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++) {
            bool in_a = x < 4 && y < 2, in_b = x < 2 && y < 3;
            SCOPED_TRACE("(" + std::to_string(x) + ", " + std::to_string(y) + ")");
            if (in_a && in_b) EXPECT_PIXEL(out, x, y, 200, 100, 50, 255);
            else if (in_a || in_b) EXPECT_PIXEL(out, x, y, 100, 50, 25, 128);
            else EXPECT_PIXEL(out, x, y, 0, 0, 0, 0);
        }
}

// With the weight clamped to an end, the canvas is the one image exactly
// inside its own extent and transparent black elsewhere, whichever is larger.
TEST_F(Blend, ClampedWeightKeepsOneImageExactly) {
    const struct { float alpha; bool keep_b; } cases[] = {{1.5f, true}, {1e30f, true}, {-2.0f, false}, {-0.0f, false}};
    Image a = pattern(5, 2), b = pattern(3, 4);
    for (int i = 0; i < (int)b.pixels.size(); i++) b.pixels[i] ^= 0x5A;
    for (auto c : cases) {
        SCOPED_TRACE("alpha " + std::to_string(c.alpha));
        Image want = solid(5, 4, 0, 0, 0, 0);
        paste(want, c.keep_b ? b : a, 0, 0);
        EXPECT_TRUE(same_image(run(a, b, c.alpha), want));
    }
}

// Every pixel of two overlapping patterns against the rule read directly:
// outside an image its channels are 0.
TEST_F(Blend, WholeCanvasMatchesTheRule) {
    Image a = pattern(7, 3), b = pattern(4, 6);
    for (size_t i = 0; i < b.pixels.size(); i++) b.pixels[i] = (uint8_t)(b.pixels[i] * 7 + 13);
    const float alpha = 0.3f;
    Image out = run(a, b, alpha);
    ASSERT_EQ(out.width, 7);
    ASSERT_EQ(out.height, 6);
    Image want = solid(7, 6, 0, 0, 0, 0);
    double w = alpha;
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 7; x++)
            for (int ch = 0; ch < 4; ch++) {
                double va = x < a.width && y < a.height ? a.at(x, y)[ch] : 0;
                double vb = x < b.width && y < b.height ? b.at(x, y)[ch] : 0;
                want.at(x, y)[ch] = (uint8_t)std::trunc(vb * w + va * (1.0 - w) + 0.5);
            }
    EXPECT_TRUE(same_image(out, want));
}

TEST_F(Blend, OutputFormatFromExtensionElseSecondInput) {
    Image im = solid(3, 2, 90, 60, 30, 255);
    std::string png = write_png("in.png", im), bmp = write_bmp("in.bmp", im), jpg = write_jpg("in.jpg", im);
    const struct { std::string a, b, out, want; } cases[] = {
        {bmp, png, "out", "png"},      {bmp, png, "out.xyz", "png"}, {png, bmp, "out.jpgx", "bmp"},
        {png, bmp, "out.PnG", "png"},  {png, png, "out.Bmp", "bmp"},
        {jpg, png, "out", "png"},      {jpg, png, "out.xyz", "png"}, {png, jpg, "out", "jpeg"},
        {bmp, png, "out.JPG", "jpeg"}, {jpg, png, "out.Bmp", "bmp"}, {jpg, jpg, "out.png", "png"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.a + " + " + c.b + " -> " + c.out);
        std::string out = path(c.out);
        ASSERT_EQ(quiltra_blend(c.a.c_str(), c.b.c_str(), out.c_str(), 0.5f), 1) << last_error();
        EXPECT_EQ(kind(out), c.want);
        EXPECT_EQ(load(out).width, 3);
    }
}

TEST_F(Blend, NullArgumentsFailBeforeAnyFileIsOpened) {
    // Had a file been opened, the loader's "cannot read" would stand instead.
    std::string gone = path("nowhere/a.png"), out = path("out.png");
    const char *p = gone.c_str(), *o = out.c_str();
    const struct { const char *a, *b, *out; } cases[] = {
        {nullptr, p, o}, {p, nullptr, o}, {p, p, nullptr}, {nullptr, nullptr, nullptr}};
    for (const auto &c : cases) {
        EXPECT_EQ(quiltra_blend(c.a, c.b, c.out, 0.5f), 0);
        EXPECT_EQ(last_error(), "blend: NULL input/output");
    }
    EXPECT_FALSE(exists(out));
}

TEST_F(Blend, LoadFailuresPassTheLoaderText) {
    std::string good = write_png("good.png", pattern(2, 2)), missing = path("missing.png");
    std::string text = write_bytes("text.png", "hello");
    std::string out = path("out.png");
    const struct { std::string a, b, want; } cases[] = {
        {missing, good, "cannot read " + missing},
        {good, missing, "cannot read " + missing},  // the first image was decoded and is released
        {good, text, "unsupported image format: " + text},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(quiltra_blend(c.a.c_str(), c.b.c_str(), out.c_str(), 0.5f), 0);
        EXPECT_EQ(last_error(), c.want);
    }
    EXPECT_FALSE(exists(out));
}

TEST_F(Blend, UnwritableOutput) {
    std::string a = write_png("a.png", pattern(2, 2)), out = path("nowhere/out.png");
    EXPECT_EQ(quiltra_blend(a.c_str(), a.c_str(), out.c_str(), 0.5f), 0);
    EXPECT_EQ(last_error(), "blend: cannot write " + out);
}

// BMP headers may declare a side of 0. Only when both images leave a side
// of the canvas at 0 is there nothing to hold.
TEST_F(Blend, ZeroSizedInputs) {
    std::string zero_w = write_bytes("zw.bmp", bmp_header(0, 3));
    std::string zero_h = write_bytes("zh.bmp", bmp_header(4, 0));
    std::string zero = write_bytes("z.bmp", bmp_header(0, 0));
    std::string out = path("out.png");
    const struct { std::string a, b; } empty[] = {{zero, zero}, {zero_w, zero_w}, {zero_h, zero}, {zero_w, zero}};
    for (const auto &c : empty) {
        SCOPED_TRACE(c.a + " + " + c.b);
        EXPECT_EQ(quiltra_blend(c.a.c_str(), c.b.c_str(), out.c_str(), 0.5f), 0);
        EXPECT_EQ(last_error(), "blend: out of memory");
        EXPECT_FALSE(exists(out));
    }
    // 0 x 3 with 4 x 0 spans 4 x 3, all transparent black.
    ASSERT_EQ(quiltra_blend(zero_w.c_str(), zero_h.c_str(), out.c_str(), 0.5f), 1) << last_error();
    EXPECT_TRUE(same_image(load(out), solid(4, 3, 0, 0, 0, 0)));
    // An empty first image fades the second towards transparent black.
    std::string b = write_png("b.png", solid(2, 2, 100, 200, 255, 255));
    ASSERT_EQ(quiltra_blend(zero.c_str(), b.c_str(), out.c_str(), 0.5f), 1) << last_error();
    EXPECT_TRUE(same_image(load(out), solid(2, 2, 50, 100, 128, 128)));
}

TEST_F(Blend, OutputMayNameAnInput) {
    std::string a = write_png("a.png", solid(2, 1, 100, 0, 0, 255));
    std::string b = write_png("b.png", solid(1, 2, 0, 100, 0, 255));
    ASSERT_EQ(quiltra_blend(a.c_str(), b.c_str(), a.c_str(), 0.5f), 1) << last_error();
    Image out = load(a);
    ASSERT_EQ(out.width, 2);
    ASSERT_EQ(out.height, 2);
    EXPECT_PIXEL(out, 0, 0, 50, 50, 0, 255);
    EXPECT_PIXEL(out, 1, 0, 50, 0, 0, 128);
    EXPECT_PIXEL(out, 0, 1, 0, 50, 0, 128);
    EXPECT_PIXEL(out, 1, 1, 0, 0, 0, 0);
}

}  // namespace
