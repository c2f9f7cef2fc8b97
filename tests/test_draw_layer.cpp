// One layer drawn on a canvas, alone or tiled, at positions in and out of
// the canvas: every canvas pixel against the placement rule of call.h
// and the per-pixel rule of its mode, drawn whole and in two row bands.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "geometry.h"
#include "call.h"
#include "reference.h"

namespace {

// Repeatable pseudo-random RGBA bytes: the same seed gives the same image in every run. Bits 16 to
// 23 are used because the low bits of such a generator repeat after short periods.
std::vector<unsigned char> noise(int w, int h, unsigned seed) {
    std::vector<unsigned char> p((size_t)w * h * 4);
    for (size_t i = 0; i < p.size(); i++) {
        seed = seed * 1103515245u + 12345u;
        p[i] = (unsigned char)(seed >> 16);
    }
    return p;
}

// The canvas as the rule makes it, pixel by pixel.
std::vector<unsigned char> reference(std::vector<unsigned char> canvas, int cw, int ch, const std::vector<unsigned char> &top,
                                     int w, int h, int64_t x, int64_t y, int tile, int mode, double o) {
    for (int Y = 0; Y < ch; Y++)
        for (int X = 0; X < cw; X++) {
            // The layer pixel that falls on (X, Y), in 64 bits because the offsets go far beyond
            // the range of int.
            int64_t c = X - x, r = Y - y;
            // % keeps the sign of its left side, hence the second step: for X = 0, x = 3 and w =
            // 5, c is -3 and becomes 2. A tiled layer therefore always passes the bounds check
            // below.
            if (tile) c = ((c % w) + w) % w, r = ((r % h) + h) % h;
            if (c < 0 || c >= w || r < 0 || r >= h) continue;
            unsigned char *d = &canvas[((size_t)Y * cw + X) * 4];
            const unsigned char *s = &top[((size_t)r * w + c) * 4];
            if (mode == BLEND_OVER) ref_overlay_pixel(d, s, o);
            else blend_mode_pixel(d, s, mode, o);
        }
    return canvas;
}

TEST(DrawLayer, EveryPlacement) {
    const int cw = 41, ch = 29;
    // Layers smaller than the canvas, equal to it and larger, including single pixels and columns.
    const int sizes[][2] = {{5, 3}, {1, 1}, {17, 9}, {41, 29}, {60, 40}, {1, 30}};
    // Among these, {40, 28} is the last canvas pixel, {41, 0} and {0, 29} lie just past an edge,
    // and -60 puts the 60-wide layer just off the left.
    const int64_t offsets[][2] = {{0, 0},   {3, 2},    {-2, -1}, {40, 28}, {41, 0},          {0, 29},
                                  {-17, 5}, {-60, -3}, {39, -8}, {-(1LL << 40), 1LL << 41}, {1LL << 40, -7}};
    for (const auto &sz : sizes)
        for (const auto &off : offsets)
            for (int tile : {0, 1})
                for (int mode : {BLEND_OVER, BLEND_MULTIPLY, BLEND_CLEAR, BLEND_DEST_IN, BLEND_SOURCE})
                    for (double o : {1.0, 0.6}) {
                        int w = sz[0], h = sz[1];
                        std::vector<unsigned char> canvas = noise(cw, ch, 7), top = noise(w, h, (unsigned)(w * 31 + h));
                        overlay_weights ow;
                        overlay_weights_init(&ow, o);
                        blend_mode_weights bw;
                        blend_mode_weights_init(&bw, mode, o);
                        // The layer holds pointers to top, ow and bw, so all three must outlive
                        // the draws below.
                        layer_draw l = {top.data(), w, h, off[0], off[1], tile, cw, ch, mode, &ow, &bw};
                        std::vector<unsigned char> want = reference(canvas, cw, ch, top, w, h, off[0], off[1], tile, mode, o);
                        // Starting at -1 makes the check below fail if layer_rows leaves either
                        // bound unset.
                        int r0 = -1, r1 = -1;
                        layer_rows(ch, &l, &r0, &r1);
                        ASSERT_TRUE(r0 >= 0 && r0 <= r1 && r1 <= ch);
                        // Rows outside layer_rows are never touched, so
                        // drawing only those is drawing all.
                        std::vector<unsigned char> whole = canvas, banded = canvas;
                        draw_layer_rows(whole.data(), cw, &l, r0, r1);
                        // The lower band goes first to show that order does not matter. The bands
                        // share only the bound mid: rows 0 to 29 split into 14 to 29 and 0 to 14,
                        // and a row drawn twice would show at opacity 0.6.
                        int mid = (r0 + r1) / 2;
                        draw_layer_rows(banded.data(), cw, &l, mid, r1);
                        draw_layer_rows(banded.data(), cw, &l, r0, mid);
                        std::string what = std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(off[0]) +
                                           "," + std::to_string(off[1]) + (tile ? " tiled, " : ", ") +
                                           blend_mode_name(mode) + " " + std::to_string(o);
                        // Compared as a bool so that a failure prints the case and not two dumps
                        // of 4756 bytes.
                        EXPECT_TRUE(whole == want) << what;
                        EXPECT_TRUE(banded == want) << what;
                    }
}

}  // namespace
