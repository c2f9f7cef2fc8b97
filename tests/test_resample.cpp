// Scaling (src/resample.h): nearest and area byte for byte against their
// rules written out plainly here, lanczos3 against a double-precision
// Lanczos-3 within tolerance and at alpha edges, and the same bytes for
// every split of the output rows into bands.
#include "support.h"

#include <cmath>

#include "cpu.h"
#include "resample.h"

namespace {

// Deterministic bytes.
struct Rng {
    uint32_t s;
    uint32_t next() { return s ^= s << 13, s ^= s >> 17, s ^= s << 5; }
};

// Random colours; alpha 0 in the left third, random in the middle third,
// 255 in the right third, so boxes of every kind occur.
Image thirds(int w, int h, uint32_t seed) {
    Image im{w, h, Pixels((size_t)w * h * 4)};
    Rng r{seed * 2654435761u + 1};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = im.at(x, y);
            for (int c = 0; c < 4; c++) p[c] = (uint8_t)r.next();
            if (x * 3 < w)
                p[3] = 0;
            else if (x * 3 >= 2 * w)
                p[3] = 255;
        }
    return im;
}

// A photo-like opaque image: smooth gradients, a few hard edges, texture
// and mild noise.
Image photo(int w, int h, uint32_t seed) {
    Image im{w, h, Pixels((size_t)w * h * 4)};
    Rng r{seed * 2654435761u + 7};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double u = (double)x / w, v = (double)y / h;
            double base[3] = {90 + 80 * u + 40 * std::sin(9 * v), 120 + 60 * std::cos(7 * u + 3 * v),
                              60 + 120 * v * u};
            if ((x - w / 3) * (x - w / 3) + (y - h / 2) * (y - h / 2) < (h / 4) * (h / 4))
                base[0] += 70, base[1] -= 50;  // a disc with a hard edge
            if (x > 2 * w / 3 && y < h / 3) base[2] += 25 * std::sin(x * 0.9) * std::sin(y * 0.7);  // texture
            uint8_t *p = im.at(x, y);
            for (int c = 0; c < 3; c++) {
                double n = base[c] + (double)(r.next() % 9) - 4.0;
                p[c] = (uint8_t)std::lround(std::min(255.0, std::max(0.0, n)));
            }
            p[3] = 255;
        }
    return im;
}

Image run(int filter, const Image &src, int tw, int th, const std::vector<int> &cuts = {},
          int kernel = KERNEL_BEST) {
    Image out{tw, th, Pixels((size_t)tw * th * 4, 0xAB)};
    resample_plan *p = resample_plan_make(filter, src.width, src.height, tw, th);
    EXPECT_NE(p, nullptr);
    if (!p) return out;
    std::vector<int> edges = {0};
    edges.insert(edges.end(), cuts.begin(), cuts.end());
    edges.push_back(th);
    for (size_t b = 0; b + 1 < edges.size(); b++)
        EXPECT_EQ(resample_rows_using(kernel, p, src.pixels.data(), (size_t)src.width * 4, out.pixels.data(),
                                      (size_t)tw * 4, edges[b], edges[b + 1]), 1);
    resample_plan_free(p);
    return out;
}

// ---- The rules as written.

Image ref_nearest(const Image &s, int tw, int th) {
    Image out{tw, th, Pixels((size_t)tw * th * 4)};
    for (int j = 0; j < th; j++)
        for (int i = 0; i < tw; i++)
            memcpy(out.at(i, j), s.at((int)((int64_t)i * s.width / tw), (int)((int64_t)j * s.height / th)), 4);
    return out;
}

Image ref_area(const Image &s, int tw, int th) {
    Image out{tw, th, Pixels((size_t)tw * th * 4)};
    for (int j = 0; j < th; j++)
        for (int i = 0; i < tw; i++) {
            int64_t x0 = (int64_t)i * s.width / tw, x1 = std::max((int64_t)(i + 1) * s.width / tw, x0 + 1);
            int64_t y0 = (int64_t)j * s.height / th, y1 = std::max((int64_t)(j + 1) * s.height / th, y0 + 1);
            uint64_t n = 0, A = 0, ca[3] = {0, 0, 0}, c[3] = {0, 0, 0};
            for (int64_t y = y0; y < y1; y++)
                for (int64_t x = x0; x < x1; x++) {
                    const uint8_t *p = s.at((int)x, (int)y);
                    n++, A += p[3];
                    for (int k = 0; k < 3; k++) ca[k] += (uint64_t)p[k] * p[3], c[k] += p[k];
                }
            uint8_t *d = out.at(i, j);
            for (int k = 0; k < 3; k++) d[k] = (uint8_t)(A > 0 ? (2 * ca[k] + A) / (2 * A) : (2 * c[k] + n) / (2 * n));
            d[3] = (uint8_t)((2 * A + n) / (2 * n));
        }
    return out;
}

// Lanczos-3 in double precision: the same geometry, unrounded weights
// (libm's sin), premultiplied values in 0..255 units.
double ref_kernel(double x) {
    if (x == 0) return 1;
    if (std::fabs(x) >= 3) return 0;
    double px = M_PI * x;
    return std::sin(px) * std::sin(px / 3) * 3 / (px * px);
}

std::vector<std::vector<std::pair<int, double>>> ref_taps(int src, int dst) {
    std::vector<std::vector<std::pair<int, double>>> taps(dst);
    double scale = (double)src / dst, s = std::max(scale, 1.0);
    for (int i = 0; i < dst; i++) {
        double centre = (i + 0.5) * scale - 0.5, sum = 0;
        for (int k = (int)std::floor(centre - 3 * s) - 1; k <= (int)std::ceil(centre + 3 * s) + 1; k++) {
            if (k < 0 || k >= src) continue;
            double w = ref_kernel((k - centre) / s);
            if (w != 0) taps[i].push_back({k, w}), sum += w;
        }
        for (auto &t : taps[i]) t.second /= sum;
    }
    return taps;
}

Image ref_lanczos(const Image &s, int tw, int th) {
    auto tx = ref_taps(s.width, tw), ty = ref_taps(s.height, th);
    std::vector<double> mid((size_t)tw * s.height * 4);
    for (int y = 0; y < s.height; y++)
        for (int i = 0; i < tw; i++)
            for (auto [k, w] : tx[i]) {
                const uint8_t *p = s.at(k, y);
                for (int c = 0; c < 3; c++) mid[((size_t)y * tw + i) * 4 + c] += w * p[c] * p[3] / 255.0;
                mid[((size_t)y * tw + i) * 4 + 3] += w * p[3];
            }
    Image out{tw, th, Pixels((size_t)tw * th * 4)};
    for (int j = 0; j < th; j++)
        for (int i = 0; i < tw; i++) {
            double v[4] = {0, 0, 0, 0};
            for (auto [k, w] : ty[j])
                for (int c = 0; c < 4; c++) v[c] += w * mid[((size_t)k * tw + i) * 4 + c];
            // Colour is divided by the alpha before clamping, which keeps
            // the colour of an overshooting edge.
            uint8_t *d = out.at(i, j);
            d[3] = (uint8_t)std::lround(std::min(255.0, std::max(0.0, v[3])));
            for (int c = 0; c < 3; c++)
                d[c] = d[3] == 0 ? 0 : (uint8_t)std::lround(std::min(255.0, std::max(0.0, v[c] * 255.0 / v[3])));
        }
    return out;
}

struct Size {
    int w, h, tw, th;
};

// 1-pixel sides, factors just above 1, odd sizes, whole-image boxes,
// enlarged sides (one or both).
const Size k_sizes[] = {
    {1, 1, 1, 1},   {7, 5, 3, 2},    {1, 9, 1, 4},     {9, 1, 4, 1},    {10, 10, 9, 9},
    {101, 103, 100, 102}, {13, 17, 5, 3}, {4, 4, 1, 1},   {64, 3, 1, 1},   {33, 47, 32, 46},
    {3, 3, 7, 5},   {5, 8, 9, 3},    {8, 5, 3, 9},     {1, 1, 6, 4},    {17, 1, 5, 3},
    {97, 61, 96, 1}, {2, 2, 3, 3},
};

TEST(ResampleArea, MatchesTheRuleByteForByte) {
    for (const Size &z : k_sizes) {
        Image src = thirds(z.w, z.h, (uint32_t)(z.w * 31 + z.h));
        Image got = run(RESAMPLE_AREA, src, z.tw, z.th);
        EXPECT_TRUE(got.pixels == ref_area(src, z.tw, z.th).pixels)
            << z.w << "x" << z.h << " -> " << z.tw << "x" << z.th;
    }
}

TEST(ResampleArea, BoxesOfOneAlphaAndWindowsOfACanvas) {
    // Whole boxes clear (colour is the plain mean), opaque, and one pixel
    // short of either; the output is written into a window of a canvas
    // whose other bytes stay as they were.
    for (int a : {0, 1, 254, 255}) {
        Image src = thirds(12, 9, (uint32_t)a);
        for (size_t i = 3; i < src.pixels.size(); i += 4) src.pixels[i] = (uint8_t)(i == 3 ? 255 - a : a);
        Image want = ref_area(src, 5, 4);
        Image canvas = solid(9, 7, 1, 2, 3, 4);
        resample_plan *p = resample_plan_make(RESAMPLE_AREA, 12, 9, 5, 4);
        ASSERT_NE(p, nullptr);
        // Source rows padded to 13 pixels; output at (2, 1) of the canvas.
        Pixels padded((size_t)13 * 4 * 9, 0x5A);
        for (int y = 0; y < 9; y++) memcpy(&padded[(size_t)y * 13 * 4], src.at(0, y), 12 * 4);
        ASSERT_EQ(resample_rows(p, padded.data(), 13 * 4, canvas.at(2, 1), 9 * 4, 0, 4), 1);
        resample_plan_free(p);
        for (int y = 0; y < 7; y++)
            for (int x = 0; x < 9; x++) {
                bool inside = x >= 2 && x < 7 && y >= 1 && y < 5;
                static const uint8_t untouched[4] = {1, 2, 3, 4};
                const uint8_t *w = inside ? want.at(x - 2, y - 1) : untouched;
                EXPECT_EQ(pixel_str(canvas.at(x, y)), pixel_str(w)) << "alpha " << a << " at " << x << "," << y;
            }
    }
}

TEST(ResampleNearest, MatchesTheGridRule) {
    for (const Size &z : k_sizes) {
        Image src = thirds(z.w, z.h, (uint32_t)z.tw);
        EXPECT_TRUE(run(RESAMPLE_NEAREST, src, z.tw, z.th).pixels == ref_nearest(src, z.tw, z.th).pixels)
            << z.w << "x" << z.h << " -> " << z.tw << "x" << z.th;
    }
}

TEST(ResampleArea, EnlargedSideIsNearest) {
    // Both sides enlarged: exactly nearest. One side: a box of one column.
    Image src = thirds(5, 4, 3);
    EXPECT_TRUE(run(RESAMPLE_AREA, src, 11, 9).pixels == ref_nearest(src, 11, 9).pixels);
    Image tall = run(RESAMPLE_AREA, src, 11, 2);
    Image col = ref_area(src, 11, 2);
    EXPECT_TRUE(tall.pixels == col.pixels);
}

TEST(ResampleLanczos, WithinTwoLevelsOfADoublePrecisionReference) {
    const Size sizes[] = {{400, 300, 97, 73}, {640, 480, 256, 192}, {300, 200, 299, 199},
                          {50, 40, 173, 131}, {120, 90, 300, 60}, {257, 1, 64, 1}};
    for (const Size &z : sizes) {
        Image src = photo(z.w, z.h, (uint32_t)z.w);
        Image got = run(RESAMPLE_LANCZOS3, src, z.tw, z.th), want = ref_lanczos(src, z.tw, z.th);
        size_t off = 0, worst = 0;
        for (size_t i = 0; i < got.pixels.size(); i++) {
            size_t d = (size_t)std::abs(got.pixels[i] - want.pixels[i]);
            off += d > 2, worst = std::max(worst, d);
        }
        EXPECT_LE(off * 1000, got.pixels.size()) << z.w << "x" << z.h << " -> " << z.tw << "x" << z.th;
        EXPECT_LE(worst, 2u) << z.w << "x" << z.h << " -> " << z.tw << "x" << z.th;
    }
}

// The lanczos3 rule's integer steps written out plainly, with the plan's
// weights: premultiply, horizontal taps, round, vertical taps, round,
// un-premultiply.
int64_t floor_q14(int64_t v) { return (v + 8192 - (v + 8192 < 0 ? 16383 : 0)) / 16384; }

Image ref_lanczos_exact(const Image &s, int tw, int th) {
    Image out{tw, th, Pixels((size_t)tw * th * 4)};
    resample_plan *p = resample_plan_make(RESAMPLE_LANCZOS3, s.width, s.height, tw, th);
    EXPECT_NE(p, nullptr);
    if (!p) return out;
    std::vector<int64_t> mid((size_t)s.height * tw * 4);
    for (int y = 0; y < s.height; y++)
        for (int i = 0; i < tw; i++)
            for (int c = 0; c < 4; c++) {
                int64_t sum = 0;
                for (int t = 0; t < p->x.count[i]; t++) {
                    const uint8_t *q = s.at(p->x.first[i] + t, y);
                    int64_t v = c < 3 ? (q[c] * q[3] + 2) >> 2 : (q[3] * 255 + 2) >> 2;
                    sum += p->x.weights[(size_t)i * p->x.stride + t] * v;
                }
                mid[((size_t)y * tw + i) * 4 + c] = floor_q14(sum);
            }
    for (int j = 0; j < th; j++)
        for (int i = 0; i < tw; i++) {
            int64_t v[4];
            for (int c = 0; c < 4; c++) {
                int64_t sum = 0;
                for (int t = 0; t < p->y.count[j]; t++)
                    sum += p->y.weights[(size_t)j * p->y.stride + t] * mid[((size_t)(p->y.first[j] + t) * tw + i) * 4 + c];
                v[c] = floor_q14(sum);
            }
            uint8_t *d = out.at(i, j);
            int64_t pa = v[3], a = pa > 0 ? (8 * pa + 255) / 510 : 0;
            if (a == 0) {
                d[0] = d[1] = d[2] = d[3] = 0;
                continue;
            }
            for (int c = 0; c < 3; c++) d[c] = (uint8_t)((510 * std::min(std::max(v[c], (int64_t)0), pa) + pa) / (2 * pa));
            d[3] = (uint8_t)std::min(a, (int64_t)255);
        }
    resample_plan_free(p);
    return out;
}

// Opaque rows between rows of mixed alpha, and a clear row.
Image striped(int w, int h, uint32_t seed) {
    Image im = photo(w, h, seed);
    Rng r{seed + 3};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (y % 7 == 3) im.at(x, y)[3] = (uint8_t)r.next();
            else if (y % 11 == 5) im.at(x, y)[3] = 0;
    return im;
}

// Shrinking by 7.5 (a photo into a sheet's cell), by just above 1, by
// large factors, enlarging, and one-pixel sides: weight tables of 8, 16,
// 24 and more taps.
const Size k_lanczos_sizes[] = {
    {480, 270, 64, 36}, {101, 103, 100, 102}, {300, 37, 7, 5}, {50, 40, 173, 131}, {33, 9, 33, 9},
    {1, 1, 3, 2},       {9, 1, 4, 1},         {1, 40, 1, 13},  {250, 20, 64, 19},  {17, 300, 5, 64},
};

TEST(ResampleLanczos, MatchesTheIntegerRuleByteForByte) {
    for (const Size &z : k_lanczos_sizes)
        for (int kind = 0; kind < 3; kind++) {
            Image src = kind == 0 ? photo(z.w, z.h, 11) : kind == 1 ? thirds(z.w, z.h, 12) : striped(z.w, z.h, 13);
            EXPECT_TRUE(run(RESAMPLE_LANCZOS3, src, z.tw, z.th).pixels == ref_lanczos_exact(src, z.tw, z.th).pixels)
                << z.w << "x" << z.h << " -> " << z.tw << "x" << z.th << ", image " << kind;
        }
}

TEST(Resample, EveryKernelMatchesTheRules) {
    // Each implementation on this machine (plain C, AVX2) against the rules:
    // widths around the vector steps, boxes past 257 rows and 2048 pixels,
    // and opaque, mixed and striped alpha.
    const Size sizes[] = {{480, 270, 64, 36}, {203, 97, 27, 13}, {71, 65, 70, 9},  {5, 600, 2, 2},
                          {64, 64, 1, 1},     {150, 200, 9, 7},  {300, 37, 7, 5},  {17, 300, 5, 64},
                          {7, 3, 19, 11}};
    for (int kernel : {KERNEL_SCALAR, KERNEL_AVX2}) {
        if (!cpu_runs(kernel)) continue;
        for (const Size &z : sizes)
            for (int kind = 0; kind < 3; kind++) {
                Image src = kind == 0 ? photo(z.w, z.h, 21) : kind == 1 ? thirds(z.w, z.h, 22) : striped(z.w, z.h, 23);
                std::string what = std::to_string(z.w) + "x" + std::to_string(z.h) + " -> " + std::to_string(z.tw) +
                                   "x" + std::to_string(z.th) + ", image " + std::to_string(kind) + ", kernel " +
                                   std::to_string(kernel);
                EXPECT_TRUE(run(RESAMPLE_AREA, src, z.tw, z.th, {}, kernel).pixels == ref_area(src, z.tw, z.th).pixels)
                    << "area " << what;
                EXPECT_TRUE(run(RESAMPLE_LANCZOS3, src, z.tw, z.th, {z.th / 3}, kernel).pixels ==
                            ref_lanczos_exact(src, z.tw, z.th).pixels)
                    << "lanczos3 " << what;
                EXPECT_TRUE(run(RESAMPLE_NEAREST, src, z.tw, z.th, {}, kernel).pixels ==
                            ref_nearest(src, z.tw, z.th).pixels)
                    << "nearest " << what;
            }
    }
    EXPECT_EQ(resample_rows_using(-1, NULL, NULL, 0, NULL, 0, 0, 0), 0);
}

TEST(ResampleLanczos, SameSizeIsTheIdentity) {
    Image src = thirds(23, 17, 9);
    for (size_t i = 3; i < src.pixels.size(); i += 4)
        if (src.pixels[i] == 0) src.pixels[i - 1] = src.pixels[i - 2] = src.pixels[i - 3] = 0;
    Image got = run(RESAMPLE_LANCZOS3, src, 23, 17);
    // Premultiplied in 14 bits and back: colours of low alpha may move.
    for (size_t i = 0; i < got.pixels.size(); i += 4) {
        EXPECT_EQ(got.pixels[i + 3], src.pixels[i + 3]);
        if (src.pixels[i + 3] >= 128) {
            for (int c = 0; c < 3; c++) EXPECT_EQ(got.pixels[i + c], src.pixels[i + c]) << i;
        }
    }
}

// A logo of one colour with a soft edge on a clear background.
Image logo(int w, int h, const uint8_t colour[3], const uint8_t background[3]) {
    Image im{w, h, Pixels((size_t)w * h * 4)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double dx = x - w * 0.45, dy = y - h * 0.55, r = std::sqrt(dx * dx + dy * dy);
            double cover = std::min(1.0, std::max(0.0, w * 0.3 - r));  // 1 px soft edge
            if ((x / 7) % 3 == 0 && y > h * 0.7) cover = 1;              // hard-edged bars
            uint8_t *p = im.at(x, y);
            const uint8_t *c = cover > 0 ? colour : background;
            p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = (uint8_t)std::lround(cover * 255);
        }
    return im;
}

TEST(ResampleLanczos, NoFringesAtAlphaEdges) {
    const uint8_t colour[3] = {200, 60, 30}, black[3] = {0, 0, 0}, white[3] = {255, 255, 255};
    const Size sizes[] = {{240, 180, 61, 47}, {240, 180, 113, 90}, {60, 45, 151, 113}};
    for (int filter : {RESAMPLE_LANCZOS3, RESAMPLE_AREA})
        for (const Size &z : sizes) {
            Image on_black = run(filter, logo(z.w, z.h, colour, black), z.tw, z.th);
            Image on_white = run(filter, logo(z.w, z.h, colour, white), z.tw, z.th);
            int edge = 0;
            for (size_t i = 0; i < on_black.pixels.size(); i += 4) {
                const uint8_t *b = &on_black.pixels[i], *w = &on_white.pixels[i];
                ASSERT_EQ(b[3], w[3]);
                if (b[3] == 0) continue;
                // The clear background's colour never shows.
                for (int c = 0; c < 3; c++) ASSERT_EQ(b[c], w[c]) << "filter " << filter << " at " << i / 4;
                edge += b[3] < 255;
                // Colour stays the logo's. Below alpha 17 the division by a
                // tiny alpha may move it, but never by more than 1/16 of a
                // level once composited (error times alpha / 255).
                for (int c = 0; c < 3; c++)
                    ASSERT_LE(std::abs(b[c] - colour[c]) * b[3], 16)
                        << "filter " << filter << " alpha " << (int)b[3] << " at " << i / 4;
            }
            EXPECT_GT(edge, 20);
        }
}

TEST(Resample, SameBytesForEveryBandSplit) {
    const Size sizes[] = {{97, 61, 40, 25}, {31, 19, 70, 44}, {200, 150, 64, 9}, {13, 11, 13, 11}};
    for (int filter : {RESAMPLE_NEAREST, RESAMPLE_AREA, RESAMPLE_LANCZOS3})
        for (const Size &z : sizes) {
            Image src = thirds(z.w, z.h, 5);
            Pixels whole = run(filter, src, z.tw, z.th).pixels;
            for (int bands : {2, 3, 8}) {
                std::vector<int> cuts;
                for (int b = 1; b < bands; b++) cuts.push_back(z.th * b / bands);
                EXPECT_TRUE(run(filter, src, z.tw, z.th, cuts).pixels == whole)
                    << "filter " << filter << ", " << bands << " bands";
            }
            // Uneven bands, a band of one row and empty ones.
            EXPECT_TRUE(run(filter, src, z.tw, z.th, {0, 1, 1, z.th - 1}).pixels == whole);
        }
}

TEST(Resample, PlansForEverySmallSizePair) {
    // Every Lanczos weight set of these sizes keeps its sums in range.
    for (int s = 1; s <= 40; s++)
        for (int d = 1; d <= 40; d++) {
            resample_plan *p = resample_plan_make(RESAMPLE_LANCZOS3, s, 1, d, 1);
            ASSERT_NE(p, nullptr) << s << " -> " << d;
            int sum = 0;
            for (int t = 0; t < p->x.stride; t++) sum += p->x.weights[t];
            EXPECT_EQ(sum, 16384);
            resample_plan_free(p);
        }
}

TEST(Resample, RefusesBadSizesAndBands) {
    EXPECT_EQ(resample_plan_make(RESAMPLE_AREA, 0, 5, 3, 3), nullptr);
    EXPECT_EQ(resample_plan_make(RESAMPLE_AREA, 5, 5, 3, -1), nullptr);
    EXPECT_EQ(resample_plan_make(7, 5, 5, 3, 3), nullptr);
    EXPECT_EQ(resample_plan_make(RESAMPLE_LANCZOS3, INT32_MAX, INT32_MAX, 1, 1), nullptr);
    resample_plan *p = resample_plan_make(RESAMPLE_AREA, 4, 4, 2, 2);
    ASSERT_NE(p, nullptr);
    unsigned char src[64] = {0}, dst[16];
    EXPECT_EQ(resample_rows(p, src, 16, dst, 8, -1, 1), 0);
    EXPECT_EQ(resample_rows(p, src, 16, dst, 8, 1, 3), 0);
    EXPECT_EQ(resample_rows(p, src, 16, dst, 8, 2, 1), 0);
    EXPECT_EQ(resample_rows(p, src, 16, dst, 8, 1, 1), 1);
    resample_plan_free(p);
    resample_plan_free(nullptr);
}

}  // namespace
