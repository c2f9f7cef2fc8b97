// The scaling filters of grid and resize through the public calls: each
// against a transcription of its rule (area) or the scaler's own plan
// (lanczos3, whose rule test_resample.cpp holds), transparent boxes and
// enlarged axes.
#include "support.h"
#include "calls.h"

#include <algorithm>

#include "resample.h"

namespace {

// The area rule, transcribed: box of columns i w / tw .. (i + 1) w / tw - 1
// (one column when enlarging), colour weighted by alpha.
Image area_reference(const Image &src, int tw, int th) {
    Image out = fill(tw, th, 0);
    int w = src.width, h = src.height;
    for (int j = 0; j < th; j++)
        for (int i = 0; i < tw; i++) {
            int64_t x0 = (int64_t)i * w / tw, x1 = std::max((int64_t)(i + 1) * w / tw, x0 + 1);
            int64_t y0 = (int64_t)j * h / th, y1 = std::max((int64_t)(j + 1) * h / th, y0 + 1);
            uint64_t n = (uint64_t)((x1 - x0) * (y1 - y0)), A = 0, ca[3] = {0, 0, 0}, cs[3] = {0, 0, 0};
            for (int64_t y = y0; y < y1; y++)
                for (int64_t x = x0; x < x1; x++) {
                    const uint8_t *p = src.at((int)x, (int)y);
                    A += p[3];
                    for (int k = 0; k < 3; k++) ca[k] += (uint64_t)p[k] * p[3], cs[k] += p[k];
                }
            uint8_t *q = out.at(i, j);
            q[3] = (uint8_t)((2 * A + n) / (2 * n));
            for (int k = 0; k < 3; k++) q[k] = (uint8_t)(A ? (2 * ca[k] + A) / (2 * A) : (2 * cs[k] + n) / (2 * n));
        }
    return out;
}

// Fine detail with varied and zero alpha.
Image detail(int w, int h) {
    Image im = fill(w, h, 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = im.at(x, y);
            p[0] = (uint8_t)((x * 37 + y * 11) & 255), p[1] = (uint8_t)((x ^ y) * 23), p[2] = (uint8_t)(x * y);
            p[3] = (x + y) % 5 == 0 ? 0 : (uint8_t)(255 - ((x * 7 + y * 3) & 127));
        }
    return im;
}

// The library's scaler as a reference for lanczos3 (and nearest).
Image scaled_by_plan(const Image &src, int filter, int tw, int th) {
    Image out = fill(tw, th, 0);
    resample_plan *plan = resample_plan_make(filter, src.width, src.height, tw, th);
    EXPECT_NE(plan, nullptr);
    if (plan) {
        EXPECT_EQ(resample_rows(plan, src.pixels.data(), (size_t)src.width * 4, out.pixels.data(), (size_t)tw * 4, 0, th), 1);
    }
    resample_plan_free(plan);
    return out;
}


TEST(Filters, EachFilterThroughGridAndResize) {
    // Sizes with 1-pixel sides, factors just above 1, odd sizes; the grid
    // cell and the resize box are square, fitted sizes by the usual rule.
    struct Case {
        int w, h, box, fw, fh;
    } cases[] = {{37, 23, 10, 10, 6}, {11, 11, 10, 10, 10}, {9, 1, 4, 4, 1}, {1, 13, 5, 1, 5},
                 {64, 48, 7, 7, 5}, {101, 3, 100, 100, 3}, {5, 5, 2, 2, 2}};
    for (const Case &c : cases)
        for (int filter : {QUILTRA_NEAREST, QUILTRA_AREA, QUILTRA_LANCZOS3}) {
            SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " to " + std::to_string(c.box) + ", filter " +
                         std::to_string(filter));
            Image src = detail(c.w, c.h);
            Image want = filter == QUILTRA_AREA       ? area_reference(src, c.fw, c.fh)
                         : filter == QUILTRA_LANCZOS3 ? scaled_by_plan(src, filter, c.fw, c.fh)
                                                      : nearest_reference(src, c.fw, c.fh);
            quiltra_image in = raw(src);
            quiltra_options o = options();
            o.filter = filter;
            Image sized = run([&](quiltra_output *out) { return quiltra_resize_ex(&in, out, c.box, c.box, &o); });
            EXPECT_TRUE(same_image(sized, want)) << "resize";
            Image sheet = run([&](quiltra_output *out) { return quiltra_grid_ex(&in, 1, out, 1, c.box, &o); });
            Image cell = fill(c.box, c.box, 0);
            paste(cell, want, (c.box - c.fw) / 2, (c.box - c.fh) / 2);
            EXPECT_TRUE(same_image(sheet, cell)) << "grid";
        }
}
TEST(Filters, AreaOfTransparentBoxesAndEnlargedAxes) {
    // An all-transparent image averages colour unweighted; enlarging is
    // nearest on every enlarged axis.
    Image clear = detail(6, 4);
    for (int i = 0; i < 24; i++) clear.pixels[i * 4 + 3] = 0;
    quiltra_image in = raw(clear);
    quiltra_options o = options();
    o.filter = QUILTRA_AREA;
    EXPECT_TRUE(same_image(run([&](quiltra_output *out) { return quiltra_resize_ex(&in, out, 4, 4, &o); }),
                           area_reference(clear, 4, 3)));  // 6 x 4 in 4 x 4: 4 x 2.67 -> 3
    Image small = detail(3, 2);
    in = raw(small);
    o.enlarge = 1;
    Image got = run([&](quiltra_output *out) { return quiltra_resize_ex(&in, out, 9, 9, &o); });
    EXPECT_TRUE(same_image(got, area_reference(small, 9, 6)));
    EXPECT_TRUE(same_image(got, nearest_reference(small, 9, 6)));
}

}  // namespace
