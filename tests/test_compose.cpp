// Composite, blend modes, tiling, fit, crop and extend through the public
// API: a composite against the chain of overlays it stands for, at 1 and 8
// threads; over against overlay over the corpus; tiles, cover, fill and
// crop pixel for pixel against their rules; the messages.
#include "reference.h"
#include "support.h"

#include <cmath>

namespace {

// The result only points into im's pixel buffer, so im must outlive it and must not be resized or
// reassigned while a call is using it.
quiltra_image raw(const Image &im) {
    return quiltra_image{NULL, im.pixels.data(), im.pixels.size(), im.width, im.height, 0};
}

// The RGBA result of a call writing to out, or width 0 with the message
// in *err.
template <typename F>
Image rgba_of(F call, std::string *err = nullptr) {
    // Asking for RGBA gives raw bytes that tests can compare exactly, with no encoder in between.
    // The data pointer starts out NULL and is set by the call.
    quiltra_output out = {NULL, QUILTRA_FORMAT_RGBA, NULL, 0, 0, 0};
    Image im;
    if (!call(&out)) {
        // The message is taken here, before another library call can replace it. The empty image
        // returned next has width 0, which callers test for.
        if (err) *err = last_error();
        return im;
    }
    im.width = out.width, im.height = out.height;
    // The bytes are copied into the Image first, because the library's buffer is released on the
    // next line.
    im.pixels.assign((uint8_t *)out.data, (uint8_t *)out.data + out.size);
    quiltra_free(out.data);
    return im;
}

quiltra_options options_with(int threads) {
    quiltra_options o;
    // Zeroing first means every option a test does not name has the value 0, and the tests rely on
    // that: fit 0 is contain, anchor 0 the call's own default, background 0 transparent.
    memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.threads = threads;
    return o;
}

quiltra_layer layer(const quiltra_image &im, int x, int y, int anchor, float opacity, int mode, int tile) {
    quiltra_layer l;
    // Zeroed before filling, so padding and any field not set below are 0. The image struct is
    // copied, but the path or pixels it points to still belong to the caller.
    memset(&l, 0, sizeof l);
    l.size = sizeof l, l.image = im, l.x = x, l.y = y, l.anchor = anchor, l.opacity = opacity, l.mode = mode,
    l.tile = tile;
    return l;
}

// Pixels with every kind of alpha and colours that tell their place.
Image mixed(int w, int h, int seed) {
    Image im{w, h, Pixels((size_t)w * h * 4)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = im.at(x, y);
            // The casts wrap modulo 256, so large pictures repeat values instead of saturating.
            p[0] = (uint8_t)(x * 7 + seed * 31), p[1] = (uint8_t)(y * 11 + seed), p[2] = (uint8_t)(x ^ y ^ seed);
            // Alpha is 0 where x + 3y is a multiple of 5 (seed * 50 never changes that), else 255
            // where x * y + seed is a multiple of 4, else a wrapped ramp. At x = 1, y = 0, seed 1
            // gives 13 and seed 4 gives 255.
            p[3] = (uint8_t)((x + y * 3 + seed * 50) % 5 == 0 ? 0 : (x * y + seed) % 4 == 0 ? 255 : x * 13 + y * 5);
        }
    return im;
}

// Adds nothing to Scratch; it gives these tests a suite name of their own while keeping the
// fixture's file helpers.
class Compose : public Scratch {};

// Every layer of a composite lands where overlaying them one after another
// through memory puts it: anchors against the canvas as it stands, growth,
// clipping, tiles, several modes; encoded and raw inputs; 1 and 8 threads.
TEST_F(Compose, EqualsTheChainOfOverlays) {
    // The background is packed with red in the top byte and alpha in the lowest, so 0x336699FF is
    // opaque and 0x00000080 is half-transparent black.
    struct Case {
        int base_w, base_h, clip;
        uint32_t background;
    } cases[] = {{40, 30, 0, 0}, {40, 30, 1, 0}, {40, 30, 0, 0x336699FFu}, {700, 420, 0, 0}, {700, 420, 1, 0x00000080u}};
    for (const Case &k : cases) {
        Image base = mixed(k.base_w, k.base_h, 1), a = mixed(17, 13, 2), b = mixed(k.base_w / 3, 9, 3), t = mixed(7, 5, 4);
        std::string base_png = write_png("base.png", base), a_png = write_png("a.png", a);
        quiltra_image base_file = {base_png.c_str(), NULL, 0, 0, 0, 0}, a_file = {a_png.c_str(), NULL, 0, 0, 0, 0};
        // The order matters, since each layer is anchored to the canvas the earlier ones left. On
        // the 40x30 base the second layer is 13 wide at x = 36, so without clip the canvas must
        // reach a width of at least 49 before the centred tile is placed. With a right or bottom
        // anchor a positive offset moves inwards, so the -4 pushes its layer out past the right
        // edge.
        quiltra_layer layers[] = {
            layer(a_file, 5, -3, 0, 0.8f, QUILTRA_BLEND_OVER, 0),
            layer(raw(b), k.base_w - 4, k.base_h - 2, QUILTRA_ANCHOR_TOP_LEFT, 1.0f, QUILTRA_BLEND_MULTIPLY, 0),
            layer(raw(t), 3, 2, QUILTRA_ANCHOR_CENTRE, 0.6f, QUILTRA_BLEND_SCREEN, 1),
            layer(raw(a), -4, 6, QUILTRA_ANCHOR_BOTTOM_RIGHT, 0.5f, QUILTRA_BLEND_DEST_IN, 0),
            layer(raw(t), -9, -1, QUILTRA_ANCHOR_RIGHT, 1.0f, QUILTRA_BLEND_SOFT_LIGHT, 0),
        };
        for (int threads : {1, 8}) {
            // One set of options serves both sides: the composite uses it as it is, and each
            // overlay step copies it, so threads, clip and background are the same in both.
            quiltra_options o = options_with(threads);
            o.clip = k.clip, o.background = k.background;
            Image got = rgba_of([&](quiltra_output *out) { return quiltra_composite_ex(&base_file, layers, 5, out, &o); });
            ASSERT_GT(got.width, 0) << last_error();
            // The chain: the first step reads the base file, every later one
            // the previous step's pixels.
            Image chain;
            for (int i = 0; i < 5; i++) {
                // What a layer carries itself (anchor, mode, tile) has to travel in the options
                // for an overlay call; position and opacity are plain arguments.
                quiltra_options step = o;
                step.anchor = layers[i].anchor, step.blend_mode = layers[i].mode, step.tile = layers[i].tile;
                quiltra_image under = i ? raw(chain) : base_file;
                // under points into chain's pixels, which is sound because chain is assigned only
                // after the call has returned and its result has been copied.
                chain = rgba_of([&](quiltra_output *out) {
                    return quiltra_overlay_ex(&under, &layers[i].image, out, layers[i].x, layers[i].y, layers[i].opacity,
                                              &step);
                });
                ASSERT_GT(chain.width, 0) << last_error();
            }
            EXPECT_TRUE(same_image(got, chain)) << k.base_w << "x" << k.base_h << " clip " << k.clip << ", " << threads
                                                << " threads";
            if (!k.clip) {
                // Guards against a comparison that passes only because neither side grew.
                EXPECT_GT(got.width * got.height, k.base_w * k.base_h) << "the canvas grew";
            }
        }
    }
}

// over is the overlay rule: a one-layer composite, overlay_ex and the rule
// written out here give the same bytes for every corpus image as the top.
TEST_F(Compose, OverIsTheOverlayRuleOverTheCorpus) {
    SKIP_WITHOUT_CORPUS("the corpus comparison");
    Image base = mixed(96, 64, 5);
    int compared = 0;
    for (const std::string &file : files_under(corpus_dir())) {
        quiltra_image top = {file.c_str(), NULL, 0, 0, 0, 0};
        int w = 0, h = 0;
        // Files that cannot be probed and pictures above 1,048,576 pixels are passed over;
        // 1024x1024 still counts. The product is taken in 64 bits so that huge declared sides
        // cannot overflow int.
        if (!quiltra_probe(&top, &w, &h, NULL) || (int64_t)w * h > 1 << 20) continue;
        quiltra_image in = raw(base);
        // Concatenating a single image serves as a plain decode to RGBA, giving the reference the
        // top's pixels.
        Image decoded = rgba_of([&](quiltra_output *out) { return quiltra_concat_ex(&top, 1, out, 0, NULL); });
        if (!decoded.width) continue;
        // The top lands at 3,2 and the canvas grows to hold it: a 100x10 top on the 96x64 base
        // gives 103x64. The new area starts as transparent black, matching the calls below, which
        // pass no background.
        Image want{std::max(base.width, decoded.width + 3), std::max(base.height, decoded.height + 2), {}};
        want.pixels.assign((size_t)want.width * want.height * 4, 0);
        for (int y = 0; y < base.height; y++) memcpy(want.at(0, y), base.at(0, y), (size_t)base.width * 4);
        // The opacity goes through float because the calls take a float: 0.7f is slightly below
        // 0.7, and using the double constant could round some pixels differently.
        for (int y = 0; y < decoded.height; y++)
            for (int x = 0; x < decoded.width; x++) ref_overlay_pixel(want.at(x + 3, y + 2), decoded.at(x, y), (double)0.7f);
        Image over = rgba_of([&](quiltra_output *out) { return quiltra_overlay_ex(&in, &top, out, 3, 2, 0.7f, NULL); });
        quiltra_layer l = layer(top, 3, 2, 0, 0.7f, QUILTRA_BLEND_OVER, 0);
        Image comp = rgba_of([&](quiltra_output *out) { return quiltra_composite_ex(&in, &l, 1, out, NULL); });
        ASSERT_TRUE(same_image(over, want)) << file;
        ASSERT_TRUE(same_image(comp, want)) << file;
        compared++;
    }
    printf("%d corpus images compared\n", compared);
    // Skipped files do not fail the test, so this makes sure that enough of the corpus was really
    // compared.
    EXPECT_GT(compared, 50);
}

// A tiled top covers the canvas from where it lands, in all directions,
// and never grows it; every other mode acts only under the tiles' pixels,
// which is every pixel.
TEST_F(Compose, TilesRepeatFromWhereTheTopLands) {
    Image base = mixed(53, 37, 6), top = mixed(9, 7, 7);
    // Each entry is x, y, anchor. The offsets include negative ones and one far beyond the canvas,
    // which must still only shift the phase of the tiling.
    const int places[][3] = {{0, 0, 0}, {4, 3, 0}, {-13, 22, QUILTRA_ANCHOR_TOP_LEFT}, {5, 5, QUILTRA_ANCHOR_BOTTOM_RIGHT},
                             {0, 0, QUILTRA_ANCHOR_CENTRE}, {100000, -7, QUILTRA_ANCHOR_TOP}};
    quiltra_image b = raw(base), t = raw(top);
    for (const auto &p : places) {
        quiltra_options o = options_with(1);
        o.tile = 1, o.anchor = p[2];
        Image got = rgba_of([&](quiltra_output *out) { return quiltra_overlay_ex(&b, &t, out, p[0], p[1], 0.9f, &o); });
        ASSERT_TRUE(got.width == base.width && got.height == base.height) << got.width << "x" << got.height;
        // Anchors 1 to 9 run row by row from the top left, and 0 counts as 1 for overlay. Anchor 6
        // gives column 2 and row 1: the right edge, vertically centred.
        int col = ((p[2] ? p[2] : 1) - 1) % 3, row = ((p[2] ? p[2] : 1) - 1) / 3;
        // Centring the 9-wide top on the 53-wide base gives 22. From the right edge the offset
        // counts inwards, so x = 5 gives 53 - 9 - 5 = 39.
        int64_t ox = col == 0 ? p[0] : col == 1 ? (int64_t)std::floor((base.width - top.width) / 2.0) + p[0] : base.width - top.width - p[0];
        int64_t oy = row == 0 ? p[1] : row == 1 ? (int64_t)std::floor((base.height - top.height) / 2.0) + p[1] : base.height - top.height - p[1];
        Image want = base;
        for (int y = 0; y < base.height; y++)
            for (int x = 0; x < base.width; x++) {
                // In C++ the remainder of a negative number is negative, so the width is added and
                // the remainder taken again. With ox = 4, canvas column 0 gives -4 % 9 = -4, then
                // 5: it shows column 5 of the top.
                int64_t c = ((x - ox) % top.width + top.width) % top.width, r = ((y - oy) % top.height + top.height) % top.height;
                ref_overlay_pixel(want.at(x, y), top.at((int)c, (int)r), (double)0.9f);
            }
        EXPECT_TRUE(same_image(got, want)) << p[0] << "," << p[1] << " anchor " << p[2];
    }
}

// Each mode composites only where the top lies, the same through overlay
// and composite; mode 0 is the call without the option.
TEST_F(Compose, ModesActUnderTheTopOnly) {
    Image base = mixed(30, 20, 8), top = mixed(11, 6, 9);
    quiltra_image b = raw(base), t = raw(top);
    // The call without options is the baseline that mode 0 has to match byte for byte.
    Image plain = rgba_of([&](quiltra_output *out) { return quiltra_overlay_ex(&b, &t, out, 4, 5, 0.75f, NULL); });
    for (int mode = 0; mode <= QUILTRA_BLEND_EXCLUSION; mode++) {
        quiltra_options o = options_with(1);
        o.blend_mode = mode;
        Image over = rgba_of([&](quiltra_output *out) { return quiltra_overlay_ex(&b, &t, out, 4, 5, 0.75f, &o); });
        quiltra_layer l = layer(t, 4, 5, 0, 0.75f, mode, 0);
        Image comp = rgba_of([&](quiltra_output *out) { return quiltra_composite_ex(&b, &l, 1, out, NULL); });
        ASSERT_TRUE(over.width == 30 && over.height == 20) << last_error();
        EXPECT_TRUE(same_image(comp, over)) << "mode " << mode;
        if (mode == QUILTRA_BLEND_OVER) {
            EXPECT_TRUE(same_image(over, plain));
        }
        for (int y = 0; y < 20; y++)
            for (int x = 0; x < 30; x++) {
                // The 11x6 top at 4,5 covers columns 4 to 14 and rows 5 to 10. Pixels outside must
                // keep their exact bytes in every mode, even in those that remove canvas under the
                // top.
                bool under = x >= 4 && x < 15 && y >= 5 && y < 11;
                if (!under) {
                    ASSERT_EQ(memcmp(over.at(x, y), base.at(x, y), 4), 0) << "mode " << mode << " at " << x << "," << y;
                }
                // Clear is expected to empty the whole rectangle: neither the 0.75 opacity nor the
                // top's own transparent pixels lessen it.
                if (under && mode == QUILTRA_BLEND_CLEAR) {
                    EXPECT_PIXEL(over, x, y, 0, 0, 0, 0);
                }
                // Canvas pixels with alpha 0 are left out, so the test does not settle which
                // colour bytes remain beneath them.
                if (under && mode == QUILTRA_BLEND_DEST && base.at(x, y)[3]) {
                    ASSERT_EQ(memcmp(over.at(x, y), base.at(x, y), 4), 0) << "dest keeps the canvas";
                }
            }
    }
}

// The cover rule, s = max(W / w, H / h), sides rounded and at least the box's.
void cover_size(int w, int h, int W, int H, int *fw, int *fh) {
    // Taking the larger ratio makes both sides reach the box. A 300x200 image into 128x128 has
    // ratios of about 0.427 and 0.64, so it is scaled by 0.64 to 192x128.
    double s = std::max((double)W / w, (double)H / h);
    // volatile makes each product be stored as a plain double before 0.5 is added, so extra
    // precision or a fused multiply-add cannot tip the rounding.
    volatile double pw = w * s, ph = h * s;
    *fw = std::max(W, (int)(pw + 0.5)), *fh = std::max(H, (int)(ph + 0.5));
}

// part is 0 for the near edge, 1 for the centre and 2 for the far edge. Under cover inner is often
// larger than outer, and floor then differs from integer division: 128 and 131 give -1.5, so -2
// and not -1.
int64_t anchor_offset(int part, int64_t outer, int64_t inner) {
    return part == 0 ? 0 : part == 2 ? outer - inner : (int64_t)std::floor((outer - inner) / 2.0);
}

// cover is the image scaled by the rule (which fill to that size gives)
// and cut to the box at the anchor, for every filter; crop cuts the same.
TEST_F(Compose, CoverIsTheScaledImageCutAtTheAnchor) {
    // 131x128 into 128x128 leaves an odd overhang of 3, which tests the centre rounding; 1x40
    // forces extreme enlargement, to 128x5120 for that box.
    const int sizes[][2] = {{300, 200}, {200, 300}, {131, 128}, {64, 64}, {50, 20}, {1, 40}};
    const int boxes[][2] = {{128, 128}, {40, 90}, {100, 30}};
    for (const auto &sz : sizes)
        for (const auto &bx : boxes)
            for (int filter : {QUILTRA_FILTER_NEAREST, QUILTRA_FILTER_AREA, QUILTRA_FILTER_LANCZOS3})
                for (int anchor : {0, QUILTRA_ANCHOR_TOP_LEFT, QUILTRA_ANCHOR_BOTTOM_RIGHT, QUILTRA_ANCHOR_TOP, QUILTRA_ANCHOR_LEFT}) {
                    Image im = mixed(sz[0], sz[1], 10);
                    quiltra_image in = raw(im);
                    quiltra_options o = options_with(1);
                    o.filter = filter, o.anchor = anchor, o.fit = QUILTRA_FIT_COVER;
                    Image got = rgba_of([&](quiltra_output *out) { return quiltra_resize_ex(&in, out, bx[0], bx[1], &o); });
                    ASSERT_TRUE(got.width == bx[0] && got.height == bx[1]) << last_error();
                    int fw, fh;
                    cover_size(sz[0], sz[1], bx[0], bx[1], &fw, &fh);
                    // Fill scales to exactly the sides it is given, so with the sides from
                    // cover_size it yields the whole picture that cover should have cut from.
                    o.fit = QUILTRA_FIT_FILL;
                    Image full = rgba_of([&](quiltra_output *out) { return quiltra_resize_ex(&in, out, fw, fh, &o); });
                    ASSERT_TRUE(full.width == fw && full.height == fh);
                    // Anchor 0 means centre for cover, unlike overlay, where it means top left.
                    int a = anchor ? anchor : QUILTRA_ANCHOR_CENTRE;
                    // The offset of the larger picture within the box is zero or negative;
                    // negated, it is the first column or row to keep. A 192-wide picture in a
                    // 128-wide box gives 32 when centred and 64 when anchored right.
                    int64_t X = -anchor_offset((a - 1) % 3, bx[0], fw), Y = -anchor_offset((a - 1) / 3, bx[1], fh);
                    Image want{bx[0], bx[1], Pixels((size_t)bx[0] * bx[1] * 4)};
                    for (int y = 0; y < bx[1]; y++) memcpy(want.at(0, y), full.at((int)X, (int)(Y + y)), (size_t)bx[0] * 4);
                    EXPECT_TRUE(same_image(got, want)) << sz[0] << "x" << sz[1] << " cover " << bx[0] << "x" << bx[1]
                                                       << " filter " << filter << " anchor " << anchor;
                    quiltra_image f = raw(full);
                    // Cropping the full picture to the same rectangle must give the same bytes,
                    // which ties crop's coordinates to cover's anchor arithmetic.
                    Image cut = rgba_of([&](quiltra_output *out) { return quiltra_crop_ex(&f, out, (int)X, (int)Y, bx[0], bx[1], NULL); });
                    EXPECT_TRUE(same_image(cut, want));
                }
}

// fill to the size contain would give is contain's image, for every
// filter: the windowed scaling draws what the whole one does.
TEST_F(Compose, FillAtTheContainedSizeIsContain) {
    Image im = mixed(240, 120, 11);
    quiltra_image in = raw(im);
    for (int filter : {QUILTRA_FILTER_NEAREST, QUILTRA_FILTER_AREA, QUILTRA_FILTER_LANCZOS3})
        for (int threads : {1, 8}) {
            quiltra_options o = options_with(threads);
            o.filter = filter;
            // fit is still 0 here, which is contain. 240x120 and 100x50 are both 2:1, so the
            // contained picture fills the box exactly and the two results can be compared whole.
            Image contain = rgba_of([&](quiltra_output *out) { return quiltra_resize_ex(&in, out, 100, 50, &o); });
            o.fit = QUILTRA_FIT_FILL;
            Image fill = rgba_of([&](quiltra_output *out) { return quiltra_resize_ex(&in, out, 100, 50, &o); });
            ASSERT_EQ(contain.width, 100);
            EXPECT_TRUE(same_image(fill, contain)) << "filter " << filter;
        }
}

// A grid cell under cover holds what resize's cover of that image to the
// cell gives, and the layout records the cell.
TEST_F(Compose, GridCellsCover) {
    std::vector<Image> ims = {mixed(90, 40, 1), mixed(30, 70, 2), mixed(20, 20, 3)};
    std::vector<quiltra_image> in;
    // These structs point into the pictures held by ims, so ims must stay unchanged until the last
    // call below.
    for (const Image &im : ims) in.push_back(raw(im));
    // The grid call writes one placement for each input, so the array must have as many entries as
    // there are images.
    quiltra_placement where[3];
    quiltra_options o = options_with(1);
    o.fit = QUILTRA_FIT_COVER, o.cell_width = 40, o.cell_height = 30, o.gap = 2, o.anchor = QUILTRA_ANCHOR_TOP_RIGHT;
    o.filter = QUILTRA_FILTER_AREA, o.layout = where;
    Image sheet = rgba_of([&](quiltra_output *out) { return quiltra_grid_ex(in.data(), 3, out, 2, 0, &o); });
    // Three images in two columns need two rows: 2 * 40 + 2 = 82 wide and 2 * 30 + 2 = 62 high,
    // the gap lying only between cells.
    ASSERT_TRUE(sheet.width == 82 && sheet.height == 62) << last_error();
    for (int i = 0; i < 3; i++) {
        quiltra_options r = options_with(1);
        r.fit = QUILTRA_FIT_COVER, r.anchor = QUILTRA_ANCHOR_TOP_RIGHT, r.filter = QUILTRA_FILTER_AREA;
        Image cell = rgba_of([&](quiltra_output *out) { return quiltra_resize_ex(&in[i], out, 40, 30, &r); });
        // The step from cell to cell is the side plus the gap, 42 across and 32 down, so the third
        // image starts at 0,32.
        int x0 = i % 2 * 42, y0 = i / 2 * 32;
        EXPECT_TRUE(where[i].x == x0 && where[i].y == y0 && where[i].width == 40 && where[i].height == 30);
        for (int y = 0; y < 30; y++) ASSERT_EQ(memcmp(sheet.at(x0, y0 + y), cell.at(0, y), 40 * 4), 0) << i;
    }
}

// crop keeps exactly the rectangle's pixels, 0 for a side reaching the
// edge; extend adds background at each edge, in resize too.
TEST_F(Compose, CropAndExtend) {
    Image im = mixed(37, 23, 12);
    quiltra_image in = raw(im);
    // Each entry is x, y, width, height. {10, 4, 0, 0} runs to both far edges and keeps 27x19, {0,
    // 20, 0, 3} keeps the last three full rows, and {36, 22, 1, 1} is the very last pixel.
    const int rects[][4] = {{0, 0, 37, 23}, {5, 3, 10, 7}, {36, 22, 1, 1}, {10, 4, 0, 0}, {0, 20, 0, 3}};
    const int edges[][4] = {{0, 0, 0, 0}, {1, 2, 3, 4}, {0, 9, 0, 0}};
    for (const auto &r : rects)
        for (const auto &e : edges) {
            quiltra_options o = options_with(1);
            // The edges are listed clockwise from the top. {1, 2, 3, 4} around a 10x7 crop gives
            // 10 + 2 + 4 = 16 wide and 7 + 1 + 3 = 11 high.
            o.extend_top = e[0], o.extend_right = e[1], o.extend_bottom = e[2], o.extend_left = e[3];
            o.background = 0x11223344u;
            Image got = rgba_of([&](quiltra_output *out) { return quiltra_crop_ex(&in, out, r[0], r[1], r[2], r[3], &o); });
            int w = r[2] ? r[2] : 37 - r[0], h = r[3] ? r[3] : 23 - r[1];
            ASSERT_TRUE(got.width == w + e[1] + e[3] && got.height == h + e[0] + e[2]) << last_error();
            for (int y = 0; y < got.height; y++)
                for (int x = 0; x < got.width; x++) {
                    // Back from the result to the crop: with 4 added at the left and 1 at the top,
                    // result pixel 4,1 is the crop's 0,0, which is im's 5,3 for the second
                    // rectangle. Values outside the crop belong to the added border.
                    int sx = x - e[3], sy = y - e[0];
                    if (sx >= 0 && sx < w && sy >= 0 && sy < h) {
                        ASSERT_EQ(memcmp(got.at(x, y), im.at(r[0] + sx, r[1] + sy), 4), 0) << x << "," << y;
                    } else {
                        EXPECT_PIXEL(got, x, y, 0x11, 0x22, 0x33, 0x44);
                    }
                }
        }
    // resize with extend: the resized image on the background, moved in.
    quiltra_options o = options_with(1);
    o.filter = QUILTRA_FILTER_AREA;
    // Height 0 leaves that side for the library to choose; the test fixes no value and only needs
    // this call and the framed one to agree.
    Image small = rgba_of([&](quiltra_output *out) { return quiltra_resize_ex(&in, out, 20, 0, &o); });
    o.extend_left = 3, o.extend_bottom = 2;
    Image framed = rgba_of([&](quiltra_output *out) { return quiltra_resize_ex(&in, out, 20, 0, &o); });
    quiltra_image s = raw(small);
    quiltra_options e = options_with(1);
    e.extend_left = 3, e.extend_bottom = 2;
    // A crop of all zeros keeps the whole picture, so this call does nothing but add the edges. No
    // background is set, so both sides get a transparent border.
    Image want = rgba_of([&](quiltra_output *out) { return quiltra_crop_ex(&s, out, 0, 0, 0, 0, &e); });
    EXPECT_TRUE(same_image(framed, want));
}

// The fallback format is overlay's: a file without an extension of its
// own takes the last layer's, memory the base's.
TEST_F(Compose, FallbackFormatIsOverlays) {
    std::string photo = write_jpg("photo.jpg", mixed(20, 10, 1)), mark = write_png("mark.png", mixed(4, 4, 2));
    quiltra_image b = {photo.c_str(), NULL, 0, 0, 0, 0}, m = {mark.c_str(), NULL, 0, 0, 0, 0};
    quiltra_layer l = layer(m, 1, 1, 0, 1.0f, QUILTRA_BLEND_SCREEN, 0);
    // Format 0 with neither a path nor a chosen format leaves the decision to the fallback, which
    // the base's JPEG must win here.
    quiltra_output mem = {NULL, 0, NULL, 0, 0, 0};
    ASSERT_EQ(quiltra_composite_ex(&b, &l, 1, &mem, NULL), 1) << last_error();
    // FF D8 are the two bytes every JPEG stream begins with.
    EXPECT_TRUE(mem.size > 2 && ((uint8_t *)mem.data)[0] == 0xFF && ((uint8_t *)mem.data)[1] == 0xD8) << "JPEG";
    quiltra_free(mem.data);
    std::string plain = path("out");
    quiltra_output file = {plain.c_str(), 0, NULL, 0, 0, 0};
    ASSERT_EQ(quiltra_composite_ex(&b, &l, 1, &file, NULL), 1) << last_error();
    // A PNG signature has the letter P as its second byte, after 0x89.
    EXPECT_EQ(read_file(plain)[1], 'P') << "PNG";
}

TEST_F(Compose, Messages) {
    Image im = mixed(10, 8, 13);
    quiltra_image in = raw(im), none = {NULL, NULL, 0, 0, 0, 0};
    quiltra_layer good = layer(in, 0, 0, 0, 1.0f, 0, 0);
    quiltra_layer two[2] = {good, good};
    // Joins the message and the numeric code so that one comparison checks both. A call that
    // succeeds leaves the message empty and yields " 0".
    auto composite_error = [&](const quiltra_image *base, const quiltra_layer *ls, int n, quiltra_options *o) {
        std::string err;
        rgba_of([&](quiltra_output *out) { return quiltra_composite_ex(base, ls, n, out, o); }, &err);
        return err + " " + std::to_string(quiltra_last_error_code());
    };
    EXPECT_EQ(composite_error(NULL, &good, 1, NULL), "composite: NULL input/output 1");
    EXPECT_EQ(composite_error(&none, &good, 1, NULL), "composite: NULL input/output 1");
    EXPECT_EQ(composite_error(&in, &good, -1, NULL), "composite: count must be >= 0 1");
    EXPECT_EQ(composite_error(&in, NULL, 1, NULL), "composite: NULL layers 1");
    // The first layer's size is the one the others must match, so the error names the second layer
    // and quotes both sizes.
    two[1].size = 8;
    EXPECT_EQ(composite_error(&in, two, 2, NULL),
              "composite: layers[1].size is 8, not that of layers[0] (" + std::to_string(sizeof(quiltra_layer)) + ") 1");
    two[1] = good, two[1].image = none;
    EXPECT_EQ(composite_error(&in, two, 2, NULL), "composite: layers[1] is NULL 1");
    two[1] = good, two[1].anchor = 10;
    EXPECT_EQ(composite_error(&in, two, 2, NULL), "composite: layers[1].anchor must be 0..9 1");
    two[1] = good, two[1].mode = 25;
    EXPECT_EQ(composite_error(&in, two, 2, NULL), "composite: layers[1].mode must be 0..24 1");
    quiltra_layer tiny = good;
    // This size ends just before tile, so the smallest accepted size is the one that takes in the
    // whole of that field.
    tiny.size = offsetof(quiltra_layer, tile);
    EXPECT_EQ(composite_error(&in, &tiny, 1, NULL),
              "composite: layers[0].size must be at least " + std::to_string(offsetof(quiltra_layer, tile) + sizeof(int)) + " 1");
    quiltra_image missing = {"/nonexistent/x.png", NULL, 0, 0, 0, 0};
    two[1] = good, two[1].image = missing;
    // A file that cannot be read is reported with its path and code 2, without the composite
    // prefix or the layer's index that the argument errors carry.
    EXPECT_EQ(composite_error(&in, two, 2, NULL), "cannot read /nonexistent/x.png 2");
    quiltra_options o = options_with(1);
    o.clip = 1;
    // NULL layers are accepted when the count is 0; the same pointer with a count of 1 is the
    // error checked above.
    EXPECT_EQ(composite_error(&in, NULL, 0, &o), " 0") << "no layers: the base alone";

    auto error_of = [&](auto call) {
        std::string err;
        rgba_of(call, &err);
        return err + " " + std::to_string(quiltra_last_error_code());
    };
    EXPECT_EQ(error_of([&](quiltra_output *out) { return quiltra_crop_ex(NULL, out, 0, 0, 1, 1, NULL); }), "crop: NULL input/output 1");
    EXPECT_EQ(error_of([&](quiltra_output *out) { return quiltra_crop_ex(&in, out, -1, 0, 1, 1, NULL); }),
              "crop: x, y, width and height must be >= 0 1");
    // Columns 5 to 10 would be needed, but the last one of a 10-wide image is 9.
    EXPECT_EQ(error_of([&](quiltra_output *out) { return quiltra_crop_ex(&in, out, 5, 0, 6, 1, NULL); }),
              "crop: 6x1 at 5,0 is outside the 10x8 image 1");
    // x = 10 passes the check for negative values, but a width of 0 then resolves to 10 - 10 = 0
    // columns, and an empty crop is refused. The message shows the resolved sizes, not the zeros
    // passed in.
    EXPECT_EQ(error_of([&](quiltra_output *out) { return quiltra_crop_ex(&in, out, 10, 0, 0, 0, NULL); }),
              "crop: 0x8 at 10,0 is outside the 10x8 image 1");
    o = options_with(1);
    o.extend_right = -1;
    EXPECT_EQ(error_of([&](quiltra_output *out) { return quiltra_crop_ex(&in, out, 0, 0, 0, 0, &o); }), "crop: extend_right must be >= 0 1");
    o = options_with(1);
    o.fit = QUILTRA_FIT_COVER;
    EXPECT_EQ(error_of([&](quiltra_output *out) { return quiltra_resize_ex(&in, out, 10, 0, &o); }),
              "resize: fit cover and fill need width and height > 0 1");
    o.fit = 3;
    EXPECT_EQ(error_of([&](quiltra_output *out) { return quiltra_resize_ex(&in, out, 10, 10, &o); }), "resize: fit must be 0..2 1");
    o = options_with(1);
    o.blend_mode = 25;
    EXPECT_EQ(error_of([&](quiltra_output *out) { return quiltra_overlay_ex(&in, &in, out, 0, 0, 1.0f, &o); }),
              "overlay: blend_mode must be 0..24 1");
    // The options still hold the blend_mode of 25 that overlay refused. The new height, 8 +
    // 2147483647, does not fit an int, and this must come back as an error instead of wrapping to
    // a small size.
    o.extend_top = INT32_MAX;
    EXPECT_EQ(error_of([&](quiltra_output *out) { return quiltra_crop_ex(&in, out, 0, 0, 0, 0, &o); }), "crop: out of memory 5")
        << "blend_mode is not crop's: only extend_top counts";
}

}  // namespace
