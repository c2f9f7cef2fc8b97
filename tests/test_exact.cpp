// The fast pixel paths against the rules written out plainly here: every
// overlay alpha against every canvas alpha, every pair of blend bytes, and
// the grid's sampling, compared byte for byte through the public API.
#include "reference.h"
#include "support.h"

#include <cmath>

namespace {

// Source-over as the operation states it: canvas grown to take the overlay
// in, base at the top-left, the overlay's pixels at negative canvas
// coordinates dropped.
Image ref_overlay(const Image &base, const Image &top, int x, int y, float opacity) {
    double o = ref_clamp(opacity);
    int w = std::max({base.width, x + top.width, 1}), h = std::max({base.height, y + top.height, 1});
    Image out{w, h, Pixels((size_t)w * h * 4, 0)};
    for (int r = 0; r < base.height; r++)
        for (int c = 0; c < base.width; c++) memcpy(out.at(c, r), base.at(c, r), 4);
    for (int r = 0; r < top.height; r++)
        for (int c = 0; c < top.width; c++) {
            int cx = x + c, cy = y + r;
            if (cx < 0 || cy < 0) continue;
            ref_overlay_pixel(out.at(cx, cy), top.at(c, r), o);
        }
    return out;
}

// Cross-fade channel by channel; outside an image its channels are 0.
Image ref_blend(const Image &a, const Image &b, float alpha) {
    double wb = ref_clamp(alpha), wa = 1.0 - wb;
    int w = std::max(a.width, b.width), h = std::max(a.height, b.height);
    Image out{w, h, Pixels((size_t)w * h * 4, 0)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 4; c++) {
                double va = x < a.width && y < a.height ? a.at(x, y)[c] : 0.0;
                double vb = x < b.width && y < b.height ? b.at(x, y)[c] : 0.0;
                out.at(x, y)[c] = ref_blend_value(va, vb, wa, wb);
            }
    return out;
}

// Equal square cells in row-major order, each image fitted (never
// enlarged), centred and sampled at the start of each output pixel's span.
Image ref_grid(const std::vector<Image> &ims, int columns, int cell) {
    int rows = ((int)ims.size() - 1) / columns + 1;
    Image out{columns * cell, rows * cell, Pixels((size_t)columns * cell * rows * cell * 4, 0)};
    for (size_t j = 0; j < ims.size(); j++) {
        const Image &im = ims[j];
        int fw = im.width, fh = im.height;
        if (std::max(im.width, im.height) > cell) {
            double s = std::min((double)cell / im.width, (double)cell / im.height);
            volatile double pw = (double)im.width * s, ph = (double)im.height * s;
            fw = std::max(1, (int)(pw + 0.5));
            fh = std::max(1, (int)(ph + 0.5));
        }
        int ox = (int)(j % columns) * cell + (cell - fw) / 2, oy = (int)(j / columns) * cell + (cell - fh) / 2;
        for (int y = 0; y < fh; y++)
            for (int x = 0; x < fw; x++) {
                int64_t sy = std::min<int64_t>((int64_t)y * im.height / fh, im.height - 1);
                int64_t sx = std::min<int64_t>((int64_t)x * im.width / fw, im.width - 1);
                memcpy(out.at(ox + x, oy + y), im.at((int)sx, (int)sy), 4);
            }
    }
    return out;
}

// Index and values of the first differing pixel, or "" when equal.
std::string first_difference(const Image &got, const Image &want) {
    if (got.width != want.width || got.height != want.height)
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + ", want " +
               std::to_string(want.width) + "x" + std::to_string(want.height);
    for (int y = 0; y < want.height; y++)
        for (int x = 0; x < want.width; x++)
            if (memcmp(got.at(x, y), want.at(x, y), 4))
                return "at (" + std::to_string(x) + ", " + std::to_string(y) + ") got " +
                       pixel_str(got.at(x, y)) + ", want " + pixel_str(want.at(x, y));
    return "";
}

const float kWeights[] = {0.0f, 1.0f, 0.5f, 0.45f, 0.75f, 0.7f, 0.3f, 0.25f, 0.1f, 2.5f, -1.0f};

class Exact : public Scratch {};

// Base rows carry every canvas alpha and overlay columns every overlay
// alpha, so at (0, 0) the 256 x 256 canvas meets every pair (sA, dA); the
// colours vary with a different mixing per seed, so each alpha pair meets
// many colour pairs, among them 0 and 255.
TEST_F(Exact, OverlayEveryAlphaPair) {
    for (int seed = 0; seed < 3; seed++) {
        Image base{256, 256, Pixels(256 * 256 * 4)}, top{256, 256, Pixels(256 * 256 * 4)};
        for (int y = 0; y < 256; y++)
            for (int x = 0; x < 256; x++) alpha_pair_pixels(x, y, seed, base.at(x, y), top.at(x, y));
        std::string bp = write_png("base.png", base), tp = write_png("top.png", top);
        for (float op : kWeights) {
            std::string out = path("out.png");
            ASSERT_EQ(quiltra_overlay(bp.c_str(), tp.c_str(), out.c_str(), 0, 0, op), 1) << last_error();
            EXPECT_EQ(first_difference(load(out), ref_overlay(base, top, 0, 0, op)), "")
                << "seed " << seed << ", opacity " << op;
        }
    }
}

// Spans that start left of column 0 or above row 0, reach past the base, or
// end in short runs, with opaque and clear runs among translucent ones.
TEST_F(Exact, OverlayPlacement) {
    Image base = pattern(53, 41), top = pattern(37, 29);
    for (int y = 0; y < top.height; y++)
        for (int x = 0; x < top.width; x++) top.at(x, y)[3] = x < 17 ? 255 : x < 21 ? 0 : (uint8_t)(x * y * 7);
    for (int y = 0; y < base.height; y++) base.at(y % base.width, y)[3] = 0;
    std::string bp = write_png("base.png", base), tp = write_png("top.png", top);
    // Within the base's extent the canvas is the base itself, up to the
    // far edges exactly ((16, 12)); one pixel further it grows.
    const int offsets[][2] = {{0, 0}, {-5, -3}, {-36, 4}, {-37, 0}, {16, 12}, {-40, -30},
                              {17, 12}, {16, 13}, {30, 20}, {60, -28}, {3, 50}};
    for (const auto &o : offsets)
        for (float op : {1.0f, 0.0f, 0.45f, 0.7f}) {
            std::string out = path("out.png");
            ASSERT_EQ(quiltra_overlay(bp.c_str(), tp.c_str(), out.c_str(), o[0], o[1], op), 1) << last_error();
            EXPECT_EQ(first_difference(load(out), ref_overlay(base, top, o[0], o[1], op)), "")
                << "offset (" << o[0] << ", " << o[1] << "), opacity " << op;
        }
}

// The first image's red is the column and the second's the row, so red
// alone meets every byte pair (the other channels mix them otherwise). The
// first image is wider and the second taller: the right half holds every
// byte of the first image alone, the bottom half every byte of the second
// alone, and their corner neither.
TEST_F(Exact, BlendEveryBytePair) {
    Image a{512, 256, Pixels(512 * 256 * 4)}, b{256, 512, Pixels(256 * 512 * 4)};
    for (int y = 0; y < 256; y++)
        for (int x = 0; x < 512; x++) {
            uint8_t *p = a.at(x, y);
            p[0] = (uint8_t)x, p[1] = (uint8_t)y, p[2] = (uint8_t)(x ^ y), p[3] = (uint8_t)(255 - x);
        }
    for (int y = 0; y < 512; y++)
        for (int x = 0; x < 256; x++) {
            uint8_t *p = b.at(x, y);
            p[0] = (uint8_t)y, p[1] = (uint8_t)x, p[2] = (uint8_t)(x * 3 + y), p[3] = (uint8_t)(x * y);
        }
    std::string ap = write_png("a.png", a), bp = write_png("b.png", b);
    for (float w : kWeights) {
        std::string out = path("out.png");
        ASSERT_EQ(quiltra_blend(ap.c_str(), bp.c_str(), out.c_str(), w), 1) << last_error();
        EXPECT_EQ(first_difference(load(out), ref_blend(a, b, w)), "") << "weight " << w;
        // The same pair the other way round: the one-sided spans swap sides.
        ASSERT_EQ(quiltra_blend(bp.c_str(), ap.c_str(), out.c_str(), w), 1) << last_error();
        EXPECT_EQ(first_difference(load(out), ref_blend(b, a, w)), "") << "weight " << w << ", swapped";
    }
}

// An image of the canvas's size is mixed in place: equal sizes, a larger
// first image, a larger second one, and larger in one side only, against
// a pair that needs a canvas of its own. The first image's red is the
// column and the second's the row, so the 256 x 256 both share meets every
// byte pair.
TEST_F(Exact, BlendIntoAnImage) {
    const int sizes[][4] = {{256, 256, 256, 256}, {300, 270, 256, 256}, {256, 256, 300, 270},
                            {300, 256, 256, 256}, {256, 256, 256, 270}, {300, 256, 256, 270}};
    for (const auto &sz : sizes) {
        Image a{sz[0], sz[1], Pixels((size_t)sz[0] * sz[1] * 4)}, b{sz[2], sz[3], Pixels((size_t)sz[2] * sz[3] * 4)};
        for (int y = 0; y < a.height; y++)
            for (int x = 0; x < a.width; x++) {
                uint8_t *p = a.at(x, y);
                p[0] = (uint8_t)x, p[1] = (uint8_t)(y * 7), p[2] = (uint8_t)(x ^ y), p[3] = (uint8_t)(x + y);
            }
        for (int y = 0; y < b.height; y++)
            for (int x = 0; x < b.width; x++) {
                uint8_t *p = b.at(x, y);
                p[0] = (uint8_t)y, p[1] = (uint8_t)(x * 5), p[2] = (uint8_t)(x * 3 + y), p[3] = (uint8_t)(255 - x);
            }
        std::string ap = write_png("a.png", a), bp = write_png("b.png", b);
        for (float w : kWeights) {
            std::string out = path("out.png");
            ASSERT_EQ(quiltra_blend(ap.c_str(), bp.c_str(), out.c_str(), w), 1) << last_error();
            EXPECT_EQ(first_difference(load(out), ref_blend(a, b, w)), "")
                << sz[0] << "x" << sz[1] << " with " << sz[2] << "x" << sz[3] << ", weight " << w;
        }
    }
}

// Shrunk, kept and edge-case sizes in one sheet, and a cell size that
// divides none of them.
TEST_F(Exact, GridSampling) {
    const int sizes[][2] = {{400, 200}, {13, 26}, {5, 5}, {101, 101}, {1000, 1}, {7, 1000},
                            {300, 200}, {3, 3},   {100, 40}, {257, 255}, {64, 64}};
    std::vector<Image> ims;
    std::vector<std::string> paths;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        ims.push_back(pattern(sizes[i][0], sizes[i][1]));
        paths.push_back(write_png("in" + std::to_string(i) + ".png", ims.back()));
    }
    std::vector<const char *> p;
    for (const std::string &s : paths) p.push_back(s.c_str());
    for (int cell : {100, 15, 64, 1}) {
        std::string out = path("out.png");
        ASSERT_EQ(quiltra_grid(p.data(), (int)p.size(), out.c_str(), 4, cell), 1) << last_error();
        EXPECT_EQ(first_difference(load(out), ref_grid(ims, 4, cell)), "") << "cell " << cell;
    }
}

}  // namespace
