// quiltra_resize_ex: fitting, padding at the anchor, enlarging, the output
// format and the size checks.
#include "support.h"
#include "calls.h"

namespace {

TEST(Resize, FitPadAnchorEnlarge) {
    // A 40 x 20 image: the canvas and where the fitted image lies on it.
    const uint32_t bg = 0x336699FF;
    // W and H are the box asked for, 0 leaving that side free; width and height are the canvas
    // expected, and x, y, fw, fh the place and size of the fitted image on it. With pad and
    // QUILTRA_RIGHT in 100 x 100, the image stays 40 x 20: all 60 spare columns go to its left and
    // half of the 80 spare rows above it, hence (60, 40).
    struct Case {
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
        // The expected picture is built without the resize call. In the rows without padding the
        // fitted image covers the whole canvas, so the background must not show there.
        Image want = fill(c.width, c.height, c.background);
        paste(want, nearest_reference(src, c.fw, c.fh), c.x, c.y);
        EXPECT_TRUE(same_image(got, want));
    }
}

class ResizeFile : public Scratch {};

TEST_F(ResizeFile, WritesTheInputsFormatAndRefusesBadSizes) {
    std::string jpg = write_jpg("in.jpg", pattern(30, 10));
    quiltra_image in = from_path(jpg);
    std::string o = path("thumb");
    // Neither the format, 0, nor the name, which has no extension, picks a type, so the JPEG input
    // has to. Fitting 30 x 10 into 6 x 6 scales by 1/5, giving 6 x 2.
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
    // One zero side is free and follows from the other; two zeros leave nothing to scale by, so
    // they are refused with their own message.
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
    // Without enlarge the image would stay 1 x 1 and the call would have no reason to fail.
    e.enlarge = 1;
    quiltra_output mem = {NULL, QUILTRA_RGBA, NULL, 0, 0, 0};
    // The square input makes the free width as large as the height, so the RGBA pixels would need
    // nearly 2^64 bytes.
    EXPECT_EQ(quiltra_resize_ex(&one, &mem, 0, INT32_MAX, &e), 0);
    EXPECT_EQ(last_error(), "resize: out of memory");
    EXPECT_EQ(mem.data, nullptr);
}

}  // namespace
