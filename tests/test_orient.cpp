// EXIF orientation: all eight values in JPEG and PNG through every
// operation, a damaged block read as stored, and quiltra_probe_ex.
#include "support.h"
#include "calls.h"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

extern "C" unsigned char *stbi_write_png_to_mem(const unsigned char *pixels, int stride_bytes, int x,
                                                int y, int n, int *out_len);

namespace {

using Bytes = std::string;

void put16(Bytes &s, unsigned v) { s += (char)(v >> 8), s += (char)v; }
void put32(Bytes &s, uint32_t v) { put16(s, v >> 16), put16(s, v & 0xFFFF); }

void collect(void *context, void *data, int size) { ((Bytes *)context)->append((const char *)data, (size_t)size); }

// The codec's files of im, with an EXIF block of TIFF bytes spliced in
// (none when tiff is empty): JPEG APP1 after SOI, PNG eXIf before IDAT.
Bytes jpeg_of(const Image &im, const Bytes &tiff) {
    Bytes b;
    EXPECT_TRUE(stbi_write_jpg_to_func(collect, &b, im.width, im.height, 4, im.pixels.data(), 95));
    return tiff.empty() ? b : jpeg_with_exif(b, tiff);
}

Bytes png_of(const Image &im, const Bytes &tiff) {
    int len = 0;
    unsigned char *p = stbi_write_png_to_mem(im.pixels.data(), im.width * 4, im.width, im.height, 4, &len);
    EXPECT_NE(p, nullptr);
    Bytes b((const char *)p, (size_t)len);
    free(p);
    if (tiff.empty()) return b;
    Bytes chunk;
    put32(chunk, (uint32_t)tiff.size());
    Bytes body = "eXIf" + tiff;
    put32(body, crc32_of(body));
    size_t idat = b.find("IDAT") - 4;
    return b.substr(0, idat) + chunk + body + b.substr(idat);
}

// The picture as displayed: the EXIF meaning of each value, output pixel
// (X, Y) taken from stored pixel (x, y).
Image upright(const Image &im, int v) {
    int w = im.width, h = im.height;
    bool swap = v >= 5;
    Image out = fill(swap ? h : w, swap ? w : h, 0);
    for (int Y = 0; Y < out.height; Y++)
        for (int X = 0; X < out.width; X++) {
            int x = X, y = Y;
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

Image decoded(const Bytes &file) {
    Image im;
    int n;
    unsigned char *px = stbi_load_from_memory((const unsigned char *)file.data(), (int)file.size(), &im.width, &im.height, &n, 4);
    EXPECT_NE(px, nullptr);
    if (px) im.pixels.assign(px, px + (size_t)im.width * im.height * 4), free(px);
    return im;
}

TEST(Orient, AllEightOnJpegAndPng) {
    Image stored = pattern(8, 5);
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
            Image got = run([&](quiltra_output *out) { return quiltra_concat_ex(&in, 1, out, 0, &o); });
            EXPECT_TRUE(same_image(got, upright(base, v)));
            o.orient = 0;  // as stored without the option
            EXPECT_TRUE(same_image(run([&](quiltra_output *out) { return quiltra_concat_ex(&in, 1, out, 0, &o); }), base));
            quiltra_probe_info info;
            memset(&info, 0x55, sizeof info);
            info.size = sizeof info;
            ASSERT_EQ(quiltra_probe_ex(&in, &info), 1) << last_error();
            EXPECT_EQ(info.width, 8);
            EXPECT_EQ(info.height, 5);
            EXPECT_EQ(info.format, jpeg ? QUILTRA_JPEG : QUILTRA_PNG);
            EXPECT_EQ(info.orientation, v);
            EXPECT_EQ(info.upright_width, v >= 5 ? 5 : 8);
            EXPECT_EQ(info.upright_height, v >= 5 ? 8 : 5);
        }
    }
}
TEST(Orient, EveryOperationTurnsItsInputs) {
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
    EXPECT_TRUE(same_image(over, turned));
    Image blend = run([&](quiltra_output *out) { return quiltra_blend_ex(&in, &in, out, 0.5f, &o); });
    EXPECT_TRUE(same_image(blend, turned));
    Image cell = run([&](quiltra_output *out) { return quiltra_grid_ex(&in, 1, out, 1, 4, &o); });
    Image want = fill(4, 4, 0);
    paste(want, turned, 1, 0);
    EXPECT_TRUE(same_image(cell, want));
    Image sized = run([&](quiltra_output *out) { return quiltra_resize_ex(&in, out, 0, 2, &o); });
    EXPECT_TRUE(same_image(sized, nearest_reference(turned, 1, 2)));
}
TEST(Orient, BrokenBlockReadsAsStored) {
    // The orientation entry with count 2: not an orientation, so 1.
    Bytes tiff = tiff_orientation(6);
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
TEST(Orient, ProbeExWritesOnlyWhatItsSizeHolds) {
    Bytes file = png_of(pattern(4, 2), tiff_orientation(8));
    quiltra_image in = from_bytes(file);
    quiltra_probe_info info;
    memset(&info, 0, sizeof info);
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
    info.size = sizeof info;
    ASSERT_EQ(quiltra_probe_ex(&r, &info), 1);
    EXPECT_EQ(info.format, QUILTRA_RGBA);
    EXPECT_EQ(info.orientation, 1);
    EXPECT_EQ(info.upright_height, 2);
    // quiltra_probe keeps reporting the stored size.
    int w = 0, h = 0;
    ASSERT_EQ(quiltra_probe(&in, &w, &h, NULL), 1);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 2);
}

}  // namespace
