// The loader, seen through quiltra_overlay: every outcome of reading,
// admitting and decoding an input file.
#include "support.h"

#include <fcntl.h>
#include <limits.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// ---------------------------------------------------------------------------
// Hand-made PNG: a stored (uncompressed) zlib stream and CRC32 computed here,
// so bit depths that the codec's writer cannot produce can be tested.


void put_be32(std::string &s, uint32_t v) {
    for (int k = 3; k >= 0; k--) s += (char)((v >> (8 * k)) & 0xFF);
}

void png_chunk(std::string &png, const char *type, const std::string &data) {
    put_be32(png, (uint32_t)data.size());
    std::string body = std::string(type, 4) + data;
    png += body;
    put_be32(png, crc32_of(body));
}

std::string zlib_stored(const std::string &raw) {
    std::string z = "\x78\x01";
    z += '\x01';  // final block, stored
    put_le16(z, (uint32_t)raw.size()), put_le16(z, ~(uint32_t)raw.size() & 0xFFFF);
    z += raw;
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
    put_be32(z, (b << 16) | a);
    return z;
}

// A 16-bit RGB PNG (colour type 2, no alpha); each entry of rows holds
// width * 3 samples.
std::string png16_rgb(int width, const std::vector<std::vector<uint16_t>> &rows) {
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put_be32(ihdr, (uint32_t)width), put_be32(ihdr, (uint32_t)rows.size());
    ihdr += '\x10', ihdr += '\x02', ihdr += '\0', ihdr += '\0', ihdr += '\0';
    png_chunk(png, "IHDR", ihdr);
    std::string raw;
    for (const auto &row : rows) {
        raw += '\0';  // filter: none
        for (uint16_t v : row) raw += (char)(v >> 8), raw += (char)(v & 0xFF);
    }
    png_chunk(png, "IDAT", zlib_stored(raw));
    png_chunk(png, "IEND", "");
    return png;
}

// A valid 1 x 1 GIF, which the codec itself can read.
const std::string kGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
                       ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 35);

// The codec's own failure reason for these bytes, read on this thread.
std::string codec_reason(const std::string &bytes) {
    int w, h, n;
    stbi_uc *px = stbi_load_from_memory((const stbi_uc *)bytes.data(), (int)bytes.size(), &w, &h, &n, 4);
    if (px) {
        stbi_image_free(px);
        return "(decoded)";
    }
    const char *why = stbi_failure_reason();
    return why ? why : "";
}

std::string bytes_of(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += (char)b;
    return s;
}

}  // namespace

class Loader : public Scratch {};

// Every way an input can be refused, in either role. The message names the
// file exactly as passed, with no operation name; no output is written.
TEST_F(Loader, RefusedInputs) {
    enum Kind { READ, UNSUPPORTED, DECODE };
    struct Case {
        const char *what;
        std::string bytes;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"empty", "", READ},
        {"1 byte 0x00", bytes_of({0x00}), UNSUPPORTED},
        {"1 byte 0xFF", bytes_of({0xFF}), UNSUPPORTED},
        {"1 byte 0x89", bytes_of({0x89}), UNSUPPORTED},
        {"1 byte B", "B", UNSUPPORTED},
        {"1 byte 0xD8", bytes_of({0xD8}), UNSUPPORTED},
        {"FF D9", bytes_of({0xFF, 0xD9}), UNSUPPORTED},
        {"B then not M", "BN", UNSUPPORTED},
        {"FF D8 alone", bytes_of({0xFF, 0xD8}), DECODE},
        {"7-byte PNG prefix", std::string("\x89PNG\r\n\x1a", 7), UNSUPPORTED},
        {"8-byte PNG signature", std::string("\x89PNG\r\n\x1a\n", 8), DECODE},
        {"8 bytes, only 4 match", std::string("\x89PNGxxxx", 8), DECODE},
        {"0x89 P N but not G", std::string("\x89PNXxxxx", 8), UNSUPPORTED},
        {"GIF of an unknown version", "GIF88a" + kGif.substr(6), UNSUPPORTED},
        {"TIFF", std::string("II*\0\x08\0\0\0", 8), UNSUPPORTED},
        {"RIFF but WAVE", std::string("RIFF\x04\0\0\0WAVE", 12), UNSUPPORTED},
        {"ISO BMFF video", std::string("\0\0\0\x14" "ftypmp42\0\0\0\0isom", 20), UNSUPPORTED},
        {"text starting BM", "BM is not a bitmap\n", DECODE},
        {"BM alone", "BM", DECODE},
        {"JPEG marker then text", std::string("\xFF\xD8 no frame here", 16), DECODE},
    };
    std::string good = write_png("good.png", solid(2, 2, 1, 2, 3, 255));
    // The codec would read that GIF with its version fixed: the refusal is
    // the library's own.
    ASSERT_EQ(codec_reason(kGif), "(decoded)");

    int i = 0;
    for (const Case &c : cases) {
        // Odd bytes in the path: it must come back untouched, not formatted.
        std::string p = write_bytes("in " + std::to_string(i++) + " %s\xC3\xA9.img", c.bytes);
        p = dir + "//./" + p.substr(dir.size() + 1);
        std::string want;
        if (c.kind == READ) want = "cannot read " + p;
        if (c.kind == UNSUPPORTED) want = "unsupported image format: " + p;
        if (c.kind == DECODE) {
            std::string why = codec_reason(c.bytes);
            ASSERT_NE(why, "(decoded)") << c.what;
            ASSERT_NE(why, "") << c.what;
            want = "cannot decode " + p + " (" + why + ")";
        }
        std::string out = path("out.png");
        EXPECT_EQ(quiltra_overlay(p.c_str(), good.c_str(), out.c_str(), 0, 0, 1.0f), 0) << c.what;
        EXPECT_EQ(last_error(), want) << c.what << " as base";
        EXPECT_EQ(quiltra_overlay(good.c_str(), p.c_str(), out.c_str(), 0, 0, 1.0f), 0) << c.what;
        EXPECT_EQ(last_error(), want) << c.what << " as overlay";
        EXPECT_FALSE(exists(out)) << c.what;
    }
}

TEST_F(Loader, MissingFileAndDirectory) {
    std::string good = write_png("good.png", solid(2, 2, 1, 2, 3, 255));
    std::string out = path("out.png");
    ASSERT_EQ(mkdir(path("sub.png").c_str(), 0700), 0);
    for (std::string p : {path("nope.png"), path("sub.png"), path("sub.png") + "/", path("nope/x.png")}) {
        EXPECT_EQ(quiltra_overlay(p.c_str(), good.c_str(), out.c_str(), 0, 0, 1.0f), 0) << p;
        EXPECT_EQ(last_error(), "cannot read " + p);
        EXPECT_EQ(quiltra_overlay(good.c_str(), p.c_str(), out.c_str(), 0, 0, 1.0f), 0) << p;
        EXPECT_EQ(last_error(), "cannot read " + p);
    }
    EXPECT_FALSE(exists(out));
}

// Inputs that are no regular file are refused at once with "cannot read",
// without reading: a FIFO with no writer (which would block an open for
// reading forever), a FIFO with a writer, and a device. The call runs on a
// thread of its own so that a blocked open fails the test instead of
// hanging it; the test then opens the FIFO's other end to set it free.
TEST_F(Loader, NonRegularFilesAreRefusedWithoutBlocking) {
    std::string good = write_png("good.png", solid(2, 2, 1, 2, 3, 255));
    std::string out = path("out.png"), fifo = path("fifo.png");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto refused_at_once = [&](const std::string &p) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        int ok = -1;
        std::string error;
        std::thread call([&] {
            int r = quiltra_overlay(good.c_str(), p.c_str(), out.c_str(), 0, 0, 1.0f);
            std::lock_guard<std::mutex> lock(m);
            ok = r, error = last_error(), done = true;
            cv.notify_all();
        });
        bool in_time;
        {
            std::unique_lock<std::mutex> lock(m);
            in_time = cv.wait_for(lock, std::chrono::seconds(3), [&] { return done; });
        }
        if (!in_time) {
            int w = open(p.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) close(w);
        }
        call.join();
        EXPECT_TRUE(in_time) << p << ": the call blocked";
        EXPECT_EQ(ok, 0) << p;
        EXPECT_EQ(error, "cannot read " + p);
    };
    refused_at_once(fifo);
    int keep = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // a writer (and reader) present
    ASSERT_GE(keep, 0);
    ASSERT_EQ(write(keep, "\x89PNG", 4), 4);
    refused_at_once(fifo);
    close(keep);
    refused_at_once("/dev/zero");
    EXPECT_FALSE(exists(out));
}

// Inputs that load: each arrives as 8-bit RGBA. The fixture goes on top of a
// transparent 1 x 1 base at full opacity, so the written PNG shows exactly
// what the loader produced.
TEST_F(Loader, LoadsAsRgba) {
    struct Case {
        const char *what;
        std::string bytes;
        Image want;
    };
    std::vector<Case> cases;

    {  // Grey PNG: each grey level becomes (g, g, g, 255).
        const uint8_t grey[6] = {0, 17, 128, 200, 254, 255};
        std::string grey_png = path("grey.png");
        ASSERT_TRUE(stbi_write_png(grey_png.c_str(), 3, 2, 1, grey, 3));
        std::vector<uint8_t> file = read_file(grey_png);
        Image want = solid(3, 2, 0, 0, 0, 255);
        for (int i = 0; i < 6; i++) {
            uint8_t *p = want.at(i % 3, i / 3);
            p[0] = p[1] = p[2] = grey[i];
        }
        cases.push_back({"grey png", std::string(file.begin(), file.end()), want});
    }
    {  // 16-bit PNG: samples of the form v * 257 are v in 8 bits under any
       // sane reduction; alpha is 255 since the file has none.
        const uint8_t v[2][6] = {{0, 1, 2, 127, 128, 129}, {200, 100, 50, 255, 254, 3}};
        std::vector<std::vector<uint16_t>> rows(2);
        Image want = solid(2, 2, 0, 0, 0, 255);
        for (int y = 0; y < 2; y++)
            for (int i = 0; i < 6; i++) {
                rows[y].push_back((uint16_t)(v[y][i] * 257));
                want.at(i / 3, y)[i % 3] = v[y][i];
            }
        cases.push_back({"16-bit png", png16_rgb(2, rows), want});
    }
    {  // 24-bit BMP, rows padded (width 3 -> 9 bytes + 3 padding).
        Image src = pattern(3, 2);
        Image want = src;
        for (size_t i = 3; i < want.pixels.size(); i += 4) want.pixels[i] = 255;
        cases.push_back({"24-bit bmp", bmp24_bytes(src), want});
    }
    {  // JPEG: whatever colours the decoder gives, alpha is 255.
        std::string jpg = write_jpg("in.jpg", pattern(5, 3));
        Image want = load(jpg);
        ASSERT_EQ(want.width, 5);
        for (size_t i = 3; i < want.pixels.size(); i += 4) ASSERT_EQ(want.pixels[i], 255);
        std::vector<uint8_t> file = read_file(jpg);
        cases.push_back({"jpeg", std::string(file.begin(), file.end()), want});
    }

    std::string base = write_png("base.png", solid(1, 1, 0, 0, 0, 0));
    for (const Case &c : cases) {
        std::string in = write_bytes("in.img", c.bytes);
        std::string out = path("out.png");
        ASSERT_EQ(quiltra_overlay(base.c_str(), in.c_str(), out.c_str(), 0, 0, 1.0f), 1)
            << c.what << ": " << last_error();
        EXPECT_EQ(last_error(), "");
        Image got = load(out);
        EXPECT_EQ(got.width, c.want.width) << c.what;
        EXPECT_EQ(got.height, c.want.height) << c.what;
        EXPECT_EQ(got.pixels, c.want.pixels) << c.what;
    }
}

// A BMP whose header declares a side of 0 loads as a success with that side
// 0, in either role; the canvas is never smaller than 1 x 1.
TEST_F(Loader, ZeroSidedBmp) {
    std::string w0 = write_bytes("w0.bmp", bmp24_bytes(Image{0, 3, {}}));
    std::string h0 = write_bytes("h0.bmp", bmp24_bytes(Image{4, 0, {}}));
    std::string e0 = write_bytes("e0.bmp", bmp24_bytes(Image{0, 0, {}}));
    std::string top = write_png("top.png", solid(2, 2, 9, 8, 7, 255));
    std::string base = write_png("base.png", solid(3, 2, 1, 2, 3, 4));
    // A canvas of w x h, transparent black but for one filled rectangle.
    auto canvas = [](int w, int h, int x0, int y0, int rw, int rh, const char *rgba) {
        Image im = solid(w, h, 0, 0, 0, 0);
        for (int y = y0; y < y0 + rh; y++)
            for (int x = x0; x < x0 + rw; x++) memcpy(im.at(x, y), rgba, 4);
        return im;
    };
    struct Case {
        std::string base, top;
        int x, y;
        Image want;
        const char *kind;  // of the output: the overlay's format
    };
    const Case cases[] = {
        {w0, top, 1, 0, canvas(3, 3, 1, 0, 2, 2, "\x09\x08\x07\xff"), "png"},
        {h0, top, 2, 1, canvas(4, 3, 2, 1, 2, 2, "\x09\x08\x07\xff"), "png"},
        {base, w0, 0, 0, canvas(3, 3, 0, 0, 3, 2, "\x01\x02\x03\x04"), "bmp"},
        {base, h0, 0, 0, canvas(4, 2, 0, 0, 3, 2, "\x01\x02\x03\x04"), "bmp"},
        {w0, h0, 0, 0, canvas(4, 3, 0, 0, 0, 0, ""), "bmp"},
        {h0, w0, 0, 0, canvas(4, 3, 0, 0, 0, 0, ""), "bmp"},
        {w0, w0, 0, 0, canvas(1, 3, 0, 0, 0, 0, ""), "bmp"},
        {e0, e0, 0, 0, canvas(1, 1, 0, 0, 0, 0, ""), "bmp"},
    };
    int i = 0;
    for (const Case &c : cases) {
        std::string out = path("out" + std::to_string(i++) + ".data");
        ASSERT_EQ(quiltra_overlay(c.base.c_str(), c.top.c_str(), out.c_str(), c.x, c.y, 1.0f), 1)
            << "case " << i << ": " << last_error();
        EXPECT_EQ(last_error(), "");
        EXPECT_EQ(kind(out), c.kind) << "case " << i;
        Image got = load(out);
        EXPECT_EQ(got.width, c.want.width) << "case " << i;
        EXPECT_EQ(got.height, c.want.height) << "case " << i;
        EXPECT_EQ(got.pixels, c.want.pixels) << "case " << i;
    }
}

// A successful load empties a message that stood before; a failing second
// load replaces it with its own.
TEST_F(Loader, MessageOfTheLastStep) {
    std::string good = write_png("good.png", solid(1, 1, 1, 2, 3, 255));
    std::string bad = write_bytes("bad.png", "x");
    std::string out = path("out.png");
    EXPECT_EQ(quiltra_overlay(bad.c_str(), good.c_str(), out.c_str(), 0, 0, 1.0f), 0);
    EXPECT_EQ(last_error(), "unsupported image format: " + bad);
    EXPECT_EQ(quiltra_overlay(good.c_str(), path("gone.png").c_str(), out.c_str(), 0, 0, 1.0f), 0);
    EXPECT_EQ(last_error(), "cannot read " + path("gone.png"));
    EXPECT_EQ(quiltra_overlay(good.c_str(), good.c_str(), out.c_str(), 0, 0, 1.0f), 1);
    EXPECT_EQ(last_error(), "");
}

