// quiltra_grid: cell layout, fitting and sampling, the checks, which
// failure wins, output format.
#include "support.h"
#include "calls.h"

#include <climits>

namespace {

// An image whose pixels carry their own coordinates (up to 4095) and a tag,
// so that every canvas pixel names the source pixel it came from.
Image coords(int w, int h, uint8_t tag = 255) {
    // The fill is only a start: the loop overwrites all four bytes of every pixel.
    Image im = solid(w, h, 0, 0, 0, 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Bytes 0 and 1 hold the low eight bits of x and y. Byte 2 holds the rest, x in its
            // low four bits and y in its high four, hence the limit of 4095. For x = 396 that is
            // 140 in byte 0 and 1 in the low half of byte 2. The tag takes the alpha byte, so
            // images with different tags can be told apart even where their coordinates agree.
            uint8_t *p = im.at(x, y);
            p[0] = (uint8_t)x, p[1] = (uint8_t)y, p[2] = (uint8_t)((x >> 8) | (y >> 8) << 4), p[3] = tag;
        }
    return im;
}

class Grid : public ListScratch {
protected:
    // Takes the list as a vector so that count and pointers cannot disagree. A NULL output path
    // cannot pass through here, because out is a string, so the argument checks call quiltra_grid
    // directly.
    int grid(const std::vector<const char *> &l, const std::string &out, int columns, int cell) {
        return quiltra_grid(l.data(), (int)l.size(), out.c_str(), columns, cell);
    }
};

// Images no larger than their cells keep their size: the canvas is each
// image at its cell's corner plus half the margins, rounded down.
Image layout(const std::vector<Image> &ims, int columns, int rows, int cell) {
    // The caller gives the row count, which must be the image count over columns, rounded up.
    // Cells without an image stay fully transparent.
    Image want = solid(columns * cell, rows * cell, 0, 0, 0, 0);
    for (size_t j = 0; j < ims.size(); j++) {
        // Index j runs along a row first: with 2 columns, image 3 gets column 1 and row 1. A width
        // of 13 in a cell of 100 leaves 87, halved to 43, so it starts at x = 143.
        int c = (int)j % columns, r = (int)j / columns;
        paste(want, ims[j], c * cell + (cell - ims[j].width) / 2, r * cell + (cell - ims[j].height) / 2);
    }
    return want;
}

TEST_F(Grid, CellsFillRowByRow) {
    std::vector<Image> ims;
    // The sizes run 10 x 20, 11 x 17, 12 x 14, 13 x 11, 14 x 8, so margins are both odd and even.
    // Red is 1, 41, 81, 121, 161, so two swapped images would show.
    for (int j = 0; j < 5; j++) ims.push_back(solid(10 + j, 20 - 3 * j, (uint8_t)(40 * j + 1), 2, 3, 255));
    std::vector<const char *> l = inputs(ims);
    std::string out = path("out.png");
    ASSERT_EQ(grid(l, out, 2, 100), 1) << last_error();
    EXPECT_EQ(last_error(), "");
    Image got = load(out);
    ASSERT_EQ(got.width, 200);
    ASSERT_EQ(got.height, 300);
    EXPECT_TRUE(same_image(got, layout(ims, 2, 3, 100)));
    // Five images leave the sixth cell, row 2 and column 1, empty. It is checked here against
    // literal zeros, without relying on layout().
    for (int y = 200; y < 300; y++)
        for (int x = 100; x < 200; x++) ASSERT_EQ(memcmp(got.at(x, y), "\0\0\0\0", 4), 0) << x << ", " << y;
    // Image 3 sits in grid row 1, column 1: a 13 x 11 image at (143, 144).
    EXPECT_PIXEL(got, 143, 144, 121, 2, 3, 255);
    // These probes bracket the image: 142 is just outside its left edge, (155, 154) is its last
    // pixel, since 143 + 13 - 1 = 155 and 144 + 11 - 1 = 154, and 156 is just outside on the
    // right.
    EXPECT_PIXEL(got, 142, 144, 0, 0, 0, 0);
    EXPECT_PIXEL(got, 155, 154, 121, 2, 3, 255);
    EXPECT_PIXEL(got, 156, 154, 0, 0, 0, 0);
}

TEST_F(Grid, MoreColumnsThanImagesAndASingleCell) {
    std::vector<Image> ims = {coords(4, 3), coords(6, 6, 9), coords(1, 2, 1)};
    std::vector<const char *> l = inputs(ims);
    std::string out = path("out.png");
    ASSERT_EQ(grid(l, out, 5, 8), 1) << last_error();
    Image got = load(out);
    // The width is 5 columns times 8 even though only three cells are used: unused columns are
    // kept, not trimmed.
    ASSERT_EQ(got.width, 40);
    ASSERT_EQ(got.height, 8);
    EXPECT_TRUE(same_image(got, layout(ims, 5, 1, 8)));

    std::vector<const char *> one = {l[1]};
    ASSERT_EQ(grid(one, out, 1, 9), 1) << last_error();
    EXPECT_TRUE(same_image(load(out), layout({ims[1]}, 1, 1, 9)));
}

// One source size and square cell, with the fitted size and its offset in the cell. The smaller of
// cell / w and cell / h scales both sides, without enlarging; results round to nearest and stay at
// least 1. So 300 x 200 in 100 gives 66.67, hence 67 rows, and (100 - 67) / 2 = 16 above them. For
// 1000 x 1 the height 0.1 is held at 1.
struct FitCase {
    int w, h, cell;
    int fw, fh, ox, oy;
};

// Fitted sizes and offsets worked out by hand.
const FitCase kFits[] = {
    {400, 200, 100, 100, 50, 0, 25},
    {3, 3, 100, 3, 3, 48, 48},
    {100, 40, 100, 100, 40, 0, 30},
    {100, 100, 100, 100, 100, 0, 0},
    {101, 101, 100, 100, 100, 0, 0},
    {1000, 1, 100, 100, 1, 0, 49},
    {7, 1000, 100, 1, 100, 49, 0},
    {300, 200, 100, 100, 67, 0, 16},
    {50, 150, 100, 33, 100, 33, 0},
    {13, 26, 15, 7, 15, 4, 0},  // 13 * (15 / 26.0) is just below 7.5
    {5, 5, 2, 2, 2, 0, 0},
    {2, 9, 4, 1, 4, 1, 0},      // 2 * 4/9 = 0.89 + 0.5 -> 1
    {9, 2, 4, 4, 1, 0, 1},
};

// Each fitted image is drawn at its offset, and every pixel (x, y) there is
// source pixel (x * w / fw, y * h / fh) in integer division.
TEST_F(Grid, FitsCentresAndSamplesTable) {
    std::string out = path("out.png");
    // Each case writes fit.png and out.png again, so a case must load its result before the next
    // one starts.
    for (const FitCase &c : kFits) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " in " + std::to_string(c.cell));
        Image src = coords(c.w, c.h);
        std::string in = write_png("fit.png", src);
        std::vector<const char *> l = {in.c_str()};
        ASSERT_EQ(grid(l, out, 1, c.cell), 1) << last_error();
        Image want = solid(c.cell, c.cell, 0, 0, 0, 0);
        // Only the fitted rectangle is filled, so the margins around it must come out transparent
        // too. The division rounds down: with 200 rows fitted to 67, the last row, 66, takes
        // source row 13200 / 67 = 197. An image that already fits maps each pixel to itself.
        for (int y = 0; y < c.fh; y++)
            for (int x = 0; x < c.fw; x++)
                memcpy(want.at(c.ox + x, c.oy + y), src.at(x * c.w / c.fw, y * c.h / c.fh), 4);
        EXPECT_TRUE(same_image(load(out), want));
    }
}

// The same fits side by side in one sheet: each lands in its own cell.
TEST_F(Grid, FittedImagesKeepToTheirCells) {
    const int cell = 100, columns = 4;
    std::vector<Image> srcs;
    std::vector<FitCase> fits;
    // Nine of the table's cases use this cell size. The comma pushes the fit before the size is
    // read, so the tags run from 201 to 209, one per image, and fits[j] always describes srcs[j].
    for (const FitCase &c : kFits)
        if (c.cell == cell) fits.push_back(c), srcs.push_back(coords(c.w, c.h, (uint8_t)(200 + fits.size())));
    std::vector<const char *> l = inputs(srcs);
    std::string out = path("sheet.png");
    ASSERT_EQ(grid(l, out, columns, cell), 1) << last_error();
    // Rounds up, so that a partly filled last row counts: (9 + 3) / 4 = 3 rows, the last holding a
    // single image.
    int rows = ((int)fits.size() + columns - 1) / columns;
    Image want = solid(columns * cell, rows * cell, 0, 0, 0, 0);
    for (size_t j = 0; j < fits.size(); j++) {
        const FitCase &c = fits[j];
        // % and * group from the left, so this is the column times the cell. Fit 5, the 1000 x 1
        // image, is in column 1 and row 1 and starts at (100, 149).
        int x0 = (int)j % columns * cell + c.ox, y0 = (int)j / columns * cell + c.oy;
        for (int y = 0; y < c.fh; y++)
            for (int x = 0; x < c.fw; x++)
                memcpy(want.at(x0 + x, y0 + y), srcs[j].at(x * c.w / c.fw, y * c.h / c.fh), 4);
    }
    EXPECT_TRUE(same_image(load(out), want));
}

// Expected source pixels are written as plain numbers here, so the sampling is also checked
// without the division that the table tests use.
TEST_F(Grid, SampledSourcePixelsByName) {
    std::string out = path("out.png");
    // 400 x 200 in 100: columns 0, 4, ... 396 and rows 0, 4, ... 196, at (0, 25).
    std::vector<const char *> l = inputs({coords(400, 200)});
    ASSERT_EQ(grid(l, out, 1, 100), 1) << last_error();
    Image got = load(out);
    ASSERT_EQ(got.width, 100);
    for (int y = 0; y < 50; y++)
        for (int x = 0; x < 100; x++) {
            // Puts the coordinates from coords() back together. At x = 99 the bytes give 140 | 1
            // << 8 = 396, which is 4 * 99; the red byte alone could not tell 396 from 140.
            const uint8_t *p = got.at(x, 25 + y);
            ASSERT_EQ(p[0] | (p[2] & 15) << 8, 4 * x) << x << ", " << y;
            ASSERT_EQ(p[1] | (p[2] >> 4) << 8, 4 * y) << x << ", " << y;
        }
    // 5 x 5 in 2: source pixels (0, 0), (2, 0), (0, 2), (2, 2).
    l = inputs({coords(5, 5)});
    ASSERT_EQ(grid(l, out, 1, 2), 1) << last_error();
    got = load(out);
    ASSERT_EQ(got.width, 2);
    EXPECT_PIXEL(got, 0, 0, 0, 0, 0, 255);
    EXPECT_PIXEL(got, 1, 0, 2, 0, 0, 255);
    EXPECT_PIXEL(got, 0, 1, 0, 2, 0, 255);
    EXPECT_PIXEL(got, 1, 1, 2, 2, 0, 255);
}

// Pixels are copied as values: alpha 128 or 0 over the transparent canvas
// stays exactly what the input holds, also through shrinking.
TEST_F(Grid, AlphaIsCopiedAsAValue) {
    // Halving 4 x 4 takes source rows and columns 0 and 2, so the two special pixels at (0, 0) and
    // (2, 2) are both sampled. Averaging would mix them with their neighbours, and blending would
    // lose the colour under alpha 0.
    Image im = solid(4, 4, 10, 20, 30, 128);
    memcpy(im.at(0, 0), "\x32\x3C\x46\x00", 4);   // (50, 60, 70, 0)
    memcpy(im.at(2, 2), "\xFF\xFF\xFF\x01", 4);
    std::vector<const char *> l = inputs({im, im});
    std::string out = path("out.png");
    ASSERT_EQ(grid(l, out, 2, 2), 1) << last_error();
    Image got = load(out);
    ASSERT_EQ(got.width, 4);
    ASSERT_EQ(got.height, 2);
    // Each fitted image fills its 2 x 2 cell with no margin, so the two copies start at x = 0 and
    // x = 2.
    for (int x0 : {0, 2}) {
        EXPECT_PIXEL(got, x0 + 0, 0, 50, 60, 70, 0);
        EXPECT_PIXEL(got, x0 + 1, 0, 10, 20, 30, 128);
        EXPECT_PIXEL(got, x0 + 0, 1, 10, 20, 30, 128);
        EXPECT_PIXEL(got, x0 + 1, 1, 255, 255, 255, 1);
    }
}

TEST_F(Grid, ArgumentChecksInOrderBeforeAnyFileIsOpened) {
    // Neither input exists, so a call that opened files before checking its arguments would report
    // "cannot read" instead of the wanted text.
    std::string gone = path("nowhere/a.png"), out = path("out.png");
    const char *l[] = {gone.c_str(), gone.c_str()};
    const char *o = out.c_str();
    // Several entries break more than one rule, which is what fixes the order: the first is wrong
    // in every argument and must report NULL, {l, 0, o, 0, 0} must report count, and {l, 2, o, 0,
    // 0} must report columns before cell_size.
    const struct { const char *const *images; int count; const char *out; int columns, cell; std::string want; } cases[] = {
        {nullptr, 0, o, 0, 0, "grid: NULL images/output"},
        {l, 2, nullptr, 1, 1, "grid: NULL images/output"},
        {l, 0, o, 0, 0, "grid: count must be >= 1"},
        {l, INT_MIN, o, 1, 1, "grid: count must be >= 1"},
        {l, 2, o, 0, 0, "grid: columns must be >= 1"},
        {l, 2, o, -1, 10, "grid: columns must be >= 1"},
        {l, 2, o, 1, -5, "grid: cell_size must be > 0"},
        {l, 2, o, 1, 0, "grid: cell_size must be > 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(quiltra_grid(c.images, c.count, c.out, c.columns, c.cell), 0);
        EXPECT_EQ(last_error(), c.want);
    }
    EXPECT_FALSE(exists(out));
}

// Which failure wins. Loading runs first and stops at the first failure; a
// canvas that cannot be had, or an image with a side of 0, is reported as
// "grid: out of memory" only when every input has loaded.
TEST_F(Grid, LoadFailuresWinOverOutOfMemory) {
    std::string good = write_png("good.png", coords(3, 2)), gone = path("nowhere/x.png");
    // The two headers declare 0 x 500 and 7 x 0. Such a file counts as loaded, so its zero side
    // surfaces only after the rest of the list has been read.
    std::string tall0 = write_bytes("tall0.bmp", bmp_header(0, 500));
    std::string wide0 = write_bytes("wide0.bmp", bmp_header(7, 0));
    std::string text = write_bytes("text.jpg", "plain text");
    std::string out = path("out.png");
    const std::string kOom = "grid: out of memory";
    const int kBig = 1 << 15;  // columns and cell of 2^15: a canvas of 2^47 bytes
    // Several out-of-memory cases return with a bad input added later in the list, whose message
    // must then win. NULL entries are met in list order, not checked up front: {gone, nullptr}
    // reports the unreadable file, while {good, nullptr, gone} reports images[1], counted from 0.
    const struct { std::vector<const char *> l; int columns, cell; std::string want; } cases[] = {
        {{good.c_str(), nullptr, gone.c_str()}, 3, 10, "grid: images[1] is NULL"},
        {{gone.c_str(), nullptr}, 3, 10, "cannot read " + gone},
        {{tall0.c_str()}, 1, 100, kOom},
        {{good.c_str(), wide0.c_str(), good.c_str()}, 2, 10, kOom},
        {{tall0.c_str(), gone.c_str()}, 2, 100, "cannot read " + gone},
        {{tall0.c_str(), good.c_str(), text.c_str()}, 2, 100, "unsupported image format: " + text},
        {{tall0.c_str(), nullptr}, 2, 100, "grid: images[1] is NULL"},
        {{good.c_str()}, kBig, kBig, kOom},
        {{good.c_str(), gone.c_str()}, kBig, kBig, "cannot read " + gone},
        {{good.c_str(), good.c_str(), nullptr}, kBig, kBig, "grid: images[2] is NULL"},
        {{good.c_str()}, INT_MAX, 2, kOom},                                  // width beyond the int range
        {{good.c_str()}, INT_MAX, INT_MAX, kOom},                            // 2^62 pixels: no 64-bit wrap
        {{good.c_str(), good.c_str(), good.c_str()}, 1, 1 << 30, kOom},      // height 3 * 2^30
        {{good.c_str(), good.c_str(), gone.c_str()}, 1, 1 << 30, "cannot read " + gone},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.l.size()) + " entries, columns " + std::to_string(c.columns) + ", cell " +
                     std::to_string(c.cell) + ": " + c.want);
        EXPECT_EQ(grid(c.l, out, c.columns, c.cell), 0);
        EXPECT_EQ(last_error(), c.want);
    }
    // One check after the loop covers all cases, since they share the output path and none may
    // create it.
    EXPECT_FALSE(exists(out));
}

TEST_F(Grid, OutputFormatFromExtensionElseLastInput) {
    Image im = solid(3, 3, 120, 80, 40, 255);
    // The same pixels in three formats, so that only the output name and the order of the inputs
    // decide the result.
    std::string png = write_png("a.png", im), bmp = write_bmp("c.bmp", im), jpg = write_jpg("b.jpg", im);
    // Extensions match in either case, as .PNG and .BMP show. A missing or unknown one, such as
    // .jpe or .tiff2, falls back to the format of the last input; earlier inputs have no say, so
    // {jpg, bmp, png} gives png.
    const struct { std::vector<std::string> in; std::string out, want; } cases[] = {
        {{png, bmp, png}, "sheet", "png"},
        {{png, png, bmp}, "sheet.jpe", "bmp"},
        {{bmp, png}, "sheet.PNG", "png"},
        {{png, png, jpg}, "out", "jpeg"},
        {{png, png, jpg}, "out.tiff2", "jpeg"},
        {{png, png, jpg}, "out.png", "png"},
        {{png, png, jpg}, "out.BMP", "bmp"},
        {{jpg, bmp, png}, "sheet", "png"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        std::vector<const char *> l;
        for (const std::string &s : c.in) {
            l.push_back(s.c_str());
        }
        std::string out = path(c.out);
        ASSERT_EQ(grid(l, out, 2, 4), 1) << last_error();
        EXPECT_EQ(kind(out), c.want);
        Image got = load(out);
        // Only the size is compared, because JPEG does not keep exact pixels. Two columns of 4
        // make 8, and three inputs need two rows, so the height is 8; two inputs give 4.
        EXPECT_EQ(got.width, 8);
        EXPECT_EQ(got.height, 4 * (int)((c.in.size() + 1) / 2));
    }
}

TEST_F(Grid, UnwritableOutput) {
    std::vector<const char *> l = inputs({coords(2, 2)});
    // The directory does not exist while the input is readable, so the call gets as far as
    // writing, and the message must carry the whole path.
    std::string out = path("nowhere/out.png");
    EXPECT_EQ(grid(l, out, 1, 4), 0);
    EXPECT_EQ(last_error(), "grid: cannot write " + out);
}

TEST_F(Grid, OutputMayNameAnInput) {
    std::vector<Image> ims = {coords(3, 1), coords(2, 4, 7)};
    std::vector<const char *> l = inputs(ims);
    // The output replaces the first input, so this works only if the inputs are read before the
    // output is written. The expected image comes from the pixels in memory, not from the
    // overwritten file.
    ASSERT_EQ(grid(l, files[0], 2, 4), 1) << last_error();
    EXPECT_TRUE(same_image(load(files[0]), layout(ims, 2, 1, 4)));
}

}  // namespace

// ---- Cells, anchors and enlarge (the _ex forms).

namespace {

TEST(GridCells, EachAnchorInRectangularCellsWithGapAndMargin) {
    // Two 2 x 2 images in 6 x 4 cells, 2 columns, gap 1, margin 2: cells at
    // (2, 2) and (9, 2), the image offset in its cell by the anchor.
    struct Case {
        // A 2 x 2 image leaves 4 columns and 2 rows free in its cell, so dx is 0, 2 or 4 and dy is
        // 0, 1 or 2. Anchor 0, the value of an unset option, must act like QUILTRA_CENTRE.
        int anchor, dx, dy;
    } cases[] = {{0, 2, 1}, {QUILTRA_TOP_LEFT, 0, 0}, {QUILTRA_TOP, 2, 0}, {QUILTRA_TOP_RIGHT, 4, 0},
                 {QUILTRA_LEFT, 0, 1}, {QUILTRA_CENTRE, 2, 1}, {QUILTRA_RIGHT, 4, 1}, {QUILTRA_BOTTOM_LEFT, 0, 2},
                 {QUILTRA_BOTTOM, 2, 2}, {QUILTRA_BOTTOM_RIGHT, 4, 2}};
    const uint32_t bg = 0x222222FF;
    Image a = fill(2, 2, 0xFF0000FF), b = pattern(2, 2);
    for (const Case &c : cases) {
        quiltra_image in[2] = {raw(a), raw(b)};
        // Needs one entry per input, as the call reports a placement for each.
        quiltra_placement where[2];
        quiltra_options o = options();
        o.cell_width = 6, o.cell_height = 4, o.gap = 1, o.margin = 2, o.anchor = c.anchor, o.background = bg;
        o.layout = where;
        // The cell argument is 0 here; the cell's size comes from cell_width and cell_height in
        // the options.
        Image got = run([&](quiltra_output *out) { return quiltra_grid_ex(in, 2, out, 2, 0, &o); });
        // The width is 2 + 6 + 1 + 6 + 2 = 17 and the height 2 + 4 + 2 = 8. Gap and margin are
        // painted with the background as well as the free parts of the cells.
        Image want = fill(17, 8, bg);
        paste(want, a, 2 + c.dx, 2 + c.dy);
        paste(want, b, 9 + c.dx, 2 + c.dy);
        EXPECT_TRUE(same_image(got, want)) << "anchor " << c.anchor;
        // Placements are in canvas coordinates, with margin, earlier cells and gap included, not
        // relative to the cell.
        EXPECT_EQ(where[1].x, 9 + c.dx);
        EXPECT_EQ(where[1].y, 2 + c.dy);
        EXPECT_EQ(where[1].width, 2);
    }
}
TEST(GridCells, FitsRectangularCellsAndEnlarges) {
    // The fitting rule in a rectangle, then nearest sampling, centred.
    struct Case {
        // With enlarge the smaller scale applies even above 1: 5 x 3 in 6 x 4 takes 1.2, not 1.33,
        // giving 6 x 3.6, rounded to 6 x 4. Without it the same image stays 5 x 3.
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
        // No background is set in the options, so the uncovered part of the cell must be
        // transparent.
        Image want = fill(c.cw, c.ch, 0);
        int ox = (c.cw - c.fw) / 2, oy = (c.ch - c.fh) / 2;
        // Enlarging repeats source pixels: a width of 2 drawn as 6 takes columns 0, 0, 0, 1, 1, 1.
        for (int y = 0; y < c.fh; y++)
            for (int x = 0; x < c.fw; x++) memcpy(want.at(ox + x, oy + y), src.at(x * c.w / c.fw, y * c.h / c.fh), 4);
        EXPECT_TRUE(same_image(got, want));
        // The placement reports the size as drawn, not the source's size.
        EXPECT_EQ(where.width, c.fw);
        EXPECT_EQ(where.height, c.fh);
        EXPECT_EQ(where.x, ox);
        EXPECT_EQ(where.y, oy);
    }
}

}  // namespace
