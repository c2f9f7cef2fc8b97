// The options that shape every output: the background where no input
// reaches, flatten (and the JPEG that flattens onto a background), and the
// per-call JPEG quality and PNG effort, against their rules.
#include "support.h"
#include "calls.h"

#include "reference.h"

namespace {

void set_px(uint8_t *p, uint32_t rgba) {
    p[0] = (uint8_t)(rgba >> 24), p[1] = (uint8_t)(rgba >> 16), p[2] = (uint8_t)(rgba >> 8), p[3] = (uint8_t)rgba;
}

// The flatten rule: every pixel, as the top, over the opaque background.
Image flattened(Image im, uint32_t background) {
    for (int y = 0; y < im.height; y++)
        for (int x = 0; x < im.width; x++) {
            uint8_t d[4];
            set_px(d, background | 0xFF);
            ref_overlay_pixel(d, im.at(x, y), 1.0);
            memcpy(im.at(x, y), d, 4);
        }
    return im;
}

class OutputOptions : public Scratch {};

// Background: every uncovered pixel, in every operation, by the rule.
TEST_F(OutputOptions, BackgroundFillsWhatNoInputCovers) {
    const uint32_t bg = 0x40A0C080u;
    quiltra_options o = options_with(bg);
    Image a = varied(4, 3, 5), b = varied(2, 5, 6);
    quiltra_image ia = from_pixels(a), ib = from_pixels(b);

    // Overlay: background, base copied in, top composited over both.
    quiltra_output out = memory(QUILTRA_RGBA);
    ASSERT_EQ(quiltra_overlay_ex(&ia, &ib, &out, 3, 1, 0.6f, &o), 1);
    Image want = solid(5, 6, 0x40, 0xA0, 0xC0, 0x80);
    paste(want, a, 0, 0);
    for (int y = 0; y < b.height; y++)
        for (int x = 0; x < b.width; x++) ref_overlay_pixel(want.at(3 + x, 1 + y), b.at(x, y), ref_clamp(0.6f));
    EXPECT_TRUE(same_image(as_image(take(out)), want)) << "overlay";

    // Blend: the background stands in where an image does not reach.
    for (float alpha : {0.3f, 0.5f}) {
        ASSERT_EQ(quiltra_blend_ex(&ia, &ib, &out, alpha, &o), 1);
        Image w = solid(4, 5, 0, 0, 0, 0);
        uint8_t back[4];
        set_px(back, bg);
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 4; x++) {
                const uint8_t *pa = x < a.width && y < a.height ? a.at(x, y) : back;
                const uint8_t *pb = x < b.width && y < b.height ? b.at(x, y) : back;
                for (int c = 0; c < 4; c++)
                    w.at(x, y)[c] = ref_blend_value(pa[c], pb[c], 1.0 - ref_clamp(alpha), ref_clamp(alpha));
            }
        EXPECT_TRUE(same_image(as_image(take(out)), w)) << "blend " << alpha;
    }

    // Concat and grid: the images copied onto the background.
    quiltra_image list[2] = {ia, ib};
    ASSERT_EQ(quiltra_concat_ex(list, 2, &out, 0, &o), 1);
    want = solid(6, 5, 0x40, 0xA0, 0xC0, 0x80);
    paste(want, a, 0, 0), paste(want, b, 4, 0);
    EXPECT_TRUE(same_image(as_image(take(out)), want)) << "concat";
    ASSERT_EQ(quiltra_grid_ex(list, 2, &out, 2, 6, &o), 1);
    want = solid(12, 6, 0x40, 0xA0, 0xC0, 0x80);
    paste(want, a, 1, 1), paste(want, b, 6 + 2, 0);
    EXPECT_TRUE(same_image(as_image(take(out)), want)) << "grid";
}

// Flatten: every canvas pixel over the opaque background, by the overlay
// rule at opacity 1, for every operation and output format.
TEST_F(OutputOptions, FlattenCompositesOverTheOpaqueBackground) {
    Image a = varied(6, 4, 7), b = varied(3, 6, 8);
    quiltra_image ia = from_pixels(a), ib = from_pixels(b), list[2] = {ia, ib};
    for (uint32_t bg : {0u, 0xFFFFFF00u, 0x20406000u, 0x804020C0u}) {
        SCOPED_TRACE(bg);
        quiltra_options plain = options_with(bg), flat = options_with(bg, 1);
        for (int op = 0; op < 4; op++) {
            quiltra_output p = memory(QUILTRA_RGBA), f = memory(QUILTRA_RGBA);
            auto run = [&](quiltra_output *out, const quiltra_options *o) {
                switch (op) {
                    case 0: return quiltra_overlay_ex(&ia, &ib, out, 4, 1, 0.8f, o);
                    case 1: return quiltra_blend_ex(&ia, &ib, out, 0.4f, o);
                    case 2: return quiltra_concat_ex(list, 2, out, 1, o);
                    default: return quiltra_grid_ex(list, 2, out, 1, 5, o);
                }
            };
            ASSERT_EQ(run(&p, &plain), 1);
            ASSERT_EQ(run(&f, &flat), 1);
            Image canvas = as_image(take(p));
            EXPECT_TRUE(same_image(as_image(take(f)), flattened(canvas, bg))) << "op " << op;
        }
    }
    // The pixel: semi-transparent magenta written as JPEG over white.
    Image px = solid(8, 8, 194, 60, 140, 67);
    quiltra_image in = from_pixels(px);
    quiltra_options white = options_with(0xFFFFFFFFu, 1);
    quiltra_output out = memory(QUILTRA_RGBA);
    ASSERT_EQ(quiltra_concat_ex(&in, 1, &out, 0, &white), 1);
    Image got = as_image(take(out));
    uint8_t want[4] = {255, 255, 255, 255};
    ref_overlay_pixel(want, px.at(0, 0), 1.0);
    EXPECT_PIXEL(got, 3, 3, want[0], want[1], want[2], 255);
    EXPECT_GT(got.at(0, 0)[0], 200) << "light, not black";

    // A JPEG, which holds no alpha, with a background is flattened without
    // being asked: the same JPEG as with flatten. PNG keeps its alpha.
    quiltra_options bg_only = options_with(0xFFFFFFFFu);
    quiltra_output jpg = memory(QUILTRA_FORMAT_JPEG), flat_jpg = memory(QUILTRA_FORMAT_JPEG);
    ASSERT_EQ(quiltra_concat_ex(&in, 1, &jpg, 0, &bg_only), 1);
    ASSERT_EQ(quiltra_concat_ex(&in, 1, &flat_jpg, 0, &white), 1);
    EXPECT_TRUE(take(jpg).bytes == take(flat_jpg).bytes);
    quiltra_output rgba = memory(QUILTRA_RGBA);
    ASSERT_EQ(quiltra_concat_ex(&in, 1, &rgba, 0, &bg_only), 1);
    EXPECT_TRUE(same_image(as_image(take(rgba)), px)) << "not flattened for a format with alpha";
}

// jpeg_quality and png_effort act on the call; the codec's settings stay.
TEST_F(OutputOptions, EncoderSettingsPerCall) {
    Image im = varied(64, 48, 9);
    quiltra_image in = from_pixels(im);
    auto encode = [&](int format, int quality, int effort) {
        quiltra_options o{};
        o.size = sizeof o, o.jpeg_quality = quality, o.png_effort = effort;
        quiltra_output out = memory(format);
        EXPECT_EQ(quiltra_concat_ex(&in, 1, &out, 0, &o), 1) << last_error();
        return take(out).bytes;
    };
    EXPECT_EQ(encode(QUILTRA_JPEG, 90, 0), encode(QUILTRA_JPEG, 0, 0));
    EXPECT_LT(encode(QUILTRA_JPEG, 20, 0).size(), encode(QUILTRA_JPEG, 0, 0).size());
    EXPECT_NE(encode(QUILTRA_JPEG, 100, 0), encode(QUILTRA_JPEG, 99, 0));
    int level = stbi_write_png_compression_level;
    EXPECT_EQ(encode(QUILTRA_PNG, 0, level), encode(QUILTRA_PNG, 0, 0));
    std::vector<uint8_t> hard = encode(QUILTRA_PNG, 0, 16);
    EXPECT_NE(hard, encode(QUILTRA_PNG, 0, 0));
    EXPECT_EQ(stbi_write_png_compression_level, level) << "the process-wide level is never written";
    // The same as the process-wide setting would give.
    stbi_write_png_compression_level = 16;
    std::vector<uint8_t> global = encode(QUILTRA_PNG, 0, 0);
    stbi_write_png_compression_level = level;
    EXPECT_EQ(hard, global);
    // Only the compressed bytes differ.
    quiltra_image h = from_bytes(hard);
    quiltra_output back = memory(QUILTRA_RGBA);
    ASSERT_EQ(quiltra_concat_ex(&h, 1, &back, 0, nullptr), 1);
    EXPECT_TRUE(same_image(as_image(take(back)), im));
}

}  // namespace
