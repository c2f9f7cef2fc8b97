// quiltra_concat: strips and stacks, the argument checks, loading order,
// empty and oversized results, output format.
#include "support.h"
#include "calls.h"

namespace {

// An image whose pixels tell both its list index n and their position.
Image tagged(int w, int h, int n) {
    // Each pixel is overwritten in the loops below, so the zero fill only sets the size.
    Image im = solid(w, h, 0, 0, 0, 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = im.at(x, y);
            // Steps of 10 leave the last digit for n: pixel (2, 1) of image 1 is (21, 11, 101,
            // 201). This stays unambiguous while n is below 10 and x * 10 + n and y * 10 + n fit
            // in a byte, so sides must stay at about 25 or less. Alpha is 200 + n, never opaque,
            // so a join that dropped or blended alpha would show up.
            p[0] = (uint8_t)(x * 10 + n), p[1] = (uint8_t)(y * 10 + n), p[2] = (uint8_t)(100 + n), p[3] = (uint8_t)(200 + n);
        }
    return im;
}

class Concat : public ListScratch {
protected:
    // Takes the count from the list, so it always matches the pointers. A NULL output or a count
    // that disagrees with the list cannot be expressed here; tests that need those call
    // quiltra_concat directly.
    int concat(const std::vector<const char *> &l, const std::string &out, int direction) {
        return quiltra_concat(l.data(), (int)l.size(), out.c_str(), direction);
    }
};

// Sizes are 3 x 2, 2 x 4 and 1 x 1. The strip is 3 + 2 + 1 = 6 wide and as high as the tallest
// image, 4; the stack is as wide as the widest, 3, and 2 + 4 + 1 = 7 high. Images sit at the top
// or left edge, and whatever they leave uncovered is transparent black.
TEST_F(Concat, StripAndStackOfThreeImages) {
    std::vector<Image> ims = {tagged(3, 2, 0), tagged(2, 4, 1), tagged(1, 1, 2)};
    std::vector<const char *> l = inputs(ims);
    std::string out = path("out.png");

    ASSERT_EQ(concat(l, out, 0), 1) << last_error();
    // A successful call must leave the error text empty.
    EXPECT_EQ(last_error(), "");
    Image h = load(out);
    Image want = solid(6, 4, 0, 0, 0, 0);
    paste(want, ims[0], 0, 0), paste(want, ims[1], 3, 0), paste(want, ims[2], 5, 0);
    EXPECT_TRUE(same_image(h, want));
    // EXPECT does not end the test, so a canvas of the wrong size would get this far; the guard
    // keeps the fixed coordinates below inside the image.
    if (h.width == 6 && h.height == 4) {
        // Row 2 lies under the first image, which has only rows 0 and 1; column 5 at row 1 lies
        // under the 1 x 1 image.
        EXPECT_PIXEL(h, 0, 2, 0, 0, 0, 0);
        EXPECT_PIXEL(h, 5, 1, 0, 0, 0, 0);
        // Column 3 is column 0 of the second image, since the first takes up columns 0 to 2.
        EXPECT_EQ(pixel_str(h.at(3, 3)), pixel_str(ims[1].at(0, 3)));
    }

    // Writes to the same path again, so the stack must replace the strip that is already there.
    ASSERT_EQ(concat(l, out, 1), 1) << last_error();
    Image v = load(out);
    want = solid(3, 7, 0, 0, 0, 0);
    paste(want, ims[0], 0, 0), paste(want, ims[1], 0, 2), paste(want, ims[2], 0, 6);
    EXPECT_TRUE(same_image(v, want));
    if (v.width == 3 && v.height == 7) {
        // The second image covers columns 0 and 1 from row 2 on, so column 2 is padding; at row 6
        // the 1 x 1 image covers column 0 only.
        EXPECT_PIXEL(v, 2, 2, 0, 0, 0, 0);
        EXPECT_PIXEL(v, 1, 6, 0, 0, 0, 0);
    }
}

TEST_F(Concat, SingleImageInBothDirections) {
    Image im = tagged(5, 3, 7);
    std::vector<const char *> l = inputs({im});
    // With one image there is nothing to join or pad, so the direction must make no difference.
    for (int direction : {0, 1}) {
        std::string out = path("out" + std::to_string(direction) + ".png");
        ASSERT_EQ(concat(l, out, direction), 1) << last_error();
        EXPECT_TRUE(same_image(load(out), im));
    }
}

TEST_F(Concat, ArgumentChecksInOrderBeforeAnyFileIsOpened) {
    // The entries lie in a folder that does not exist: a load would say "cannot read".
    std::string gone = path("nowhere/a.png"), out = path("out.png");
    const char *l[] = {gone.c_str(), gone.c_str()};
    const std::string kDirection = "concat: direction must be 0 (horizontal) or 1 (vertical)";
    // Several rows break two rules at once to pin the order: NULL pointers are reported before the
    // count (nullptr with 0) and before the direction (nullptr with 7), and the count before the
    // direction (0 with 5).
    const struct { const char *const *images; int count; const char *out; int direction; std::string want; } cases[] = {
        {nullptr, 0, out.c_str(), 0, "concat: NULL images/output"},
        {nullptr, 2, out.c_str(), 7, "concat: NULL images/output"},
        {l, 2, nullptr, 0, "concat: NULL images/output"},
        {l, 0, out.c_str(), 5, "concat: count must be >= 1"},
        {l, -3, out.c_str(), 0, "concat: count must be >= 1"},
        {l, 2, out.c_str(), 2, kDirection},
        {l, 2, out.c_str(), -1, kDirection},
        {l, 1, out.c_str(), INT32_MIN, kDirection},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + " direction " + std::to_string(c.direction));
        // Called directly, because the fixture's wrapper can pass neither a NULL output nor a
        // count such as -3.
        EXPECT_EQ(quiltra_concat(c.images, c.count, c.out, c.direction), 0);
        EXPECT_EQ(last_error(), c.want);
    }
    EXPECT_FALSE(exists(out));
}

// Loading stops at the first failure; a later entry that would fail
// differently must not be reached.
TEST_F(Concat, LoadingStopsAtTheFirstFailure) {
    std::string good = write_png("good.png", tagged(2, 2, 0)), gone = path("nowhere/x.png");
    // The name ends in .bmp but the content is no image; the "unsupported image format" expected
    // below shows that the content decides, not the name.
    std::string text = write_bytes("text.bmp", "not an image");
    std::string bad_bmp = write_bytes("bad.bmp", "BM is not enough");
    std::string out = path("out.png");
    // A NULL entry is reported when loading reaches it, not in a pass up front: {gone, nullptr}
    // fails on the missing file, {nullptr, gone} on index 0. Indexes in the messages count from 0.
    const struct { std::vector<const char *> l; std::string want; } cases[] = {
        {{good.c_str(), nullptr, gone.c_str()}, "concat: images[1] is NULL"},
        {{nullptr, gone.c_str()}, "concat: images[0] is NULL"},
        {{gone.c_str(), nullptr}, "cannot read " + gone},
        {{good.c_str(), good.c_str(), gone.c_str()}, "cannot read " + gone},
        {{good.c_str(), good.c_str(), text.c_str(), nullptr}, "unsupported image format: " + text},
        {{good.c_str(), good.c_str(), good.c_str(), nullptr}, "concat: images[3] is NULL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(concat(c.l, out, 0), 0);
        EXPECT_EQ(last_error(), c.want);
    }
    const char *l[] = {good.c_str(), bad_bmp.c_str()};
    EXPECT_EQ(quiltra_concat(l, 2, out.c_str(), 1), 0);
    // rfind with position 0 matches only at the start, so this is a prefix test. The reason inside
    // the parentheses is left open.
    EXPECT_EQ(last_error().rfind("cannot decode " + bad_bmp + " (", 0), 0u) << last_error();
    EXPECT_FALSE(exists(out));
}

TEST_F(Concat, MixedFormatsAndOutputFormat) {
    Image p = tagged(2, 3, 0), b = tagged(3, 2, 2), j = solid(4, 4, 200, 40, 40, 255);
    std::string png = write_png("a.png", p), bmp = write_bmp("c.bmp", b), jpg = write_jpg("b.jpg", j);
    // A known extension decides the format, in either case (.PNG gives png). With none, an unknown
    // one or a bare dot, the output takes the format of the last input: {bmp, png} to out.xyz
    // gives png, and {png, jpg, bmp} to out.gif.xyz gives bmp.
    const struct { std::vector<std::string> in; std::string out, want; } cases[] = {
        {{png, bmp}, "out", "bmp"},
        {{bmp, png}, "out.xyz", "png"},
        {{png, bmp}, "out.PNG", "png"},
        {{png, jpg, bmp}, "out", "bmp"},
        {{png, jpg, bmp}, "out.gif.xyz", "bmp"},
        {{png, jpg, bmp}, "out.", "bmp"},
        {{png, jpg, bmp}, "out.PNG", "png"},
        {{png, jpg, bmp}, "out.bmp", "bmp"},
        {{png, jpg, bmp}, "out.jpeg", "jpeg"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        // Only the three-entry rows contain the JPEG, and it is always in the middle.
        bool has_jpg = c.in.size() == 3;
        std::vector<const char *> l;
        for (const std::string &s : c.in) l.push_back(s.c_str());
        std::string out = path(c.out);
        ASSERT_EQ(concat(l, out, 0), 1) << last_error();
        EXPECT_EQ(kind(out), c.want);
        Image got = load(out);
        // Widths add up to 2 + 3 = 5, or 2 + 4 + 3 = 9 with the JPEG; the height is the larger of
        // 3 and 2, or the JPEG's 4.
        int width = has_jpg ? 9 : 5, height = has_jpg ? 4 : 3;
        ASSERT_EQ(got.width, width);
        ASSERT_EQ(got.height, height);
        // JPEG output is lossy, so only its format and size are checked.
        if (c.want == "jpeg") continue;
        // Lossless outputs keep the PNG and BMP parts exactly; the JPEG part
        // is near its colour.
        Image want = solid(width, height, 0, 0, 0, 0);
        const Image &first = c.in[0] == png ? p : b, &last = c.in.back() == png ? p : b;
        // The last image ends at the right edge: the 3-wide BMP starts at 5 - 3 = 2, or at 9 - 3 =
        // 6 with the JPEG.
        paste(want, first, 0, 0), paste(want, last, width - last.width, 0);
        if (has_jpg) {
            // The JPEG follows the 2-wide PNG, so it covers columns 2 to 5 and all four rows.
            for (int y = 0; y < 4; y++)
                for (int x = 2; x < 6; x++) {
                    const uint8_t *q = got.at(x, y);
                    EXPECT_NEAR(q[0], 200, 8);
                    EXPECT_NEAR(q[1], 40, 8);
                    EXPECT_NEAR(q[2], 40, 8);
                    // Copying the decoded pixel into the expected image lets the exact comparison
                    // below cover the rest of the canvas, padding included.
                    memcpy(want.at(x, y), q, 4);
                }
        }
        EXPECT_TRUE(same_image(got, want));
    }
}

// A BMP header may declare a side of 0: such an image adds no pixels, but
// its extent along the direction still moves the next image, and its other
// side still counts towards the canvas.
TEST_F(Concat, ZeroSizedInputs) {
    Image a = tagged(2, 3, 0), b = tagged(1, 2, 1);
    std::string pa = write_png("a.png", a), pb = write_png("b.png", b);
    std::string w0 = write_bytes("w0.bmp", bmp_header(0, 5));
    std::string h0 = write_bytes("h0.bmp", bmp_header(4, 0));
    std::string none = write_bytes("none.bmp", bmp_header(0, 0));
    std::string out = path("out.png");
    struct Placed { const Image *im; int x, y; };
    // With a 2 x 3, w0 0 x 5 and b 1 x 2, the strip is 2 + 0 + 1 = 3 wide and 5 high with b at x =
    // 2; the stack is 2 wide and 3 + 5 + 2 = 10 high with b at y = 8. In the last row neither
    // input has a pixel, yet w0 gives the height and h0 the width, so a fully transparent 4 x 5
    // image is written.
    const struct { std::vector<const char *> l; int direction, w, h; std::vector<Placed> placed; } cases[] = {
        {{pa.c_str(), w0.c_str(), pb.c_str()}, 0, 3, 5, {{&a, 0, 0}, {&b, 2, 0}}},
        {{pa.c_str(), h0.c_str(), pb.c_str()}, 0, 7, 3, {{&a, 0, 0}, {&b, 6, 0}}},
        {{pa.c_str(), w0.c_str(), pb.c_str()}, 1, 2, 10, {{&a, 0, 0}, {&b, 0, 8}}},
        {{pa.c_str(), h0.c_str(), pb.c_str()}, 1, 4, 5, {{&a, 0, 0}, {&b, 0, 3}}},
        {{none.c_str(), pb.c_str(), none.c_str()}, 0, 1, 2, {{&b, 0, 0}}},
        {{w0.c_str(), h0.c_str()}, 0, 4, 5, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("direction " + std::to_string(c.direction) + ", " + std::to_string(c.w) + " x " + std::to_string(c.h));
        ASSERT_EQ(concat(c.l, out, c.direction), 1) << last_error();
        Image want = solid(c.w, c.h, 0, 0, 0, 0);
        for (const Placed &p : c.placed) paste(want, *p.im, p.x, p.y);
        EXPECT_TRUE(same_image(load(out), want));
    }
}

TEST_F(Concat, EmptyResult) {
    std::string w0 = write_bytes("w0.bmp", bmp_header(0, 5));
    std::string h0 = write_bytes("h0.bmp", bmp_header(4, 0));
    std::string none = write_bytes("none.bmp", bmp_header(0, 0));
    std::string out = path("out.png");
    // One zero side is enough for an empty result: two h0 side by side make 8 x 0, two w0 stacked
    // make 0 x 10.
    const struct { std::vector<const char *> l; int direction; } cases[] = {
        {{w0.c_str()}, 0}, {{w0.c_str(), w0.c_str()}, 0}, {{h0.c_str(), h0.c_str()}, 0},
        {{h0.c_str()}, 1}, {{w0.c_str(), w0.c_str()}, 1}, {{none.c_str()}, 0}, {{none.c_str()}, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(concat(c.l, out, c.direction), 0);
        EXPECT_EQ(last_error(), "concat: empty result");
    }
    EXPECT_FALSE(exists(out));
}

// The decoder takes sides up to 2^24, so 128 images of 2^24 x 0 reach a
// joined side of 2^31, one past the int range, without a pixel decoded. With
// nothing across the strip it is an empty result; with one 1 x 1 image it
// is a canvas that cannot exist. A side summed in 32 bits would wrap to a
// tiny canvas instead. (Tall BMPs decode row by row, about 10 ms each, so
// the vertical direction gets one case.)
TEST_F(Concat, JoinedSideBeyondTheIntRange) {
    std::string wide = write_bytes("wide.bmp", bmp_header(1 << 24, 0));
    std::string tall = write_bytes("tall.bmp", bmp_header(0, 1 << 24));
    std::string almost = write_bytes("almost.bmp", bmp_header((1 << 24) - 1, 0));
    std::string dot = write_png("dot.png", solid(1, 1, 1, 2, 3, 4));
    std::string out = path("out.png");
    // Repeats one path n times, so a single small file stands for the whole list. The dot goes in
    // the middle, with large sides before and after it. The list holds pointers into the strings
    // above, which must outlive it.
    auto strip = [&](const std::string &big, int n, bool with_dot) {
        std::vector<const char *> l(n, big.c_str());
        if (with_dot) l.insert(l.begin() + n / 2, dot.c_str());
        return l;
    };
    // 127 * 2^24 + (2^24 - 1) + 1 = 2^31: still one too many.
    std::vector<const char *> edge = strip(wide, 127, true);
    edge.push_back(almost.c_str());
    // The first row is too long as well as empty, and emptiness is the error reported.
    const struct { std::vector<const char *> l; int direction; std::string want; } cases[] = {
        {strip(wide, 128, false), 0, "concat: empty result"},
        {strip(wide, 128, true), 0, "concat: out of memory"},
        {strip(tall, 128, true), 1, "concat: out of memory"},
        {strip(wide, 256, true), 0, "concat: out of memory"},  // 2^32 + 1 would wrap to 1
        {edge, 0, "concat: out of memory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.l.size()) + " entries, direction " + std::to_string(c.direction));
        EXPECT_EQ(concat(c.l, out, c.direction), 0);
        EXPECT_EQ(last_error(), c.want);
    }
    EXPECT_FALSE(exists(out));
}

// The inputs load and join normally; the output's folder does not exist, so the failure comes only
// at the write.
TEST_F(Concat, UnwritableOutput) {
    std::vector<const char *> l = inputs({tagged(2, 2, 0), tagged(1, 1, 1)});
    std::string out = path("nowhere/out.png");
    EXPECT_EQ(concat(l, out, 0), 0);
    EXPECT_EQ(last_error(), "concat: cannot write " + out);
}

TEST_F(Concat, OutputMayNameAnInput) {
    std::vector<Image> ims = {tagged(2, 2, 0), tagged(1, 3, 1)};
    std::vector<const char *> l = inputs(ims);
    // The output path is the second input's, so this passes only if that file has been read before
    // it is overwritten.
    ASSERT_EQ(concat(l, files[1], 1), 1) << last_error();
    Image want = solid(2, 5, 0, 0, 0, 0);
    paste(want, ims[0], 0, 0), paste(want, ims[1], 0, 2);
    EXPECT_TRUE(same_image(load(files[1]), want));
}

}  // namespace

// ---- Layout options: gap, margin and align (the _ex forms).

namespace {

// Along the direction, the strip is 1 + 2 + 2 + 3 + 2 + 1 + 1 = 12 wide: margins at both ends,
// gaps only between images. Across it, the tallest image plus two margins gives 4 + 2 = 6. The
// stack is likewise 3 + 2 = 5 wide and 1 + 2 + 2 + 4 + 2 + 3 + 1 = 15 high.
TEST(ConcatLayout, GapMarginAndEachAlignment) {
    // Images 2 x 2, 3 x 4 and 1 x 3 with gap 2 and margin 1 on a background.
    const uint32_t bg = 0x112233FF;
    Image ims[3] = {fill(2, 2, 0xFF0000FF), fill(3, 4, 0x00FF00FF), fill(1, 3, 0x0000FFFF)};
    struct Case {
        int direction, align, width, height;
        // Expected x, y of each image, margin included. Centring rounds down: in the strip the
        // 2-high image has 2 spare rows and lands at 1 + 1 = 2, while the 3-high one has 1 spare
        // row and stays at 1. END uses all the spare room, giving 3 and 2.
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
        // Filled with junk so that a field the call leaves unwritten cannot pass for a correct
        // zero.
        memset(where, 0x7F, sizeof where);
        quiltra_options o = options();
        o.gap = 2, o.margin = 1, o.align = c.align, o.background = bg, o.layout = where;
        Image got = run([&](quiltra_output *out) { return quiltra_concat_ex(in, 3, out, c.direction, &o); });
        // The background must show in the margins, in the gaps and beside the images that are
        // smaller across the direction.
        Image want = fill(c.width, c.height, bg);
        for (int i = 0; i < 3; i++) {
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

}  // namespace
