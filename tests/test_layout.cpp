// Layout, scaling and orientation options of the _ex calls: anchors and
// clip in overlay, gap, margin and alignment in concat, cells, anchors,
// enlarge and filters in grid, quiltra_resize_ex, EXIF orientation and
// quiltra_probe_ex, the layout records and skip_unreadable. Small fixtures
// with exact pixel positions; inputs mostly raw pixels, outputs RGBA memory.
#include "support.h"

#include "resample.h"

#include <errno.h>

#include <functional>

// Declared by hand so that png_of can take a whole PNG as one buffer. C linkage carries no types,
// so this signature has to match the definition exactly or the mismatch goes unnoticed at link
// time.
extern "C" unsigned char *stbi_write_png_to_mem(const unsigned char *pixels, int stride_bytes, int x,
                                                int y, int n, int *out_len);

namespace {

using Bytes = std::string;

// Borrows the pixels instead of copying them, so im must outlive the returned struct. Passing a
// temporary Image would leave data dangling. The stride of 0 stands for tightly packed rows of 4 *
// width bytes.
quiltra_image raw(const Image &im) {
    return quiltra_image{NULL, im.pixels.data(), im.pixels.size(), im.width, im.height, 0};
}
// Keeps only the pointer from c_str(), so the string must stay alive and unchanged until the last
// call that uses the image.
quiltra_image from_path(const std::string &p) { return quiltra_image{p.c_str(), NULL, 0, 0, 0, 0}; }
// Zero width and height tell encoded bytes apart from the raw pixels that raw() describes. The
// bytes are borrowed here too, so b must outlive the result.
quiltra_image from_bytes(const Bytes &b) { return quiltra_image{NULL, b.data(), b.size(), 0, 0, 0}; }

// Every field but size starts at zero, which the tests treat as the default, so each test sets
// only the options it is about.
quiltra_options options() {
    quiltra_options o{};
    o.size = sizeof o;
    return o;
}

// Runs a call writing RGBA to memory; the canvas, or width 0 after a
// failure recorded in the test.
Image run(const std::function<int(quiltra_output *)> &call) {
    // With no path given, the result comes back in out.data. That buffer belongs to the caller,
    // who returns it with quiltra_free.
    quiltra_output out = {NULL, QUILTRA_RGBA, NULL, 0, 0, 0};
    // ADD_FAILURE records the failure and goes on, because the ASSERT macros return without a
    // value and cannot be used in a function returning an Image. The empty image then makes the
    // caller's comparison fail as well.
    if (!call(&out)) {
        ADD_FAILURE() << "call failed: " << last_error();
        return Image{};
    }
    // A successful call must also leave no code or message behind from an earlier failure, such as
    // those the refusal tests provoke.
    EXPECT_EQ(quiltra_last_error_code(), QUILTRA_OK);
    EXPECT_EQ(last_error(), "");
    const uint8_t *p = (const uint8_t *)out.data;
    // The pixels are copied before quiltra_free, so the returned Image owns its memory and does
    // not depend on the library's buffer.
    Image im{out.width, out.height, Pixels(p, p + out.size)};
    quiltra_free(out.data);
    return im;
}

// Copies src into dst at (x, y), cutting what falls outside dst.
void paste_clipped(Image &dst, const Image &src, int x, int y) {
    // Each pixel is tested on its own, so x and y may be negative. A 3 x 2 image at (-1, -1) keeps
    // only columns 1 and 2 of its second row, which land on (0, 0) and (1, 0).
    for (int r = 0; r < src.height; r++)
        for (int k = 0; k < src.width; k++)
            if (x + k >= 0 && x + k < dst.width && y + r >= 0 && y + r < dst.height)
                memcpy(dst.at(x + k, y + r), src.at(k, r), 4);
}

// The colour is packed as 0xRRGGBBAA, the same order as the background option, so one constant can
// serve both. 0x102030FF gives red 16, green 32, blue 48, alpha 255.
Image fill(int w, int h, uint32_t c) { return solid(w, h, c >> 24, c >> 16 & 255, c >> 8 & 255, c & 255); }

// ---- Overlay.

TEST(LayoutOverlay, EachAnchorMeasuresInwardFromItsEdge) {
    // A 3 x 2 top on a 10 x 8 base at x = 1, y = 2: the centred axis puts
    // it at floor((10 - 3) / 2) + 1 = 4 and floor((8 - 2) / 2) + 2 = 5.
    struct Case {
        // Anchor 0 behaves as top left here. On a right or bottom edge the offset is subtracted:
        // bottom right gives x = 10 - 3 - 1 = 6 and y = 8 - 2 - 2 = 4.
        int anchor, x, y;
    } cases[] = {{0, 1, 2}, {QUILTRA_TOP_LEFT, 1, 2}, {QUILTRA_TOP, 4, 2},  {QUILTRA_TOP_RIGHT, 6, 2},
                 {QUILTRA_LEFT, 1, 5}, {QUILTRA_CENTRE, 4, 5}, {QUILTRA_RIGHT, 6, 5}, {QUILTRA_BOTTOM_LEFT, 1, 4},
                 {QUILTRA_BOTTOM, 4, 4}, {QUILTRA_BOTTOM_RIGHT, 6, 4}};
    // Both colours are opaque, so the top simply replaces what it covers and the expected image
    // needs no blending arithmetic.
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

TEST(LayoutOverlay, ClipKeepsTheBaseSizeElseTheCanvasGrows) {
    // Canvas size and the top's top-left; without clip the canvas grows
    // right and down only.
    struct Case {
        // Growth follows from the top's far corner: at (8, 7) a 3 x 2 top reaches 11 x 9. From the
        // bottom right, an offset of -2, -1 moves outward, to x = 10 - 3 + 2 = 9 and y = 8 - 2 + 1
        // = 7, reaching 12 x 9. An offset of 20, 20 moves inward past the opposite edges, to -13,
        // -14.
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
    // Full alpha lets the expected image be made by copying the top's pixels, with no blend to
    // reproduce.
    for (int i = 0; i < 6; i++) top.pixels[i * 4 + 3] = 255;
    for (const Case &c : cases) {
        quiltra_options o = options();
        // The background has alpha 128 and matches neither picture, so it can be told apart in the
        // part of the canvas that growth adds. The base must cover it everywhere else.
        o.anchor = c.anchor, o.clip = c.clip, o.background = 0x0000FF80;
        quiltra_image b = raw(base), t = raw(top);
        Image got = run([&](quiltra_output *out) { return quiltra_overlay_ex(&b, &t, out, c.x, c.y, 1.0f, &o); });
        Image want = fill(c.width, c.height, 0x0000FF80);
        paste(want, base, 0, 0);
        paste_clipped(want, top, c.at_x, c.at_y);
        EXPECT_TRUE(same_image(got, want)) << "anchor " << c.anchor << " at " << c.x << ", " << c.y << " clip " << c.clip;
    }
}

// ---- Concat.

TEST(LayoutConcat, GapMarginAndEachAlignment) {
    // Images 2 x 2, 3 x 4 and 1 x 3 with gap 2 and margin 1 on a background.
    const uint32_t bg = 0x112233FF;
    Image ims[3] = {fill(2, 2, 0xFF0000FF), fill(3, 4, 0x00FF00FF), fill(1, 3, 0x0000FFFF)};
    struct Case {
        // Along the row the width is 1 + 2 + 2 + 3 + 2 + 1 + 1 = 12, and the height is the tallest
        // image plus both margins, 4 + 2 = 6. Centring rounds down: the 3 high image in a height
        // of 4 has half a pixel to spare and stays at y = 1. The gap lies only between images, the
        // margin only around them.
        int direction, align, width, height;
        int at[3][2];
    } cases[] = {
        {0, QUILTRA_ALIGN_START, 12, 6, {{1, 1}, {5, 1}, {10, 1}}},
        {0, QUILTRA_ALIGN_CENTRE, 12, 6, {{1, 2}, {5, 1}, {10, 1}}},
        {0, QUILTRA_ALIGN_END, 12, 6, {{1, 3}, {5, 1}, {10, 2}}},
        {1, QUILTRA_ALIGN_START, 5, 15, {{1, 1}, {1, 5}, {1, 11}}},
        {1, QUILTRA_ALIGN_CENTRE, 5, 15, {{1, 1}, {1, 5}, {2, 11}}},
        {1, QUILTRA_ALIGN_END, 5, 15, {{2, 1}, {1, 5}, {3, 11}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("direction " + std::to_string(c.direction) + " align " + std::to_string(c.align));
        quiltra_image in[3] = {raw(ims[0]), raw(ims[1]), raw(ims[2])};
        quiltra_placement where[3];
        // Filled with a nonzero byte first, so a field that the call forgets to write cannot pass
        // as a zero position, QUILTRA_OK or an empty message.
        memset(where, 0x7F, sizeof where);
        quiltra_options o = options();
        o.gap = 2, o.margin = 1, o.align = c.align, o.background = bg, o.layout = where;
        Image got = run([&](quiltra_output *out) { return quiltra_concat_ex(in, 3, out, c.direction, &o); });
        Image want = fill(c.width, c.height, bg);
        for (int i = 0; i < 3; i++) {
            // The same table entry places the expected pixels and checks the record, so the
            // reported rectangle and the drawn one must agree.
            paste(want, ims[i], c.at[i][0], c.at[i][1]);
            EXPECT_EQ(where[i].x, c.at[i][0]);
            EXPECT_EQ(where[i].y, c.at[i][1]);
            EXPECT_EQ(where[i].width, ims[i].width);
            EXPECT_EQ(where[i].height, ims[i].height);
            EXPECT_EQ(where[i].error, QUILTRA_OK);
            EXPECT_STREQ(where[i].message, "");
        }
        EXPECT_TRUE(same_image(got, want));
    }
}

// ---- Grid.

TEST(LayoutGrid, EachAnchorInRectangularCellsWithGapAndMargin) {
    // Two 2 x 2 images in 6 x 4 cells, 2 columns, gap 1, margin 2: cells at
    // (2, 2) and (9, 2), the image offset in its cell by the anchor.
    struct Case {
        // Anchor 0 means centred in a grid, unlike in overlay. The spare room in a cell is 6 - 2 =
        // 4 across and 4 - 2 = 2 down, so the centre is at (2, 1) and the bottom right at (4, 2).
        int anchor, dx, dy;
    } cases[] = {{0, 2, 1}, {QUILTRA_TOP_LEFT, 0, 0}, {QUILTRA_TOP, 2, 0}, {QUILTRA_TOP_RIGHT, 4, 0},
                 {QUILTRA_LEFT, 0, 1}, {QUILTRA_CENTRE, 2, 1}, {QUILTRA_RIGHT, 4, 1}, {QUILTRA_BOTTOM_LEFT, 0, 2},
                 {QUILTRA_BOTTOM, 2, 2}, {QUILTRA_BOTTOM_RIGHT, 4, 2}};
    const uint32_t bg = 0x222222FF;
    Image a = fill(2, 2, 0xFF0000FF), b = pattern(2, 2);
    for (const Case &c : cases) {
        quiltra_image in[2] = {raw(a), raw(b)};
        quiltra_placement where[2];
        quiltra_options o = options();
        o.cell_width = 6, o.cell_height = 4, o.gap = 1, o.margin = 2, o.anchor = c.anchor, o.background = bg;
        o.layout = where;
        // The cell_size argument can be 0 because both cell sides come from the options.
        Image got = run([&](quiltra_output *out) { return quiltra_grid_ex(in, 2, out, 2, 0, &o); });
        // The width is 2 + 6 + 1 + 6 + 2 = 17 and the height 2 + 4 + 2 = 8. With a single row, the
        // gap adds nothing to the height.
        Image want = fill(17, 8, bg);
        paste(want, a, 2 + c.dx, 2 + c.dy);
        paste(want, b, 9 + c.dx, 2 + c.dy);
        EXPECT_TRUE(same_image(got, want)) << "anchor " << c.anchor;
        // The second record is the one checked because its x depends on the margin, the first
        // cell's width and the gap together: 2 + 6 + 1 = 9.
        EXPECT_EQ(where[1].x, 9 + c.dx);
        EXPECT_EQ(where[1].y, 2 + c.dy);
        EXPECT_EQ(where[1].width, 2);
    }
}

TEST(LayoutGrid, FitsRectangularCellsAndEnlarges) {
    // The fitting rule in a rectangle, then nearest sampling, centred.
    struct Case {
        // One side fills the cell and the other is rounded to the nearest pixel: 3 x 9 in 6 x 4
        // gives 3 * 4 / 9 = 1.33, so 1 x 4, while 5 x 3 enlarged gives 3 * 6 / 5 = 3.6, so 6 x 4.
        // Without enlarge, 5 x 3 already fits and keeps its size.
        int w, h, cw, ch, enlarge, fw, fh;
    } cases[] = {
        {8, 4, 4, 4, 0, 4, 2},  {3, 9, 6, 4, 0, 1, 4}, {5, 3, 6, 4, 0, 5, 3}, {7, 4, 6, 4, 0, 6, 3},
        {2, 1, 6, 4, 1, 6, 3},  {1, 2, 6, 4, 1, 2, 4}, {5, 3, 6, 4, 1, 6, 4}, {6, 4, 6, 4, 1, 6, 4},
        {1, 1, 5, 3, 1, 3, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " in " + std::to_string(c.cw) + " x " +
                     std::to_string(c.ch) + (c.enlarge ? " enlarging" : ""));
        Image src = pattern(c.w, c.h);
        quiltra_image in = raw(src);
        quiltra_placement where;
        quiltra_options o = options();
        o.cell_width = c.cw, o.cell_height = c.ch, o.enlarge = c.enlarge, o.layout = &where;
        Image got = run([&](quiltra_output *out) { return quiltra_grid_ex(&in, 1, out, 1, 0, &o); });
        Image want = fill(c.cw, c.ch, 0);
        // Integer division puts an odd spare pixel on the right or bottom: a width of 1 in a cell
        // of 6 starts at 5 / 2 = 2.
        int ox = (c.cw - c.fw) / 2, oy = (c.ch - c.fh) / 2;
        for (int y = 0; y < c.fh; y++)
            for (int x = 0; x < c.fw; x++) memcpy(want.at(ox + x, oy + y), src.at(x * c.w / c.fw, y * c.h / c.fh), 4);
        EXPECT_TRUE(same_image(got, want));
        EXPECT_EQ(where.width, c.fw);
        EXPECT_EQ(where.height, c.fh);
        EXPECT_EQ(where.x, ox);
        EXPECT_EQ(where.y, oy);
    }
}

// ---- Filters.

// The area rule, transcribed: box of columns i w / tw .. (i + 1) w / tw - 1
// (one column when enlarging), colour weighted by alpha.
Image area_reference(const Image &src, int tw, int th) {
    Image out = fill(tw, th, 0);
    int w = src.width, h = src.height;
    for (int j = 0; j < th; j++)
        for (int i = 0; i < tw; i++) {
            // Going from 37 to 10 columns, i = 3 covers 11 to 13, since 3 * 37 / 10 = 11 and the
            // next box starts at 4 * 37 / 10 = 14. When shrinking, the boxes therefore meet
            // without gaps or overlap. When enlarging, both ends can be equal, and the max keeps
            // one column so that n is never 0.
            int64_t x0 = (int64_t)i * w / tw, x1 = std::max((int64_t)(i + 1) * w / tw, x0 + 1);
            int64_t y0 = (int64_t)j * h / th, y1 = std::max((int64_t)(j + 1) * h / th, y0 + 1);
            uint64_t n = (uint64_t)((x1 - x0) * (y1 - y0)), A = 0, ca[3] = {0, 0, 0}, cs[3] = {0, 0, 0};
            for (int64_t y = y0; y < y1; y++)
                for (int64_t x = x0; x < x1; x++) {
                    const uint8_t *p = src.at((int)x, (int)y);
                    A += p[3];
                    // Two colour sums are kept: ca weighted by alpha for the normal case, and cs
                    // unweighted for a box whose alpha is all zero.
                    for (int k = 0; k < 3; k++) ca[k] += (uint64_t)p[k] * p[3], cs[k] += p[k];
                }
            uint8_t *q = out.at(i, j);
            // Adding half the divisor rounds to nearest with halves going up: an alpha sum of 255
            // over 2 pixels gives (510 + 2) / 4 = 128.
            q[3] = (uint8_t)((2 * A + n) / (2 * n));
            // Dividing by the alpha sum keeps invisible pixels from tinting the result. Red 200 at
            // alpha 255 beside red 0 at alpha 0 gives (102000 + 255) / 510 = 200, not 100. If A is
            // 0 that division is impossible, so the plain mean is used.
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
            // Every fifth diagonal is fully transparent, and the rest has alpha from 128 to 255.
            // The transparent pixels still carry colour, so a filter that left out the alpha
            // weighting would give different results.
            p[3] = (x + y) % 5 == 0 ? 0 : (uint8_t)(255 - ((x * 7 + y * 3) & 127));
        }
    return im;
}

// The library's scaler as a reference for lanczos3 (and nearest).
Image scaled_by_plan(const Image &src, int filter, int tw, int th) {
    // Compares against the scaler called directly, so a match shows that resize and grid pass it
    // the right filter, sizes and pixels. It does not check the filter's own arithmetic.
    Image out = fill(tw, th, 0);
    resample_plan *plan = resample_plan_make(filter, src.width, src.height, tw, th);
    EXPECT_NE(plan, nullptr);
    // EXPECT_NE only records a failure and lets the function continue, so a null plan has to be
    // kept away from resample_rows here.
    if (plan) {
        EXPECT_EQ(resample_rows(plan, src.pixels.data(), (size_t)src.width * 4, out.pixels.data(), (size_t)tw * 4, 0, th), 1);
    }
    resample_plan_free(plan);
    return out;
}

// Takes the source pixel at floor(x * w / tw). Since x is below tw, the index stays below w. From
// 2 columns to 6 the picks are 0, 0, 0, 1, 1, 1.
Image nearest_reference(const Image &src, int tw, int th) {
    Image out = fill(tw, th, 0);
    for (int y = 0; y < th; y++)
        for (int x = 0; x < tw; x++) memcpy(out.at(x, y), src.at(x * src.width / tw, y * src.height / th), 4);
    return out;
}

TEST(LayoutFilters, EachFilterThroughGridAndResize) {
    // Sizes with 1-pixel sides, factors just above 1, odd sizes; the grid
    // cell and the resize box are square, fitted sizes by the usual rule.
    struct Case {
        // 37 x 23 in 10 gives a height of 23 * 10 / 37 = 6.2, so 6. For 9 x 1 in 4 the height
        // would be 0.44, but a fitted side never drops below 1.
        int w, h, box, fw, fh;
    } cases[] = {{37, 23, 10, 10, 6}, {11, 11, 10, 10, 10}, {9, 1, 4, 4, 1}, {1, 13, 5, 1, 5},
                 {64, 48, 7, 7, 5}, {101, 3, 100, 100, 3}, {5, 5, 2, 2, 2}};
    for (const Case &c : cases)
        for (int filter : {QUILTRA_NEAREST, QUILTRA_AREA, QUILTRA_LANCZOS3}) {
            SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " to " + std::to_string(c.box) + ", filter " +
                         std::to_string(filter));
            Image src = detail(c.w, c.h);
            // Area and nearest are checked against independent rewrites of their rules, and only
            // lanczos3 is checked against the library's own scaler.
            Image want = filter == QUILTRA_AREA       ? area_reference(src, c.fw, c.fh)
                         : filter == QUILTRA_LANCZOS3 ? scaled_by_plan(src, filter, c.fw, c.fh)
                                                      : nearest_reference(src, c.fw, c.fh);
            quiltra_image in = raw(src);
            quiltra_options o = options();
            o.filter = filter;
            Image sized = run([&](quiltra_output *out) { return quiltra_resize_ex(&in, out, c.box, c.box, &o); });
            EXPECT_TRUE(same_image(sized, want)) << "resize";
            Image sheet = run([&](quiltra_output *out) { return quiltra_grid_ex(&in, 1, out, 1, c.box, &o); });
            // Resize returns just the fitted picture, while grid centres it in a transparent cell,
            // so the same expected pixels serve both after a paste.
            Image cell = fill(c.box, c.box, 0);
            paste(cell, want, (c.box - c.fw) / 2, (c.box - c.fh) / 2);
            EXPECT_TRUE(same_image(sheet, cell)) << "grid";
        }
}

TEST(LayoutFilters, AreaOfTransparentBoxesAndEnlargedAxes) {
    // An all-transparent image averages colour unweighted; enlarging is
    // nearest on every enlarged axis.
    Image clear = detail(6, 4);
    // The colours stay while every alpha becomes 0, which sends each box down the unweighted
    // branch of area_reference.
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
    // Both references must agree with the result. An enlarging box holds one pixel, and the
    // rounded mean of one pixel is that pixel: (2 * p * a + a) / (2 * a) comes back as p. 3 x 2 in
    // 9 x 9 becomes 9 x 6.
    EXPECT_TRUE(same_image(got, area_reference(small, 9, 6)));
    EXPECT_TRUE(same_image(got, nearest_reference(small, 9, 6)));
}

// ---- Resize.

TEST(LayoutResize, FitPadAnchorEnlarge) {
    // A 40 x 20 image: the canvas and where the fitted image lies on it.
    const uint32_t bg = 0x336699FF;
    struct Case {
        // A W or H of 0 leaves that side free to follow the picture's shape: width 10 gives 20 *
        // 10 / 40 = 5. With pad the canvas takes the asked size, so an unenlarged 40 x 20 in 100 x
        // 100 lies at (30, 40), and anchored right at x = 100 - 40 = 60.
        int W, H, pad, enlarge, anchor;
        uint32_t background;
        int width, height, x, y, fw, fh;
    } cases[] = {
        {10, 10, 0, 0, 0, 0, 10, 5, 0, 0, 10, 5},
        {10, 0, 0, 0, 0, 0, 10, 5, 0, 0, 10, 5},
        {0, 4, 0, 0, 0, 0, 8, 4, 0, 0, 8, 4},
        {100, 100, 0, 0, 0, 0, 40, 20, 0, 0, 40, 20},      // never enlarged
        {100, 100, 0, 1, 0, 0, 100, 50, 0, 0, 100, 50},
        {0, 30, 0, 1, 0, 0, 60, 30, 0, 0, 60, 30},
        {10, 10, 1, 0, 0, 0, 10, 10, 0, 2, 10, 5},        // centred: floor(5 / 2)
        {10, 10, 1, 0, QUILTRA_BOTTOM_RIGHT, 0, 10, 10, 0, 5, 10, 5},
        {10, 10, 0, 0, QUILTRA_TOP, bg, 10, 5, 0, 0, 10, 5},  // a background alone does not pad
        {10, 10, 1, 0, QUILTRA_TOP, bg, 10, 10, 0, 0, 10, 5},
        {100, 100, 1, 0, 0, bg, 100, 100, 30, 40, 40, 20},
        {100, 100, 1, 0, QUILTRA_RIGHT, 0, 100, 100, 60, 40, 40, 20},
        {0, 10, 1, 0, 0, 0, 20, 10, 0, 0, 20, 10},        // a free side is the fitted one
        {40, 20, 1, 0, 0, 0, 40, 20, 0, 0, 40, 20},
    };
    Image src = pattern(40, 20);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.W) + " x " + std::to_string(c.H) + " pad " + std::to_string(c.pad) + " enlarge " +
                     std::to_string(c.enlarge) + " anchor " + std::to_string(c.anchor));
        quiltra_image in = raw(src);
        quiltra_options o = options();
        o.pad = c.pad, o.enlarge = c.enlarge, o.anchor = c.anchor, o.background = c.background;
        Image got = run([&](quiltra_output *out) { return quiltra_resize_ex(&in, out, c.W, c.H, &o); });
        Image want = fill(c.width, c.height, c.background);
        // The filter option is left at its default, so the expected picture is sampled by the
        // nearest rule.
        paste(want, nearest_reference(src, c.fw, c.fh), c.x, c.y);
        EXPECT_TRUE(same_image(got, want));
    }
}

// Adds nothing to Scratch. It gives these file tests a suite name of their own.
class LayoutResizeFile : public Scratch {};

TEST_F(LayoutResizeFile, WritesTheInputsFormatAndRefusesBadSizes) {
    std::string jpg = write_jpg("in.jpg", pattern(30, 10));
    quiltra_image in = from_path(jpg);
    // The name has no extension and the format field is 0, so the input is the only thing left to
    // decide the output's format.
    std::string o = path("thumb");
    quiltra_output out = {o.c_str(), 0, NULL, 0, 0, 0};
    ASSERT_EQ(quiltra_resize_ex(&in, &out, 6, 6, NULL), 1) << last_error();
    EXPECT_EQ(kind(o), "jpeg");
    EXPECT_EQ(out.width, 6);
    EXPECT_EQ(out.height, 2);
    struct Case {
        int w, h;
        const char *message;
    } cases[] = {{-1, 5, "resize: width and height must be >= 0"},
                 {5, -1, "resize: width and height must be >= 0"},
                 {0, 0, "resize: width or height must be > 0"}};
    // A negative side is refused even when the other one is valid, and two zeros get a message of
    // their own because no side is then left to fit to.
    for (const Case &c : cases) {
        EXPECT_EQ(quiltra_resize_ex(&in, &out, c.w, c.h, NULL), 0);
        EXPECT_EQ(last_error(), c.message);
        EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_ARGUMENT);
    }
    EXPECT_EQ(quiltra_resize_ex(NULL, &out, 5, 5, NULL), 0);
    EXPECT_EQ(last_error(), "resize: NULL input/output");
    EXPECT_EQ(quiltra_resize_ex(&in, NULL, 5, 5, NULL), 0);
    EXPECT_EQ(last_error(), "resize: NULL input/output");
    // Enlarging a 1 x 1 image to a free side beyond the int range.
    Image dot = fill(1, 1, 0xFFFFFFFF);
    quiltra_image one = raw(dot);
    quiltra_options e = options();
    e.enlarge = 1;
    quiltra_output mem = {NULL, QUILTRA_RGBA, NULL, 0, 0, 0};
    // A square picture with height 2147483647 gets the same width, and an RGBA canvas of that size
    // would need almost 2^64 bytes. The call has to report this and not hand back a smaller
    // buffer.
    EXPECT_EQ(quiltra_resize_ex(&one, &mem, 0, INT32_MAX, &e), 0);
    EXPECT_EQ(last_error(), "resize: out of memory");
    EXPECT_EQ(mem.data, nullptr);
}

// ---- Option messages.

// Each operation checks the fields it reads, before any input is read, and
// ignores the others whatever they hold: then the missing input is reached.
TEST(LayoutOptions, EveryBadValueIsRefusedBeforeReadingByTheOperationsThatReadIt) {
    // These bits form the readers mask of each case. An align of 3 is listed for concat alone, so
    // concat must refuse it, while the other three must ignore it and fail on the missing file
    // instead.
    const unsigned O = QUILTRA_OP_OVERLAY, C = QUILTRA_OP_CONCAT, G = QUILTRA_OP_GRID, R = QUILTRA_OP_RESIZE;
    struct Case {
        std::function<void(quiltra_options &)> set;
        const char *message;  // after "OP: "
        unsigned readers;
    } cases[] = {
        {[](quiltra_options &o) { o.anchor = 10; }, "anchor must be 0..9", O | G | R},
        {[](quiltra_options &o) { o.anchor = -1; }, "anchor must be 0..9", O | G | R},
        {[](quiltra_options &o) { o.align = 3; }, "align must be 0..2", C},
        {[](quiltra_options &o) { o.filter = 3; }, "filter must be 0..2", G | R},
        {[](quiltra_options &o) { o.filter = -1; }, "filter must be 0..2", G | R},
        {[](quiltra_options &o) { o.gap = -1; }, "gap must be >= 0", C | G},
        {[](quiltra_options &o) { o.margin = -3; }, "margin must be >= 0", C | G},
        {[](quiltra_options &o) { o.cell_width = -1; }, "cell_width must be >= 0", G},
        {[](quiltra_options &o) { o.cell_height = -1; }, "cell_height must be >= 0", G},
    };
    // A path that does not exist: a message about it would mean it was read.
    const char *missing = "/nonexistent/quiltra.png";
    quiltra_image gone = {missing, NULL, 0, 0, 0, 0};
    quiltra_image two[2] = {gone, gone};
    quiltra_output out = {NULL, QUILTRA_FORMAT_PNG, NULL, 0, 0, 0};
    for (const Case &c : cases) {
        // Fresh options for each case keep one bad value from hiding behind the previous one.
        quiltra_options o = options();
        c.set(o);
        struct {
            unsigned bit;
            const char *name;
            // The lambdas capture o by reference, so they run with the bad value just set. The
            // table therefore has to be rebuilt inside the loop.
            std::function<int()> call;
        } ops[] = {
            {O, "overlay", [&] { return quiltra_overlay_ex(&gone, &gone, &out, 0, 0, 1.0f, &o); }},
            {C, "concat", [&] { return quiltra_concat_ex(two, 2, &out, 0, &o); }},
            {G, "grid", [&] { return quiltra_grid_ex(two, 2, &out, 2, 8, &o); }},
            {R, "resize", [&] { return quiltra_resize_ex(&gone, &out, 8, 8, &o); }},
        };
        for (auto &op : ops) {
            SCOPED_TRACE(std::string(op.name) + ": " + c.message);
            EXPECT_EQ(op.call(), 0);
            if (c.readers & op.bit) {
                EXPECT_EQ(last_error(), std::string(op.name) + ": " + c.message);
                EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_ARGUMENT);
            } else {
                // Reaching the missing file proves that the operation let the option pass. The bad
                // value sits in a field it does not read.
                EXPECT_EQ(last_error(), std::string("cannot read ") + missing);
            }
        }
    }
    // Cell sides: cell_size stands in for a side left 0.
    Image a = fill(2, 2, 0xFF0000FF);
    quiltra_image in = raw(a);
    quiltra_options o = options();
    o.cell_width = 5;
    // The width is set, but the height has neither an option nor a cell_size to fall back on, so
    // the call is refused.
    EXPECT_EQ(quiltra_grid_ex(&in, 1, &out, 1, 0, &o), 0);
    EXPECT_EQ(last_error(), "grid: cell_size must be > 0");
    o.cell_height = 3;
    Image sheet = run([&](quiltra_output *m) { return quiltra_grid_ex(&in, 1, m, 1, 0, &o); });
    EXPECT_EQ(sheet.width, 5);
    EXPECT_EQ(sheet.height, 3);
    o.cell_height = 0;
    // Only the side left at 0 takes cell_size: the height becomes 4 and the width stays 5.
    sheet = run([&](quiltra_output *m) { return quiltra_grid_ex(&in, 1, m, 1, 4, &o); });
    EXPECT_EQ(sheet.width, 5);
    EXPECT_EQ(sheet.height, 4);
}

// ---- Orientation.

void put16(Bytes &s, unsigned v) { s += (char)(v >> 8), s += (char)v; }
// High half first, because PNG stores chunk lengths and checksums with the most significant byte
// first. 26 is written as 00 00 00 1A.
void put32(Bytes &s, uint32_t v) { put16(s, v >> 16), put16(s, v & 0xFFFF); }



// The image writer may call this many times for one file, so each piece is appended to the string
// behind context.
void collect(void *context, void *data, int size) { ((Bytes *)context)->append((const char *)data, (size_t)size); }

// The codec's files of im, with an EXIF block of TIFF bytes spliced in
// (none when tiff is empty): JPEG APP1 after SOI, PNG eXIf before IDAT.
Bytes jpeg_of(const Image &im, const Bytes &tiff) {
    // JPEG holds no alpha and is lossy even at quality 95, so its tests compare against a decode
    // of this file and not against im.
    Bytes b;
    EXPECT_TRUE(stbi_write_jpg_to_func(collect, &b, im.width, im.height, 4, im.pixels.data(), 95));
    return tiff.empty() ? b : jpeg_with_exif(b, tiff);
}

Bytes png_of(const Image &im, const Bytes &tiff) {
    int len = 0;
    unsigned char *p = stbi_write_png_to_mem(im.pixels.data(), im.width * 4, im.width, im.height, 4, &len);
    EXPECT_NE(p, nullptr);
    // Copied with an explicit length because PNG data contains zero bytes. The writer's buffer
    // came from malloc and is then released with free.
    Bytes b((const char *)p, (size_t)len);
    free(p);
    if (tiff.empty()) return b;
    Bytes chunk;
    // The length field counts the TIFF bytes alone, without the four letters of the chunk type.
    put32(chunk, (uint32_t)tiff.size());
    Bytes body = "eXIf" + tiff;
    // The checksum covers the type and the data. It is computed as an argument, before put32
    // starts appending to body, so it does not include itself.
    put32(body, crc32_of(body));
    // The chunk starts 4 bytes before its name, at the length field. Splicing at the name itself
    // would split the IDAT chunk.
    size_t idat = b.find("IDAT") - 4;
    return b.substr(0, idat) + chunk + body + b.substr(idat);
}

// The picture as displayed: the EXIF meaning of each value, output pixel
// (X, Y) taken from stored pixel (x, y).
Image upright(const Image &im, int v) {
    int w = im.width, h = im.height;
    // Values 5 to 8 exchange the axes, so a stored 8 x 5 picture is displayed as 5 x 8.
    bool swap = v >= 5;
    Image out = fill(swap ? h : w, swap ? w : h, 0);
    for (int Y = 0; Y < out.height; Y++)
        for (int X = 0; X < out.width; X++) {
            int x = X, y = Y;
            // Value 1 has no case and copies straight across. For value 6 on a 4 x 2 picture,
            // output (0, 0) comes from stored (0, 1): the bottom left corner moves to the top
            // left, a quarter turn clockwise.
            switch (v) {
                case 2: x = w - 1 - X; break;
                case 3: x = w - 1 - X, y = h - 1 - Y; break;
                case 4: y = h - 1 - Y; break;
                case 5: x = Y, y = X; break;
                case 6: x = Y, y = h - 1 - X; break;
                case 7: x = w - 1 - Y, y = h - 1 - X; break;
                case 8: x = w - 1 - Y, y = X; break;
            }
            memcpy(out.at(X, Y), im.at(x, y), 4);
        }
    return out;
}

// Always asks for four channels, so a JPEG comes back with alpha 255 and compares directly with
// RGBA output. On a decode failure the pixels stay empty.
Image decoded(const Bytes &file) {
    Image im;
    int n;
    unsigned char *px = stbi_load_from_memory((const unsigned char *)file.data(), (int)file.size(), &im.width, &im.height, &n, 4);
    EXPECT_NE(px, nullptr);
    if (px) im.pixels.assign(px, px + (size_t)im.width * im.height * 4), free(px);
    return im;
}

TEST(LayoutOrient, AllEightOnJpegAndPng) {
    Image stored = pattern(8, 5);
    // The 40 pixels get alphas from 255 down to 216, all different, so in the PNG case every
    // misplaced pixel shows.
    for (int i = 0; i < 40; i++) stored.pixels[i * 4 + 3] = (uint8_t)(255 - i);
    for (bool jpeg : {false, true}) {
        // The JPEG codec decodes the pixels the same whatever the EXIF
        // block says, so the orientation-1 file's decode is the reference.
        Bytes plain = jpeg ? jpeg_of(stored, "") : png_of(stored, "");
        Image base = decoded(plain);
        for (int v = 1; v <= 8; v++) {
            SCOPED_TRACE(std::string(jpeg ? "JPEG" : "PNG") + " orientation " + std::to_string(v));
            Bytes file = jpeg ? jpeg_of(stored, tiff_orientation(v)) : png_of(stored, tiff_orientation(v));
            quiltra_image in = from_bytes(file);
            quiltra_options o = options();
            o.orient = 1;
            // Concat of a single image with no gap or margin changes nothing itself, so any
            // difference from the input comes from the turning.
            Image got = run([&](quiltra_output *out) { return quiltra_concat_ex(&in, 1, out, 0, &o); });
            EXPECT_TRUE(same_image(got, upright(base, v)));
            o.orient = 0;  // as stored without the option
            EXPECT_TRUE(same_image(run([&](quiltra_output *out) { return quiltra_concat_ex(&in, 1, out, 0, &o); }), base));
            quiltra_probe_info info;
            // Filled with a nonzero pattern so that unwritten fields are noticed. The size has to
            // be set afterwards, or the fill would overwrite it.
            memset(&info, 0x55, sizeof info);
            info.size = sizeof info;
            ASSERT_EQ(quiltra_probe_ex(&in, &info), 1) << last_error();
            EXPECT_EQ(info.width, 8);
            EXPECT_EQ(info.height, 5);
            EXPECT_EQ(info.format, jpeg ? QUILTRA_JPEG : QUILTRA_PNG);
            EXPECT_EQ(info.orientation, v);
            // Width and height above stay as stored, and only the upright pair swaps, for
            // orientations 5 to 8.
            EXPECT_EQ(info.upright_width, v >= 5 ? 5 : 8);
            EXPECT_EQ(info.upright_height, v >= 5 ? 8 : 5);
        }
    }
}

TEST(LayoutOrient, EveryOperationTurnsItsInputs) {
    // A 4 x 2 PNG turned by 6 is 2 x 4: the overlay grows to hold it, the
    // grid fits the turned picture, resize fits it.
    Image stored = pattern(4, 2);
    for (int i = 0; i < 8; i++) stored.pixels[i * 4 + 3] = 255;
    Bytes file = png_of(stored, tiff_orientation(6));
    Image turned = upright(stored, 6);
    quiltra_image in = from_bytes(file);
    Image base = fill(1, 1, 0x000000FF);
    quiltra_image b = raw(base);
    quiltra_options o = options();
    o.orient = 1;
    Image over = run([&](quiltra_output *out) { return quiltra_overlay_ex(&b, &in, out, 0, 0, 1.0f, &o); });
    // The turned picture is opaque and covers the 1 x 1 base completely, so the grown canvas must
    // equal it.
    EXPECT_TRUE(same_image(over, turned));
    // Blending a picture with itself returns the same picture, so the result equals turned only if
    // both inputs were turned.
    Image blend = run([&](quiltra_output *out) { return quiltra_blend_ex(&in, &in, out, 0.5f, &o); });
    EXPECT_TRUE(same_image(blend, turned));
    Image cell = run([&](quiltra_output *out) { return quiltra_grid_ex(&in, 1, out, 1, 4, &o); });
    Image want = fill(4, 4, 0);
    // The turned 2 x 4 picture fits the 4 x 4 cell unscaled, centred at x = (4 - 2) / 2 = 1.
    paste(want, turned, 1, 0);
    EXPECT_TRUE(same_image(cell, want));
    Image sized = run([&](quiltra_output *out) { return quiltra_resize_ex(&in, out, 0, 2, &o); });
    // At height 2 the turned 2 x 4 becomes 1 x 2. Fitting the stored 4 x 2 before turning would
    // have kept its size, so this also fixes the order of the two steps.
    EXPECT_TRUE(same_image(sized, nearest_reference(turned, 1, 2)));
}

TEST(LayoutOrient, BrokenBlockReadsAsStored) {
    // The orientation entry with count 2: not an orientation, so 1.
    Bytes tiff = tiff_orientation(6);
    // Skips the 8 byte TIFF header, the 2 byte entry count and the entry's tag and type, 4 bytes,
    // to reach the last byte of its 4 byte count.
    tiff[8 + 2 + 4 + 3] = 2;
    Image stored = pattern(4, 2);
    Bytes file = png_of(stored, tiff);
    quiltra_image in = from_bytes(file);
    quiltra_probe_info info{};
    info.size = sizeof info;
    ASSERT_EQ(quiltra_probe_ex(&in, &info), 1) << last_error();
    EXPECT_EQ(info.orientation, 1);
    EXPECT_EQ(info.upright_width, 4);
    quiltra_options o = options();
    o.orient = 1;
    EXPECT_TRUE(same_image(run([&](quiltra_output *out) { return quiltra_concat_ex(&in, 1, out, 0, &o); }), decoded(file)));
}

TEST(LayoutOrient, ProbeExWritesOnlyWhatItsSizeHolds) {
    Bytes file = png_of(pattern(4, 2), tiff_orientation(8));
    quiltra_image in = from_bytes(file);
    quiltra_probe_info info;
    memset(&info, 0, sizeof info);
    // Declares a struct that ends just before orientation. The -7 placed there has to survive,
    // because writing past the stated size would overrun a caller whose struct really is that
    // short.
    info.size = offsetof(quiltra_probe_info, orientation);
    info.orientation = -7;
    ASSERT_EQ(quiltra_probe_ex(&in, &info), 1);
    EXPECT_EQ(info.format, QUILTRA_PNG);
    EXPECT_EQ(info.orientation, -7);
    EXPECT_EQ(quiltra_probe_ex(&in, NULL), 0);
    EXPECT_EQ(last_error(), "probe: NULL info");
    EXPECT_EQ(quiltra_probe_ex(NULL, &info), 0);
    EXPECT_EQ(last_error(), "probe: NULL image");
    // Raw pixels: as given, orientation 1.
    Image px = fill(3, 2, 0);
    quiltra_image r = raw(px);
    // The full size is restored first. With the shortened one, orientation and the upright fields
    // would not be filled in.
    info.size = sizeof info;
    ASSERT_EQ(quiltra_probe_ex(&r, &info), 1);
    EXPECT_EQ(info.format, QUILTRA_RGBA);
    EXPECT_EQ(info.orientation, 1);
    EXPECT_EQ(info.upright_height, 2);
    // quiltra_probe keeps reporting the stored size.
    int w = 0, h = 0;
    // The input is still the PNG with orientation 8, whose upright size would be 2 x 4.
    ASSERT_EQ(quiltra_probe(&in, &w, &h, NULL), 1);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 2);
}

// ---- Layout records and skipping.

TEST(LayoutRecords, RectanglesMatchThePixels) {
    // Solid images of several sizes, area-filtered into a sheet: every
    // rectangle holds its image's colour and everything else is background.
    const uint32_t bg = 0x202020FF;
    const uint32_t colours[] = {0xFF0000FF, 0x00FF00FF, 0x0000FFFF, 0xFFFF00FF, 0x00FFFFFF};
    const int sides[][2] = {{30, 10}, {5, 17}, {9, 9}, {2, 40}, {12, 3}};
    std::vector<Image> ims;
    std::vector<quiltra_image> in;
    for (int i = 0; i < 5; i++) ims.push_back(fill(sides[i][0], sides[i][1], colours[i]));
    // raw() keeps pointers into the images, so it runs only after ims has stopped growing.
    for (const Image &im : ims) in.push_back(raw(im));
    for (bool concat : {false, true}) {
        quiltra_placement where[5];
        quiltra_options o = options();
        // One set of options serves both operations. Concat does not read the anchor, filter or
        // cell sizes, and grid does not read align.
        o.filter = QUILTRA_AREA, o.gap = 3, o.margin = 2, o.background = bg, o.layout = where;
        o.align = QUILTRA_ALIGN_CENTRE, o.anchor = QUILTRA_BOTTOM_RIGHT, o.cell_width = 12, o.cell_height = 8;
        Image got = run([&](quiltra_output *out) {
            return concat ? quiltra_concat_ex(in.data(), 5, out, 1, &o) : quiltra_grid_ex(in.data(), 5, out, 3, 0, &o);
        });
        Image want = fill(got.width, got.height, bg);
        // The expected image is built from the reported rectangles, so a record that differs from
        // what was drawn shows up in the pixel comparison. Solid colours stay solid under the area
        // filter, which leaves only position and size to matter.
        for (int i = 0; i < 5; i++) {
            ASSERT_EQ(where[i].error, QUILTRA_OK);
            // Bounds are asserted, not just expected, because the paste below uses these numbers
            // as they are.
            ASSERT_GE(where[i].x, 0);
            ASSERT_GE(where[i].y, 0);
            ASSERT_LE(where[i].x + where[i].width, got.width);
            ASSERT_LE(where[i].y + where[i].height, got.height);
            paste(want, fill(where[i].width, where[i].height, colours[i]), where[i].x, where[i].y);
        }
        EXPECT_TRUE(same_image(got, want)) << (concat ? "concat" : "grid");
        if (!concat) {
            // Five images in 3 columns make two rows: 4 + 36 + 6 = 46 wide and 4 + 16 + 3 = 23
            // high.
            EXPECT_EQ(got.width, 2 * 2 + 3 * 12 + 2 * 3);
            EXPECT_EQ(got.height, 2 * 2 + 2 * 8 + 3);
            EXPECT_EQ(where[0].width, 12);  // 30 x 10 in 12 x 8
            EXPECT_EQ(where[0].height, 4);
            EXPECT_EQ(where[4].x, 2 + 12 + 3 + 0);  // a bottom-right 12 x 3 in the second cell of row 2
            // The fifth image is 12 x 3 and fits unscaled, so the bottom anchor pushes it down by
            // 8 - 3 = 5 within its cell.
            EXPECT_EQ(where[4].y, 2 + 8 + 3 + 5);
        }
    }
}

class LayoutSkip : public Scratch {};

TEST_F(LayoutSkip, TheFailingInputInEveryPosition) {
    // Three good images and one bad one (missing, not an image, cut) at
    // each place of four; concat leaves no space, grid an empty cell.
    Image good[3] = {fill(2, 3, 0xFF0000FF), fill(4, 2, 0x00FF00FF), fill(3, 3, 0x0000FFFF)};
    // The cut file is 16 bytes: the 8 byte signature, a 4 byte length and the name IHDR. Its size
    // is passed explicitly because the literal contains zero bytes.
    std::string bad[3] = {path("missing.png"), write_bytes("text.png", "no image here"),
                          write_bytes("cut.png", Bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16))};
    const int codes[3] = {QUILTRA_E_READ, QUILTRA_E_FORMAT, QUILTRA_E_DECODE};
    // These run parallel to bad and codes. The last ends at an open bracket because a reason
    // follows it, so messages are compared by their beginning only.
    const char *messages[3] = {"cannot read %s", "unsupported image format: %s", "cannot decode %s ("};
    for (int k = 0; k < 4; k++) {
        // Four positions share three kinds of failure, so the last position uses the missing file
        // again.
        int kind = k % 3;
        SCOPED_TRACE("bad input at " + std::to_string(k) + ": " + bad[kind]);
        std::vector<quiltra_image> in;
        std::vector<const Image *> order;
        // g moves on only when a good image is used, so the three keep their order around the bad
        // one. A null in order marks the bad place.
        for (int i = 0, g = 0; i < 4; i++) {
            if (i == k) in.push_back(from_path(bad[kind])), order.push_back(nullptr);
            else in.push_back(raw(good[g])), order.push_back(&good[g]), g++;
        }
        char want_message[600];
        snprintf(want_message, sizeof want_message, messages[kind], bad[kind].c_str());
        for (bool concat : {true, false}) {
            quiltra_placement where[4];
            quiltra_options o = options();
            o.skip_unreadable = 1, o.gap = 1, o.layout = where, o.background = 0x000000FF;
            o.anchor = QUILTRA_TOP_LEFT;
            Image got = run([&](quiltra_output *out) {
                return concat ? quiltra_concat_ex(in.data(), 4, out, 0, &o) : quiltra_grid_ex(in.data(), 4, out, 2, 4, &o);
            });
            // In concat the skipped image costs neither width nor a gap: 2 + 4 + 3 plus 2 gaps is
            // 11. The grid stays 4 + 1 + 4 = 9 on both sides wherever the bad input is.
            Image want = fill(concat ? 2 + 4 + 3 + 2 : 9, concat ? 3 : 9, 0x000000FF);
            int x = 0;
            for (int i = 0; i < 4; i++) {
                if (!order[i]) {
                    EXPECT_EQ(where[i].error, codes[kind]);
                    // rfind with position 0 can match only at the start, so this tests for a
                    // prefix.
                    EXPECT_EQ(std::string(where[i].message).rfind(want_message, 0), 0u) << where[i].message;
                    EXPECT_EQ(where[i].width, 0);
                    EXPECT_EQ(where[i].x, 0);
                    continue;
                }
                // Grid positions come from the input index i, in steps of cell 4 plus gap 1, so
                // later images do not move up into the empty cell.
                int px = concat ? x : i % 2 * 5, py = concat ? 0 : i / 2 * 5;
                paste(want, *order[i], px, py);
                EXPECT_EQ(where[i].error, QUILTRA_OK);
                EXPECT_EQ(where[i].x, px);
                EXPECT_EQ(where[i].y, py);
                // Skipped inputs have already left through continue, so x advances for placed
                // images only.
                x += order[i]->width + 1;
            }
            EXPECT_TRUE(same_image(got, want)) << (concat ? "concat" : "grid");
        }
        // Without the option the bad input fails the call, as before.
        quiltra_output out = {NULL, QUILTRA_PNG, NULL, 0, 0, 0};
        EXPECT_EQ(quiltra_grid_ex(in.data(), 4, &out, 2, 4, NULL), 0);
        EXPECT_EQ(last_error().rfind(want_message, 0), 0u);
    }
}

TEST_F(LayoutSkip, NothingLeftFailsWithTheLastFailure) {
    std::string missing = path("missing.png"), text = write_bytes("text.png", "no image here");
    quiltra_image in[2] = {from_path(missing), from_path(text)};
    quiltra_options o = options();
    o.skip_unreadable = 1;
    quiltra_output out = {NULL, QUILTRA_PNG, NULL, 0, 0, 0};
    EXPECT_EQ(quiltra_concat_ex(in, 2, &out, 0, &o), 0);
    EXPECT_EQ(last_error(), "unsupported image format: " + text);
    EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_FORMAT);
    // Swapping the inputs changes which failure comes last, which shows that the order decides the
    // report and not the kind of error.
    std::swap(in[0], in[1]);
    EXPECT_EQ(quiltra_grid_ex(in, 2, &out, 2, 4, &o), 0);
    EXPECT_EQ(last_error(), "cannot read " + missing);
    EXPECT_EQ(quiltra_last_errno(), ENOENT);
    EXPECT_EQ(out.data, nullptr);
    // Argument failures are never skipped.
    Image px = fill(2, 2, 0);
    quiltra_image bad_raw = raw(px);
    // A row of 2 RGBA pixels takes 8 bytes, so a stride of 3 is refused as a bad argument,
    // although skip_unreadable is still set.
    bad_raw.stride = 3;
    quiltra_image mixed[2] = {raw(px), bad_raw};
    EXPECT_EQ(quiltra_concat_ex(mixed, 2, &out, 0, &o), 0);
    EXPECT_EQ(last_error(), "concat: <memory #1>: raw stride must be 0 or >= 4 * width");
    // An image with neither path nor data counts as a bad argument, not as an unreadable file.
    mixed[1] = quiltra_image{NULL, NULL, 0, 0, 0, 0};
    EXPECT_EQ(quiltra_grid_ex(mixed, 2, &out, 2, 4, &o), 0);
    EXPECT_EQ(last_error(), "grid: images[1] is NULL");
}

}  // namespace
