// Images in memory: memory inputs and outputs for every format pair, raw
// pixels, the format a memory output falls back to, the options record's
// size, a logo decoded once against its file, and every message of the
// _ex forms with its code.
#include "support.h"
#include "calls.h"

#include <errno.h>
#include <limits.h>

#include "reference.h"

namespace {

class Memory : public Scratch {};

// Memory input equals file input, and memory output equals the written
// file, for every input format and every output format.
TEST_F(Memory, MemoryEqualsFilesForEveryFormatPair) {
    Image im = varied(7, 5, 1);
    std::string inputs[] = {write_png("in.png", im), write_bmp("in.bmp", im), write_jpg("in.jpg", im)};
    Image top = varied(3, 3, 2);
    std::string top_path = write_png("top.png", top);
    struct Out {
        const char *ext;
        int format;
    } outs[] = {{"png", QUILTRA_PNG}, {"bmp", QUILTRA_BMP}, {"jpg", QUILTRA_JPEG}};
    for (const std::string &in : inputs) {
        std::vector<uint8_t> bytes = read_file(in);
        for (const Out &o : outs) {
            SCOPED_TRACE(in + " -> " + o.ext);
            std::string file = path(std::string("out.") + o.ext);
            ASSERT_EQ(quiltra_overlay(in.c_str(), top_path.c_str(), file.c_str(), 5, 3, 0.7f), 1) << last_error();
            quiltra_image base = from_bytes(bytes), t = from_path(top_path);
            quiltra_output out = memory(o.format);
            ASSERT_EQ(quiltra_overlay_ex(&base, &t, &out, 5, 3, 0.7f, nullptr), 1) << last_error();
            EXPECT_EQ(out.width, 8);
            EXPECT_EQ(out.height, 6);
            EXPECT_EQ(take(out).bytes, read_file(file));
            // RGBA out is the written PNG's pixels.
            if (o.format == QUILTRA_PNG) {
                quiltra_output raw = memory(QUILTRA_RGBA);
                ASSERT_EQ(quiltra_overlay_ex(&base, &t, &raw, 5, 3, 0.7f, nullptr), 1);
                EXPECT_TRUE(same_image(as_image(take(raw)), load(file)));
            }
        }
    }
}

// Memory output with format 0 takes the fallback: the format of the input
// that gives it, passing over raw inputs; PNG when no input has one.
TEST_F(Memory, MemoryFormatFallback) {
    Image im = varied(4, 4, 3);
    std::vector<uint8_t> jpg = read_file(write_jpg("a.jpg", im)), bmp = read_file(write_bmp("b.bmp", im));
    quiltra_image j = from_bytes(jpg), b = from_bytes(bmp), r = from_pixels(im);
    // Memory: the base's format (a photo stamped with a logo keeps the
    // photo's), else the top's; a file named without a format: the top's,
    // else the base's, as the plain functions always had it.
    struct Case {
        quiltra_image base, top;
        const char *memory, *file;
    } cases[] = {{j, b, "\xFF\xD8", "bmp"}, {b, j, "BM", "jpeg"}, {j, r, "\xFF\xD8", "jpeg"},
                 {r, b, "BM", "bmp"}, {r, r, "\x89P", "png"}};
    for (const Case &c : cases) {
        quiltra_output out = memory(0);
        ASSERT_EQ(quiltra_overlay_ex(&c.base, &c.top, &out, 0, 0, 1.0f, nullptr), 1) << last_error();
        Block got = take(out);
        EXPECT_EQ(memcmp(got.bytes.data(), c.memory, 2), 0) << c.memory;
        std::string named = path("overlay.out");
        quiltra_output f = {named.c_str(), 0, NULL, 0, 0, 0};
        ASSERT_EQ(quiltra_overlay_ex(&c.base, &c.top, &f, 0, 0, 1.0f, nullptr), 1) << last_error();
        EXPECT_EQ(kind(named), c.file);
    }
    // A path without a known extension falls back the same way.
    std::string file = path("out.data");
    quiltra_output out = {file.c_str(), 0, NULL, 0, 0, 0};
    ASSERT_EQ(quiltra_blend_ex(&r, &r, &out, 0.5f, nullptr), 1);
    EXPECT_EQ(kind(file), "png");
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.width, 4);
}

// Raw pixels in, with padding between rows, and out again unchanged.
TEST_F(Memory, RawRoundTrip) {
    Image im = varied(5, 3, 4);
    std::vector<uint8_t> padded(28 * 2 + 20, 0xEE);  // stride 28: 8 bytes of padding a row
    for (int y = 0; y < 3; y++) memcpy(&padded[28 * y], im.at(0, y), 20);
    quiltra_image in = {NULL, padded.data(), padded.size(), 5, 3, 28};
    quiltra_output out = memory(QUILTRA_RGBA);
    ASSERT_EQ(quiltra_concat_ex(&in, 1, &out, 0, nullptr), 1) << last_error();
    EXPECT_TRUE(same_image(as_image(take(out)), im));
    // Through a PNG in memory and back.
    quiltra_output png = memory(QUILTRA_PNG);
    ASSERT_EQ(quiltra_concat_ex(&in, 1, &png, 0, nullptr), 1);
    Block b = take(png);
    quiltra_image back = from_bytes(b.bytes);
    quiltra_output again = memory(QUILTRA_RGBA);
    ASSERT_EQ(quiltra_grid_ex(&back, 1, &again, 1, 5, nullptr), 1);
    Image cell = solid(5, 5, 0, 0, 0, 0);
    paste(cell, im, 0, 1);
    EXPECT_TRUE(same_image(as_image(take(again)), cell));
}

// The README's service: the logo decoded once to raw pixels and passed raw
// on every call gives the same bytes as its PNG passed on every call.
TEST_F(Memory, ALogoDecodedOnceGivesTheSameBytesAsItsFile) {
    Image photo = varied(40, 30, 5);
    std::vector<uint8_t> photo_jpg = read_file(write_jpg("photo.jpg", photo));
    for (unsigned seed : {6u, 7u}) {
        std::vector<uint8_t> logo_png = read_file(write_png("logo.png", varied(13 + seed, 9, seed)));
        quiltra_image logo_file[] = {from_bytes(logo_png)};
        quiltra_output raw = memory(QUILTRA_FORMAT_RGBA);
        ASSERT_EQ(quiltra_concat_ex(logo_file, 1, &raw, 0, nullptr), 1) << last_error();
        Block pixels = take(raw);
        quiltra_image logo_raw = {NULL, pixels.bytes.data(), pixels.bytes.size(), pixels.width, pixels.height, 0};
        quiltra_image upload = from_bytes(photo_jpg);
        quiltra_options opt = encoder(82, 0);
        for (int call = 0; call < 3; call++) {
            quiltra_output a = memory(QUILTRA_FORMAT_JPEG), b = memory(QUILTRA_FORMAT_JPEG);
            ASSERT_EQ(quiltra_overlay_ex(&upload, &logo_file[0], &a, 20, 10, 0.8f, &opt), 1) << last_error();
            ASSERT_EQ(quiltra_overlay_ex(&upload, &logo_raw, &b, 20, 10, 0.8f, &opt), 1) << last_error();
            EXPECT_EQ(take(a).bytes, take(b).bytes) << "seed " << seed << ", call " << call;
        }
    }
}




// Options of every size: a field that ends beyond size reads as 0.
TEST_F(Memory, OptionsSizeCountsFieldByField) {
    Image im = solid(2, 2, 10, 20, 30, 0);
    Image clear = solid(1, 1, 0, 0, 0, 0);
    quiltra_image in = from_pixels(im), top = from_pixels(clear);
    quiltra_options o = options_with(0x11223344u, 1);
    o.jpeg_quality = 500;  // refused wherever it is read
    struct Case {
        size_t size;
        const char *message;  // "" for success
        uint8_t corner;       // the grown pixel's red, when it succeeds
    } cases[] = {
        {0, "", 0},
        {offsetof(quiltra_options, jpeg_quality) + 3, "", 0},
        {offsetof(quiltra_options, png_effort), "overlay: jpeg_quality must be 0..100", 0},
        {sizeof o, "overlay: jpeg_quality must be 0..100", 0},
    };
    for (const Case &c : cases) {
        o.size = c.size;
        quiltra_output out = memory(QUILTRA_RGBA);
        EXPECT_EQ(quiltra_overlay_ex(&in, &top, &out, 2, 0, 1.0f, &o), c.message[0] ? 0 : 1) << c.size;
        EXPECT_EQ(last_error(), c.message) << c.size;
        if (out.data) {
            EXPECT_EQ(take(out).bytes[8], c.corner) << c.size;
        }
    }
    o.jpeg_quality = 0;
    o.size = offsetof(quiltra_options, flatten);  // background, not flatten
    quiltra_output out = memory(QUILTRA_RGBA);
    ASSERT_EQ(quiltra_overlay_ex(&in, &top, &out, 2, 0, 1.0f, &o), 1);
    Block b = take(out);
    EXPECT_EQ(pixel_str(&b.bytes[8]), "(17, 34, 51, 68)") << "background read";
    EXPECT_EQ(pixel_str(&b.bytes[0]), "(10, 20, 30, 0)") << "not flattened";
}

// Every new message with its code; errno where the system gave one.
TEST_F(Memory, MessagesAndCodes) {
    std::string good = write_png("good.png", solid(2, 2, 1, 2, 3, 255));
    std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o'}, cut = read_file(good);
    cut.resize(40);
    std::vector<uint8_t> px(64, 7);
    quiltra_image g = from_path(good), none = {NULL, NULL, 0, 0, 0, 0};
    auto raw = [&](int w, int h, int stride, size_t size) { return quiltra_image{NULL, px.data(), size, w, h, stride}; };
    quiltra_image empty = {NULL, px.data(), 0, 0, 0, 0}, huge = {NULL, px.data(), (size_t)INT_MAX + 1, 0, 0, 0};
    std::string missing = path("missing.png"), dir_out = path("no/o.png");
    quiltra_image gone = from_path(missing);
    struct Case {
        quiltra_image base, top;
        int format;
        const char *out_path;
        quiltra_options o;  // size 0: none
        std::string message;
        int code, err;
    } cases[] = {
        {g, none, 0, NULL, {}, "overlay: NULL input/output", QUILTRA_E_ARGUMENT, 0},
        {g, g, -1, NULL, {}, "overlay: unknown output format -1", QUILTRA_E_ARGUMENT, 0},
        {g, g, 6, NULL, {}, "overlay: unknown output format 6", QUILTRA_E_ARGUMENT, 0},
        {g, g, 9, NULL, {}, "overlay: unknown output format 9", QUILTRA_E_ARGUMENT, 0},
        {g, g, QUILTRA_RGBA, "o.raw", {}, "overlay: RGBA output is memory only", QUILTRA_E_ARGUMENT, 0},
        {g, g, 0, NULL, encoder(-1, 0), "overlay: jpeg_quality must be 0..100", QUILTRA_E_ARGUMENT, 0},
        {g, g, 0, NULL, encoder(101, 0), "overlay: jpeg_quality must be 0..100", QUILTRA_E_ARGUMENT, 0},
        {g, g, 0, NULL, encoder(0, -1), "overlay: png_effort must be >= 0", QUILTRA_E_ARGUMENT, 0},
        {g, raw(4, 0, 0, 64), 0, NULL, {}, "overlay: <memory #1>: raw sides must be >= 1", QUILTRA_E_ARGUMENT, 0},
        {raw(-1, 2, 0, 64), g, 0, NULL, {}, "overlay: <memory #0>: raw sides must be >= 1", QUILTRA_E_ARGUMENT, 0},
        {raw(2, 2, 7, 64), g, 0, NULL, {}, "overlay: <memory #0>: raw stride must be 0 or >= 4 * width", QUILTRA_E_ARGUMENT, 0},
        {raw(2, 2, -8, 64), g, 0, NULL, {}, "overlay: <memory #0>: raw stride must be 0 or >= 4 * width", QUILTRA_E_ARGUMENT, 0},
        {g, raw(2, 3, 12, 31), 0, NULL, {}, "overlay: <memory #1>: raw data shorter than stride * (height - 1) + 4 * width", QUILTRA_E_ARGUMENT, 0},
        {g, raw(2, 3, 12, 32), 0, NULL, {}, "", QUILTRA_OK, 0},
        {g, raw(INT_MAX, INT_MAX, 0, 64), 0, NULL, {}, "overlay: <memory #1>: raw data shorter than stride * (height - 1) + 4 * width", QUILTRA_E_ARGUMENT, 0},
        {g, empty, 0, NULL, {}, "cannot read <memory #1>", QUILTRA_E_READ, 0},
        {huge, g, 0, NULL, {}, "cannot read <memory #0>", QUILTRA_E_READ, EFBIG},
        {gone, g, 0, NULL, {}, "cannot read " + missing, QUILTRA_E_READ, ENOENT},
        {g, from_bytes(text), 0, NULL, {}, "unsupported image format: <memory #1>", QUILTRA_E_FORMAT, 0},
        {from_bytes(cut), g, 0, NULL, {}, "", QUILTRA_E_DECODE, 0},  // message checked by prefix
        {g, g, 0, dir_out.c_str(), {}, "overlay: cannot write " + dir_out, QUILTRA_E_WRITE, ENOENT},
        {g, raw(1, 1, 0, 4), 0, NULL, {}, "", QUILTRA_OK, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        quiltra_output out = {c.out_path, c.format, NULL, 0, 0, 0};
        const quiltra_options *o = c.o.size ? &c.o : nullptr;
        int ok = quiltra_overlay_ex(&c.base, &c.top, &out, 0, 0, 1.0f, o);
        EXPECT_EQ(ok, c.code == QUILTRA_OK);
        if (c.code == QUILTRA_E_DECODE) {
            EXPECT_EQ(last_error().rfind("cannot decode <memory #0> (", 0), 0u) << last_error();
        } else {
            EXPECT_EQ(last_error(), c.message);
        }
        EXPECT_EQ(quiltra_last_error_code(), c.code);
        EXPECT_EQ(quiltra_last_errno(), c.err);
        if (ok) quiltra_free(out.data);
        else EXPECT_TRUE(out.data == NULL && out.size == 0 && out.width == 0);
    }

    // A JPEG refuses a side beyond 65535, in memory as in a file.
    std::vector<uint8_t> wide(65536 * 4, 0);
    quiltra_image w = {NULL, wide.data(), wide.size(), 65536, 1, 0};
    quiltra_output out = memory(QUILTRA_JPEG);
    EXPECT_EQ(quiltra_concat_ex(&w, 1, &out, 0, nullptr), 0);
    EXPECT_EQ(last_error(), "concat: cannot write <memory> (JPEG takes at most 65500 pixels a side)");
    EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_WRITE);
    EXPECT_EQ(quiltra_last_errno(), EFBIG);
    EXPECT_EQ(out.data, nullptr);

    // The operations' own failures.
    EXPECT_EQ(quiltra_overlay_ex(&g, &g, &out, INT_MAX, 0, 1.0f, nullptr), 0);
    EXPECT_EQ(last_error(), "overlay: out of memory");
    EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_MEMORY);
    quiltra_image zero = from_bytes(std::vector<uint8_t>());
    std::string hollow = bmp_header(0, 3);
    std::vector<uint8_t> hb(hollow.begin(), hollow.end());
    zero = from_bytes(hb);
    EXPECT_EQ(quiltra_concat_ex(&zero, 1, &out, 0, nullptr), 0);
    EXPECT_EQ(last_error(), "concat: empty result");
    EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_DECODE);
    quiltra_image list[2] = {g, none};
    EXPECT_EQ(quiltra_grid_ex(list, 2, &out, 2, 4, nullptr), 0);
    EXPECT_EQ(last_error(), "grid: images[1] is NULL");
    EXPECT_EQ(quiltra_concat_ex(list, 2, nullptr, 0, nullptr), 0);
    EXPECT_EQ(last_error(), "concat: NULL images/output");
    EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_ARGUMENT);

    // A permission problem reads differently from a missing file in errno.
    if (geteuid() != 0) {
        std::string locked = write_png("locked.png", solid(1, 1, 0, 0, 0, 255));
        chmod(locked.c_str(), 0);
        EXPECT_EQ(quiltra_blend(locked.c_str(), good.c_str(), path("o.png").c_str(), 0.5f), 0);
        EXPECT_EQ(last_error(), "cannot read " + locked);
        EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_READ);
        EXPECT_EQ(quiltra_last_errno(), EACCES);
    }
    // Success clears all three.
    EXPECT_EQ(quiltra_overlay(good.c_str(), good.c_str(), path("o.png").c_str(), 0, 0, 1.0f), 1);
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(quiltra_last_error_code(), QUILTRA_OK);
    EXPECT_EQ(quiltra_last_errno(), 0);
}

// A failed memory output or a failure after loading leaves nothing behind
// (the sanitizer build checks for leaks), and an out value is overwritten,
// never freed.
TEST_F(Memory, FailureLeavesOutputEmpty) {
    std::string good = write_png("good.png", solid(2, 2, 1, 2, 3, 255));
    std::string missing = path("missing.png");
    quiltra_image g = from_path(good), gone = from_path(missing);
    int marker = 0;
    quiltra_output out = {NULL, QUILTRA_PNG, &marker, 99, 9, 9};
    EXPECT_EQ(quiltra_blend_ex(&g, &gone, &out, 0.5f, nullptr), 0);
    EXPECT_TRUE(out.data == NULL && out.size == 0 && out.width == 0 && out.height == 0);
}

}  // namespace
