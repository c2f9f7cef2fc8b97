// The blend modes: the rule and every level of the span kernel against a plain
// transcription of each mode's formula, over every alpha pair and every
// colour pair; over against today's overlay kernel; the mode names.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "blend_modes.h"
#include "cpu.h"
#include "kernels.h"
#include "reference.h"

namespace {

// ---- The formulas as the header writes them, one pixel at a time.

double lim1(double x) { return 1.0 < x ? 1.0 : x; }

// B(D, S) of a separable mode.
double ref_mix(int mode, double D, double S) {
    switch (mode) {
    case BLEND_MULTIPLY: return D * S;
    case BLEND_SCREEN: return D + S - D * S;
    case BLEND_OVERLAY:
        if (D <= 0.5) return S * (2 * D);
        return S + (2 * D - 1) - S * (2 * D - 1);
    case BLEND_DARKEN: return D < S ? D : S;
    case BLEND_LIGHTEN: return D > S ? D : S;
    case BLEND_COLOUR_DODGE:
        if (D == 0) return 0;
        if (S == 1) return 1;
        return lim1(D / (1 - S));
    case BLEND_COLOUR_BURN:
        if (D == 1) return 1;
        if (S == 0) return 0;
        return 1 - lim1((1 - D) / S);
    case BLEND_HARD_LIGHT:
        if (S <= 0.5) return D * (2 * S);
        return D + (2 * S - 1) - D * (2 * S - 1);
    case BLEND_SOFT_LIGHT: {
        if (S <= 0.5) return D - (1 - 2 * S) * D * (1 - D);
        double E = D <= 0.25 ? ((16 * D - 12) * D + 4) * D : sqrt(D);
        return D + (2 * S - 1) * (E - D);
    }
    case BLEND_DIFFERENCE: return D > S ? D - S : S - D;
    case BLEND_EXCLUSION: return D + S - 2 * D * S;
    }
    return NAN;
}

// The Porter-Duff factors Fa, Fb.
void ref_factors(int mode, double t, double u, double *fa, double *fb) {
    switch (mode) {
    case BLEND_OVER: *fa = 1, *fb = 1 - t; return;
    case BLEND_CLEAR: *fa = 0, *fb = 0; return;
    case BLEND_SOURCE: *fa = 1, *fb = 0; return;
    case BLEND_IN: *fa = u, *fb = 0; return;
    case BLEND_OUT: *fa = 1 - u, *fb = 0; return;
    case BLEND_ATOP: *fa = u, *fb = 1 - t; return;
    case BLEND_DEST: *fa = 0, *fb = 1; return;
    case BLEND_DEST_OVER: *fa = 1 - u, *fb = 1; return;
    case BLEND_DEST_IN: *fa = 0, *fb = t; return;
    case BLEND_DEST_OUT: *fa = 0, *fb = 1 - t; return;
    case BLEND_DEST_ATOP: *fa = 1 - u, *fb = t; return;
    case BLEND_XOR: *fa = 1 - u, *fb = 1 - t; return;
    case BLEND_ADD: *fa = 1, *fb = 1; return;
    }
    *fa = *fb = NAN;
}

void ref_mode_pixel(uint8_t *d, const uint8_t *s, int mode, double o) {
    double t = (s[3] / 255.0) * o, u = d[3] / 255.0;
    double a;
    double fa = 0, fb = 0;
    if (mode >= BLEND_MULTIPLY) a = t + u * (1 - t);
    else if (mode == BLEND_SATURATE) a = t + u;
    else ref_factors(mode, t, u, &fa, &fb), a = t * fa + u * fb;
    double A = lim1(a);
    for (int c = 0; c < 3; c++) {
        if (A <= 0) {
            d[c] = 0;
            continue;
        }
        double S = s[c] / 255.0, D = d[c] / 255.0, k;
        if (mode >= BLEND_MULTIPLY) k = (S * t * (1 - u) + ref_mix(mode, D, S) * t * u + D * u * (1 - t)) / A;
        else if (mode == BLEND_SATURATE) k = (S * (t < 1 - u ? t : 1 - u) + D * u) / A;
        else k = (S * t * fa + D * u * fb) / A;
        d[c] = ref_byte(lim1(k) * 255);
    }
    d[3] = ref_byte(A * 255);
}

// ---- Fixtures: pixel pairs as two rows of RGBA.

struct Pairs {
    std::vector<uint8_t> canvas, top;
    size_t count() const { return canvas.size() / 4; }
};

// Every (top alpha, canvas alpha) pair; the colours vary with the pair and
// the seed, among them 0 and 255.
Pairs every_alpha_pair(int seed) {
    Pairs p;
    for (int y = 0; y < 256; y++)
        for (int x = 0; x < 256; x++) {
            uint8_t d[4], s[4];
            alpha_pair_pixels(x, y, seed, d, s);
            p.canvas.insert(p.canvas.end(), d, d + 4);
            p.top.insert(p.top.end(), s, s + 4);
        }
    return p;
}

// Every (top colour, canvas colour) pair in each channel (red straight,
// green and blue in other orders), at one alpha pair.
Pairs every_colour_pair(uint8_t top_alpha, uint8_t canvas_alpha) {
    Pairs p;
    for (int y = 0; y < 256; y++)
        for (int x = 0; x < 256; x++) {
            uint8_t d[4] = {(uint8_t)y, (uint8_t)x, (uint8_t)(x ^ y), canvas_alpha};
            uint8_t s[4] = {(uint8_t)x, (uint8_t)y, (uint8_t)(x + y * 7), top_alpha};
            p.canvas.insert(p.canvas.end(), d, d + 4);
            p.top.insert(p.top.end(), s, s + 4);
        }
    return p;
}

// Every level of cpu.h, and the rule itself pixel by pixel (-1).
const int kKernels[] = {-1, KERNEL_BEST, KERNEL_SCALAR, KERNEL_SSE2, KERNEL_AVX2};

int span_at(int kernel, uint8_t *d, const uint8_t *s, int n, const blend_mode_weights *w) {
    if (kernel >= 0) return blend_mode_span_using(kernel, d, s, n, w);
    for (int i = 0; i < n; i++) blend_mode_pixel(d + i * 4, s + i * 4, w->mode, w->opacity);
    return 1;
}

std::string px(const uint8_t *p) {
    return "(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) + ", " +
           std::to_string(p[3]) + ")";
}

// Runs every available kernel over the pairs (in spans of varied lengths,
// so chunks and tails meet every pixel) and compares with the
// transcription; returns the first difference, or "".
std::string check_mode(const Pairs &p, int mode, double opacity) {
    std::vector<uint8_t> want = p.canvas;
    for (size_t i = 0; i < p.count(); i++) ref_mode_pixel(&want[i * 4], &p.top[i * 4], mode, opacity);
    blend_mode_weights w;
    blend_mode_weights_init(&w, mode, opacity);
    for (int kernel : kKernels) {
        if (kernel >= 0 && !cpu_runs(kernel)) continue;
        std::vector<uint8_t> got = p.canvas;
        static const int lengths[] = {256, 1, 15, 16, 17, 33, 100, 7};
        for (size_t i = 0, j = 0; i < p.count(); j++) {
            int n = (int)std::min<size_t>(lengths[j % 8], p.count() - i);
            if (!span_at(kernel, &got[i * 4], &p.top[i * 4], n, &w)) return "kernel refused";
            i += n;
        }
        for (size_t i = 0; i < p.count(); i++)
            if (memcmp(&got[i * 4], &want[i * 4], 4))
                return "kernel " + std::to_string(kernel) + ": top " + px(&p.top[i * 4]) + " over " +
                       px(&p.canvas[i * 4]) + " gives " + px(&got[i * 4]) + ", want " + px(&want[i * 4]);
    }
    return "";
}

const double kOpacities[] = {1.0, 0.0, 0.5, 0.45f, 0.7f, 0.3f, 1e-30};

TEST(BlendModes, EveryAlphaPair) {
    for (int seed = 0; seed < 3; seed++) {
        Pairs p = every_alpha_pair(seed);
        for (int mode = 0; mode < BLEND_MODE_COUNT; mode++)
            for (double o : kOpacities)
                EXPECT_EQ(check_mode(p, mode, o), "") << blend_mode_name(mode) << ", opacity " << o << ", seed " << seed;
    }
}

// The shortcuts' cases in full: a clear top (every canvas pixel kept or
// cleared), an opaque top at opacity 1 (copied by over and source), and
// both opaque or half covered.
TEST(BlendModes, EveryColourPair) {
    const uint8_t alphas[][2] = {{0, 255}, {0, 77}, {255, 255}, {255, 0}, {255, 128}, {128, 255}, {1, 254}, {77, 0}};
    for (const auto &a : alphas) {
        Pairs p = every_colour_pair(a[0], a[1]);
        for (int mode = 0; mode < BLEND_MODE_COUNT; mode++)
            for (double o : {1.0, 0.6})
                EXPECT_EQ(check_mode(p, mode, o), "")
                    << blend_mode_name(mode) << ", alphas " << (int)a[0] << " over " << (int)a[1] << ", opacity " << o;
    }
}

// Where the top is clear, or under dest whatever it is, the canvas pixel's
// every colour and alpha comes back, or transparent black for alpha 0.
TEST(BlendModes, EveryCanvasPixelUnderAClearTop) {
    Pairs p;
    for (int v = 0; v < 65536; v++) {
        uint8_t d[4] = {(uint8_t)(v & 255), (uint8_t)(v * 7 + 3), (uint8_t)(255 - (v & 255)), (uint8_t)(v >> 8)};
        uint8_t s[4] = {(uint8_t)(v * 13), (uint8_t)(v >> 3), (uint8_t)v, (uint8_t)((v & 1) ? 0 : v * 29)};
        p.canvas.insert(p.canvas.end(), d, d + 4);
        p.top.insert(p.top.end(), s, s + 4);
    }
    for (int mode = 0; mode < BLEND_MODE_COUNT; mode++)
        for (double o : {1.0, 0.0, 0.25})
            EXPECT_EQ(check_mode(p, mode, o), "") << blend_mode_name(mode) << ", opacity " << o;
}

// Not a number for opacity goes through the rule as it stands.
TEST(BlendModes, NotANumber) {
    Pairs p = every_alpha_pair(1);
    for (int mode = 0; mode < BLEND_MODE_COUNT; mode++)
        EXPECT_EQ(check_mode(p, mode, NAN), "") << blend_mode_name(mode);
}

// over is today's overlay rule: the same bytes as the overlay kernel and
// as its reference, for every alpha pair and every colour pair.
TEST(BlendModes, OverIsTheOverlayRule) {
    std::vector<Pairs> sets = {every_alpha_pair(0), every_alpha_pair(2), every_colour_pair(128, 77),
                               every_colour_pair(255, 255), every_colour_pair(3, 250)};
    for (const Pairs &p : sets)
        for (double o : kOpacities) {
            std::vector<uint8_t> ours = p.canvas, kernel = p.canvas, ref = p.canvas;
            blend_mode_weights w;
            blend_mode_weights_init(&w, BLEND_OVER, o);
            blend_mode_span(ours.data(), p.top.data(), (int)p.count(), &w);
            overlay_weights ow;
            overlay_weights_init(&ow, o);
            overlay_span(kernel.data(), p.top.data(), (int)p.count(), &ow);
            for (size_t i = 0; i < p.count(); i++) ref_overlay_pixel(&ref[i * 4], &p.top[i * 4], o);
            EXPECT_TRUE(ours == kernel) << "opacity " << o;
            EXPECT_TRUE(ours == ref) << "opacity " << o;
        }
}

// A few values worked by hand, so that the transcription itself is held
// to the formulas' meaning: opaque pixels mix by B alone.
TEST(BlendModes, OpaqueValues) {
    struct Case {
        int mode;
        uint8_t d, s, want;
    } cases[] = {
        {BLEND_MULTIPLY, 255, 128, 128}, {BLEND_MULTIPLY, 0, 200, 0},     {BLEND_SCREEN, 0, 128, 128},
        {BLEND_SCREEN, 255, 3, 255},     {BLEND_DARKEN, 40, 90, 40},      {BLEND_LIGHTEN, 40, 90, 90},
        {BLEND_DIFFERENCE, 40, 90, 50},  {BLEND_DIFFERENCE, 90, 40, 50},  {BLEND_EXCLUSION, 255, 255, 0},
        {BLEND_COLOUR_DODGE, 0, 255, 0}, {BLEND_COLOUR_DODGE, 10, 255, 255}, {BLEND_COLOUR_BURN, 255, 0, 255},
        {BLEND_COLOUR_BURN, 200, 0, 0},  {BLEND_HARD_LIGHT, 128, 255, 255}, {BLEND_OVERLAY, 255, 10, 255},
        {BLEND_SOFT_LIGHT, 64, 128, 64}, {BLEND_SOURCE, 9, 77, 77},        {BLEND_DEST, 9, 77, 9},
        {BLEND_XOR, 9, 77, 0},           {BLEND_ADD, 100, 100, 200},       {BLEND_SATURATE, 9, 77, 9},
    };
    for (const Case &c : cases) {
        uint8_t d[4] = {c.d, c.d, c.d, 255}, s[4] = {c.s, c.s, c.s, 255};
        blend_mode_pixel(d, s, c.mode, 1.0);
        uint8_t want_alpha = c.mode == BLEND_XOR ? 0 : 255;
        const uint8_t want[4] = {c.want, c.want, c.want, want_alpha};
        EXPECT_EQ(px(d), px(want))
            << blend_mode_name(c.mode) << " of " << (int)c.s << " on " << (int)c.d;
        uint8_t r[4] = {c.d, c.d, c.d, 255};
        ref_mode_pixel(r, s, c.mode, 1.0);
        EXPECT_EQ(px(r), px(d)) << blend_mode_name(c.mode);
    }
}

TEST(BlendModes, Names) {
    for (int mode = 0; mode < BLEND_MODE_COUNT; mode++) {
        ASSERT_NE(blend_mode_name(mode), nullptr);
        EXPECT_EQ(blend_mode_from_name(blend_mode_name(mode)), mode);
    }
    EXPECT_STREQ(blend_mode_name(BLEND_OVER), "over");
    EXPECT_STREQ(blend_mode_name(BLEND_DEST_ATOP), "dest-atop");
    EXPECT_STREQ(blend_mode_name(BLEND_EXCLUSION), "exclusion");
    EXPECT_EQ(blend_mode_from_name("color-dodge"), BLEND_COLOUR_DODGE);
    EXPECT_EQ(blend_mode_from_name("color-burn"), BLEND_COLOUR_BURN);
    for (const char *bad : {"", "Over", "normal", "over ", "dest_over"}) EXPECT_EQ(blend_mode_from_name(bad), -1) << bad;
    EXPECT_EQ(blend_mode_from_name(nullptr), -1);
    EXPECT_EQ(blend_mode_name(-1), nullptr);
    EXPECT_EQ(blend_mode_name(BLEND_MODE_COUNT), nullptr);
}

}  // namespace
