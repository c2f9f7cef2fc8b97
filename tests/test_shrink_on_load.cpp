// Shrink on load (options->shrink_on_load) against a transcription of the
// header's rule: the scale d chosen from the upright size and the fitted
// one, the JPEG decoded at 1/d (the decoder's rule, which test_jpeg_decode
// holds to its own transcription), turned upright, then scaled by the call's
// filter to the fitted size of the whole image. And where the rule does not
// apply (nearest, a fitted size above half, PNG, options off), the bytes of
// the call without the option. Links the library's objects.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "exif.h"
#include "geometry.h"
#include "jpeg_decode.h"
#include "quiltra.h"
#include "resample.h"
#include "support.h"

namespace {

typedef std::vector<uint8_t> Bytes;

bool have_cjpeg() { return system("command -v cjpeg >/dev/null 2>&1") == 0; }

// A cjpeg file of a w x h picture with edges and noise.
Bytes make_jpeg(int w, int h, const char *options, unsigned seed) {
    char dir[] = "/tmp/quiltra-shrink-XXXXXX";
    if (!mkdtemp(dir)) return Bytes();
    std::string ppm = std::string(dir) + "/in.ppm", jpg = std::string(dir) + "/out.jpg";
    FILE *f = fopen(ppm.c_str(), "wb");
    fprintf(f, "P6\n%d %d\n255\n", w, h);
    unsigned s = seed;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            s = s * 1103515245u + 12345u;
            unsigned char px[3] = {(unsigned char)(x * 5 + (s >> 27)), (unsigned char)((x / 7 + y / 5) & 1 ? 200 : 40),
                                   (unsigned char)(y * 3 ^ x)};
            fwrite(px, 1, 3, f);
        }
    fclose(f);
    Bytes out;
    if (system(("cjpeg " + std::string(options) + " '" + ppm + "' > '" + jpg + "'").c_str()) == 0) {
        FILE *g = fopen(jpg.c_str(), "rb");
        int c;
        while ((c = fgetc(g)) != EOF) out.push_back((uint8_t)c);
        fclose(g);
    }
    system(("rm -rf '" + std::string(dir) + "'").c_str());
    return out;
}

// The file with an APP1 Exif segment stating orientation o after its SOI.
Bytes with_orientation(const Bytes &jpg, int o) {
    const uint8_t app1[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,
                            0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, (uint8_t)o, 0, 0, 0, 0, 0, 0};
    Bytes b = {jpg[0], jpg[1]};
    for (uint8_t c : app1) b.push_back(c);
    b.insert(b.end(), jpg.begin() + 2, jpg.end());
    return b;
}

struct Raw {
    int w = 0, h = 0;
    Bytes px;
};

// The rule, transcribed: resize of file into box_w x box_h.
Raw rule_resize(const Bytes &file, int w, int h, int box_w, int box_h, int orientation, int filter) {
    int uw = orientation >= 5 ? h : w, uh = orientation >= 5 ? w : h;
    int fw = 0, fh = 0;
    EXPECT_TRUE(fit_box(uw, uh, box_w, box_h, 0, &fw, &fh));
    int d = 1;
    if (2 * fw <= uw && 2 * fh <= uh)
        for (int k = 8; k >= 2 && d == 1; k /= 2)
            if ((uw + k - 1) / k >= fw && (uh + k - 1) / k >= fh) d = k;
    jpeg_decode_options opt = {d, 0, NULL};
    unsigned char *p = NULL;
    int sw = 0, sh = 0;
    EXPECT_EQ(jpeg_decode(file.data(), file.size(), &opt, &p, &sw, &sh), JPEG_DECODE_OK);
    Raw r;
    if (!p) return r;
    if (orientation != 1) {
        int tw = 0, th = 0;
        unsigned char *t = orient_pixels(p, sw, sh, orientation, &tw, &th);
        free(p), p = t, sw = tw, sh = th;
    }
    r.w = fw, r.h = fh, r.px.resize((size_t)fw * fh * 4);
    if (sw == fw && sh == fh) {
        memcpy(r.px.data(), p, r.px.size());
    } else {
        resample_plan *plan = resample_plan_make(filter, sw, sh, fw, fh);
        EXPECT_TRUE(plan);
        resample_rows(plan, p, sw * 4, r.px.data(), fw * 4, 0, fh);
        resample_plan_free(plan);
    }
    free(p);
    return r;
}

Raw call_resize(const Bytes &file, int box_w, int box_h, int shrink, int orient, int filter) {
    quiltra_image in{};
    in.data = file.data(), in.size = file.size();
    quiltra_output out{};
    out.format = QUILTRA_FORMAT_RGBA;
    quiltra_options opt{};
    opt.size = sizeof opt, opt.shrink_on_load = shrink, opt.orient = orient, opt.filter = filter;
    Raw r;
    if (!quiltra_resize_ex(&in, &out, box_w, box_h, &opt)) {
        ADD_FAILURE() << quiltra_last_error();
        return r;
    }
    r.w = out.width, r.h = out.height;
    r.px.assign((uint8_t *)out.data, (uint8_t *)out.data + out.size);
    quiltra_free(out.data);
    return r;
}

TEST(ShrinkOnLoad, ResizeFollowsTheRule) {
    if (!have_cjpeg()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
    struct File {
        const char *options;
        int w, h, orientation;
    } files[] = {{"-sample 2x2", 203, 131, 1}, {"-sample 1x1 -progressive", 160, 97, 1},
                 {"-sample 2x1 -restart 1B", 120, 250, 6}, {"-grayscale -progressive", 99, 77, 8},
                 {"-sample 2x2 -progressive", 64, 48, 3}};
    int shrunk = 0;
    for (const File &f : files) {
        Bytes jpg = make_jpeg(f.w, f.h, f.options, (unsigned)f.w);
        ASSERT_FALSE(jpg.empty());
        if (f.orientation != 1) jpg = with_orientation(jpg, f.orientation);
        // Boxes from no shrink (above half) down to 1/8 and beyond.
        for (int box : {150, 100, 60, 33, 20, 9, 3, 1})
            for (int filter : {QUILTRA_FILTER_AREA, QUILTRA_FILTER_LANCZOS3}) {
                SCOPED_TRACE(std::string(f.options) + " box " + std::to_string(box) + " filter " +
                             std::to_string(filter));
                Raw want = rule_resize(jpg, f.w, f.h, box, box, f.orientation, filter);
                Raw got = call_resize(jpg, box, box, 1, 1, filter);
                EXPECT_EQ(got.w, want.w);
                EXPECT_EQ(got.h, want.h);
                EXPECT_TRUE(got.px == want.px);
                // The fitted size is the whole image's, with or without.
                Raw whole = call_resize(jpg, box, box, 0, 1, filter);
                EXPECT_EQ(whole.w, got.w);
                EXPECT_EQ(whole.h, got.h);
                shrunk += got.px != whole.px;
            }
    }
    EXPECT_GT(shrunk, 20);
}

TEST(ShrinkOnLoad, LeavesEverythingElseAsItWas) {
    if (!have_cjpeg()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
    Bytes jpg = make_jpeg(200, 120, "-sample 2x2", 3);
    // Nearest keeps the stored pixels, as does a fitted size above half.
    for (int box : {20, 150}) {
        for (int filter : {QUILTRA_FILTER_NEAREST, QUILTRA_FILTER_AREA}) {
            if (box == 20 && filter == QUILTRA_FILTER_AREA) continue;
            Raw on = call_resize(jpg, box, box, 1, 0, filter), off = call_resize(jpg, box, box, 0, 0, filter);
            EXPECT_TRUE(on.px == off.px) << box << " " << filter;
        }
    }
    // PNG inputs are decoded whole.
    Image im = solid(200, 120, 10, 200, 30, 255);
    for (int y = 0; y < 120; y++)
        for (int x = 0; x < 200; x++) im.at(x, y)[0] = (uint8_t)(x ^ y);
    std::vector<uint8_t> png;
    stbi_write_png_to_func(
        [](void *c, void *data, int size) {
            auto *o = (std::vector<uint8_t> *)c;
            o->insert(o->end(), (uint8_t *)data, (uint8_t *)data + size);
        },
        &png, 200, 120, 4, im.pixels.data(), 800);
    Raw on = call_resize(png, 20, 20, 1, 0, QUILTRA_FILTER_AREA), off = call_resize(png, 20, 20, 0, 0, QUILTRA_FILTER_AREA);
    EXPECT_TRUE(on.px == off.px);
}

// Cover and fill scale to their own sizes, from the whole image's sides:
// the result is the decode at 1/d (d chosen from that size) scaled and
// cut as the whole one is, so it differs from the whole decode's only in
// its pixels, never in its size, and not at all where no shrink applies.
TEST(ShrinkOnLoad, CoverAndFillUseTheirOwnScaledSize) {
    if (!have_cjpeg()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
    Bytes jpg = make_jpeg(320, 200, "-sample 2x2", 9);
    for (int fit : {QUILTRA_FIT_COVER, QUILTRA_FIT_FILL})
        for (int box : {30, 120, 200}) {
            Raw got[2];
            for (int shrink = 0; shrink < 2; shrink++) {
                quiltra_image in{};
                in.data = jpg.data(), in.size = jpg.size();
                quiltra_output out{};
                out.format = QUILTRA_FORMAT_RGBA;
                quiltra_options opt{};
                opt.size = sizeof opt, opt.shrink_on_load = shrink, opt.fit = fit;
                opt.filter = QUILTRA_FILTER_AREA;
                ASSERT_TRUE(quiltra_resize_ex(&in, &out, box, box / 2, &opt)) << quiltra_last_error();
                got[shrink].w = out.width, got[shrink].h = out.height;
                got[shrink].px.assign((uint8_t *)out.data, (uint8_t *)out.data + out.size);
                quiltra_free(out.data);
            }
            EXPECT_EQ(got[0].w, got[1].w);
            EXPECT_EQ(got[0].h, got[1].h);
            // Cover of 120 x 60 scales 320 x 200 to 120 x 75: below half,
            // shrunk; 200 x 100 to 200 x 125: above half, as before.
            int fw = 0, fh = 0;
            ASSERT_TRUE(fit_size(fit, 320, 200, box, box / 2, 0, &fw, &fh));
            bool shrinks = 2 * fw <= 320 && 2 * fh <= 200;
            EXPECT_EQ(got[0].px != got[1].px, shrinks) << fit << " " << box;
        }
}

// The grid fits by the whole image's size: the layout records do not move,
// and each cell holds the rule's pixels.
TEST(ShrinkOnLoad, GridCellsFollowTheRule) {
    if (!have_cjpeg()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
    Bytes a = make_jpeg(301, 170, "-sample 2x2", 5), b = with_orientation(make_jpeg(90, 260, "-progressive", 6), 6);
    quiltra_image ims[2] = {};
    ims[0].data = a.data(), ims[0].size = a.size(), ims[1].data = b.data(), ims[1].size = b.size();
    quiltra_placement lay[2][2];
    Raw sheets[2];
    for (int shrink = 0; shrink < 2; shrink++) {
        quiltra_output out{};
        out.format = QUILTRA_FORMAT_RGBA;
        quiltra_options opt{};
        opt.size = sizeof opt, opt.shrink_on_load = shrink, opt.orient = 1, opt.filter = QUILTRA_FILTER_AREA;
        opt.layout = lay[shrink];
        ASSERT_TRUE(quiltra_grid_ex(ims, 2, &out, 2, 40, &opt)) << quiltra_last_error();
        sheets[shrink].w = out.width, sheets[shrink].h = out.height;
        sheets[shrink].px.assign((uint8_t *)out.data, (uint8_t *)out.data + out.size);
        quiltra_free(out.data);
    }
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(lay[0][i].x, lay[1][i].x);
        EXPECT_EQ(lay[0][i].y, lay[1][i].y);
        EXPECT_EQ(lay[0][i].width, lay[1][i].width);
        EXPECT_EQ(lay[0][i].height, lay[1][i].height);
    }
    const Bytes *files[] = {&a, &b};
    int sizes[2][3] = {{301, 170, 1}, {90, 260, 6}};
    for (int i = 0; i < 2; i++) {
        Raw want = rule_resize(*files[i], sizes[i][0], sizes[i][1], 40, 40, sizes[i][2], QUILTRA_FILTER_AREA);
        const quiltra_placement &p = lay[1][i];
        ASSERT_EQ(want.w, p.width);
        ASSERT_EQ(want.h, p.height);
        for (int y = 0; y < p.height; y++)
            ASSERT_EQ(memcmp(&sheets[1].px[((size_t)(p.y + y) * sheets[1].w + p.x) * 4],
                             &want.px[(size_t)y * want.w * 4], (size_t)want.w * 4),
                      0)
                << "image " << i << " row " << y;
    }
}

}  // namespace
