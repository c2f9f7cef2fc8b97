// The geometry of composing: fit sizes and views against the rules written
// out here, the crop and extension checks, spans cut to a canvas and tile
// origins, over tables of sizes that include the edge cases.
#include <gtest/gtest.h>

#include <limits.h>

#include <algorithm>
#include <cmath>

#include "geometry.h"

namespace {

// cover's rule as the header writes it.
void ref_cover(int w, int h, int bw, int bh, int *fw, int *fh) {
    double sw = (double)bw / w, sh = (double)bh / h;
    double s = sw > sh ? sw : sh;
    volatile double pw = (double)w * s, ph = (double)h * s;
    *fw = std::max(bw, (int)(pw + 0.5));
    *fh = std::max(bh, (int)(ph + 0.5));
}

// contain's rule: today's fitting rule of the grid and resize.
void ref_contain(int w, int h, int bw, int bh, int enlarge, int *fw, int *fh) {
    if (!enlarge && (!bw || w <= bw) && (!bh || h <= bh)) {
        *fw = w, *fh = h;
        return;
    }
    double sw = bw ? (double)bw / w : 0, sh = bh ? (double)bh / h : 0;
    double s = !bw ? sh : !bh ? sw : std::min(sw, sh);
    volatile double pw = (double)w * s, ph = (double)h * s;
    *fw = std::max(1, (int)(pw + 0.5)), *fh = std::max(1, (int)(ph + 0.5));
    if (bw) *fw = std::min(*fw, bw);
    if (bh) *fh = std::min(*fh, bh);
}

const int kSizes[][2] = {{1, 1},     {640, 480}, {480, 640}, {128, 128}, {127, 129}, {3000, 2000}, {1, 5000},
                         {5000, 1},  {129, 128}, {100, 300}, {333, 777}, {17, 1},   {256, 255},  {1000, 999}};
const int kBoxes[][2] = {{128, 128}, {1, 1}, {200, 100}, {100, 200}, {64, 1}, {7, 13}, {500, 333}, {1024, 1024}};

TEST(Geometry, FitSizes) {
    for (const auto &s : kSizes)
        for (const auto &b : kBoxes) {
            int fw = 0, fh = 0, rw = 0, rh = 0;
            ASSERT_EQ(fit_size(FIT_COVER, s[0], s[1], b[0], b[1], 0, &fw, &fh), 1);
            ref_cover(s[0], s[1], b[0], b[1], &rw, &rh);
            EXPECT_EQ(fw, rw) << s[0] << "x" << s[1] << " cover " << b[0] << "x" << b[1];
            EXPECT_EQ(fh, rh) << s[0] << "x" << s[1] << " cover " << b[0] << "x" << b[1];
            // The box is filled and one side at most overhangs it: the
            // other meets its bound exactly.
            EXPECT_TRUE(fw >= b[0] && fh >= b[1] && (fw == b[0] || fh == b[1]))
                << s[0] << "x" << s[1] << " cover " << b[0] << "x" << b[1] << ": " << fw << "x" << fh;
            ASSERT_EQ(fit_size(FIT_FILL, s[0], s[1], b[0], b[1], 0, &fw, &fh), 1);
            EXPECT_TRUE(fw == b[0] && fh == b[1]);
            for (int enlarge : {0, 1})
                for (int free_side : {0, 1, 2}) {
                    int bw = free_side == 1 ? 0 : b[0], bh = free_side == 2 ? 0 : b[1];
                    ASSERT_EQ(fit_size(FIT_CONTAIN, s[0], s[1], bw, bh, enlarge, &fw, &fh), 1);
                    ref_contain(s[0], s[1], bw, bh, enlarge, &rw, &rh);
                    EXPECT_TRUE(fw == rw && fh == rh) << s[0] << "x" << s[1] << " contain " << bw << "x" << bh;
                }
        }
}

TEST(Geometry, FitRefusals) {
    int fw = -7, fh = -7;
    EXPECT_EQ(fit_size(FIT_COVER, 10, 10, 0, 10, 0, &fw, &fh), 0);  // cover and fill need both sides
    EXPECT_EQ(fit_size(FIT_FILL, 10, 10, 10, 0, 0, &fw, &fh), 0);
    EXPECT_EQ(fit_size(3, 10, 10, 10, 10, 0, &fw, &fh), 0);
    EXPECT_EQ(fit_size(FIT_COVER, 0, 10, 10, 10, 0, &fw, &fh), 0);
    // A sliver covering a large box: the long side leaves the int range.
    EXPECT_EQ(fit_size(FIT_COVER, 1, 100000, 40000, 40000, 0, &fw, &fh), 0);
    EXPECT_EQ(fit_size(FIT_CONTAIN, 1, 1, INT_MAX, 0, 1, &fw, &fh), 1);
    EXPECT_TRUE(fw == INT_MAX && fh == INT_MAX);
    EXPECT_EQ(fit_size(FIT_CONTAIN, 1, 2, INT_MAX, 0, 1, &fw, &fh), 0);
}

// Every view: the scaled image placed in the box by the anchor rule, cut
// to the box, checked pixel by pixel against that placement.
TEST(Geometry, Views) {
    for (const auto &s : kSizes)
        for (const auto &b : kBoxes)
            for (int fit : {FIT_CONTAIN, FIT_COVER, FIT_FILL})
                for (int col = 0; col < 3; col++)
                    for (int row = 0; row < 3; row++) {
                        fit_view v;
                        ASSERT_EQ(fit_place(fit, s[0], s[1], b[0], b[1], 1, col, row, &v), 1);
                        int64_t X = col == 0 ? 0 : col == 2 ? b[0] - v.scaled_width
                                                            : (int64_t)std::floor((b[0] - v.scaled_width) / 2.0);
                        int64_t Y = row == 0 ? 0 : row == 2 ? b[1] - v.scaled_height
                                                            : (int64_t)std::floor((b[1] - v.scaled_height) / 2.0);
                        // The drawn part is exactly the scaled pixels that
                        // land in the box.
                        int64_t x0 = std::max<int64_t>(0, -X), x1 = std::min<int64_t>(v.scaled_width, b[0] - X);
                        int64_t y0 = std::max<int64_t>(0, -Y), y1 = std::min<int64_t>(v.scaled_height, b[1] - Y);
                        EXPECT_TRUE(v.x == x0 && v.width == x1 - x0 && v.left == X + x0)
                            << fit << " " << s[0] << "x" << s[1] << " in " << b[0] << "x" << b[1] << " part " << col;
                        EXPECT_TRUE(v.y == y0 && v.height == y1 - y0 && v.top == Y + y0)
                            << fit << " " << s[0] << "x" << s[1] << " in " << b[0] << "x" << b[1] << " part " << row;
                        if (fit != FIT_CONTAIN) {
                            EXPECT_TRUE(v.left == 0 && v.top == 0 && v.width == b[0] && v.height == b[1]);
                        }
                    }
    // The centre rounds toward the top-left: 131 wide in 128 cuts 1 on the
    // left and 2 on the right.
    fit_view v;
    ASSERT_EQ(fit_place(FIT_COVER, 131, 128, 128, 128, 0, 1, 1, &v), 1);
    EXPECT_TRUE(v.scaled_width == 131 && v.x == 2 && v.width == 128) << v.x;
}

TEST(Geometry, Crop) {
    struct Crop {
        int x, y, w, h, inside;
    } crops[] = {{0, 0, 10, 8, 1}, {9, 7, 1, 1, 1}, {0, 0, 11, 8, 0}, {0, 0, 10, 9, 0}, {-1, 0, 2, 2, 0},
                 {0, -1, 2, 2, 0}, {3, 3, 0, 2, 0}, {3, 3, 2, 0, 0}, {INT_MAX, 0, INT_MAX, 1, 0},
                 {5, 4, 5, 4, 1}};
    for (const Crop &c : crops) EXPECT_EQ(crop_inside(10, 8, c.x, c.y, c.w, c.h), c.inside) << c.x << "," << c.y << " " << c.w << "x" << c.h;
}

TEST(Geometry, SpansAndTiles) {
    struct Span {
        int64_t pos, len, limit, from, to;
    } spans[] = {{0, 5, 10, 0, 5},   {8, 5, 10, 0, 2},   {-3, 5, 10, 3, 5}, {-5, 5, 10, 5, 5}, {10, 5, 10, 0, 0},
                 {-3, 20, 10, 3, 13}, {-(1LL << 62), 5, 10, 5, 5}, {1LL << 62, 5, 10, 0, 0}, {0, 0, 10, 0, 0}};
    for (const Span &s : spans) {
        int64_t a = -1, b = -1;
        clip_span(s.pos, s.len, s.limit, &a, &b);
        EXPECT_TRUE(a == s.from && b == s.to) << s.pos << "+" << s.len << " in " << s.limit << ": " << a << ".." << b;
    }
    for (int64_t size : {1, 2, 3, 7, 128})
        for (int64_t origin = -300; origin <= 300; origin++) {
            int64_t f = tile_first(origin, size);
            EXPECT_TRUE(f <= 0 && f > -size && floor_mod(f - origin, size) == 0) << origin << " " << size;
        }
    EXPECT_EQ(floor_mod(-1, 5), 4);
    EXPECT_EQ(floor_mod(INT64_MIN + 1, 2), 1);
    EXPECT_EQ(place_part(1, 128, 131), -2);
    EXPECT_EQ(place_part(1, 131, 128), 1);
    EXPECT_EQ(place_part(2, 10, 4), 6);
}

}  // namespace

namespace {

// Layer after layer, each against the canvas as it stands, as a chain of
// overlays places them.
TEST(Geometry, LayersCanvas) {
    layer_box l[4] = {{10, 10, 5, 5, 0, 0, 0, 0, 0, 0},
                      {30, 4, 2, 0, 9, 0, 0, 0, 0, 0},
                      {8, 8, 0, 0, 5, 1, 0, 0, 0, 0},
                      {3, 50, -4, -60, 1, 0, 0, 0, 0, 0}};
    int64_t w = 0, h = 0;
    ASSERT_EQ(layers_canvas(20, 12, l, 4, 0, &w, &h), 1);
    // 1: at 5,5, grows to 20 x 15. 2: bottom-right of 20 x 15, 2 in: at
    // 20 - 30 - 2, 15 - 4 - 0. 3: tiled, centred on 20 x 15, takes no
    // room. 4: at -4, -60: reaches row -10 only, so nothing grows.
    EXPECT_TRUE(l[0].left == 5 && l[0].top == 5);
    EXPECT_TRUE(l[1].left == -12 && l[1].top == 11);
    EXPECT_TRUE(l[2].left == 6 && l[2].top == 3);
    EXPECT_TRUE(l[3].left == -4 && l[3].top == -60);
    EXPECT_TRUE(w == 20 && h == 15) << w << "x" << h;
    EXPECT_TRUE(l[0].area_width == 20 && l[0].area_height == 12 && l[1].area_height == 15);
    ASSERT_EQ(layers_canvas(20, 12, l, 4, 1, &w, &h), 1);
    EXPECT_TRUE(w == 20 && h == 12 && l[0].left == 5 && l[1].top == 8);
    layer_box far = {10, 10, INT_MAX - 5, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(layers_canvas(20, 12, &far, 1, 0, &w, &h), 1);
    EXPECT_EQ(w, (int64_t)INT_MAX + 5) << "beyond the int range: the caller's to refuse";
    ASSERT_EQ(layers_canvas(20, 12, &far, 1, 1, &w, &h), 1);
    EXPECT_EQ(w, 20);
}

}  // namespace
