// PNG output through libdeflate: every PNG the library writes is one valid
// zlib stream that decodes back to exactly the canvas, the codec's level
// picks libdeflate's level as documented, and a failure inside the
// compressor fails the write cleanly.
#include "support.h"

#include <dlfcn.h>
#include <libdeflate.h>

#include <limits.h>

#include <atomic>
#include <functional>
#include <thread>

// Exported by the library; the codec's header declares it only inside its
// implementation.
extern "C" unsigned char *stbi_zlib_compress(unsigned char *data, int data_len, int *out_len, int quality);

// ---------------------------------------------------------------------------
// Fault injection. These definitions interpose libdeflate's own for the
// library too (the executable comes first in symbol lookup) and pass
// through to the real ones unless a test asks for a failure.

static std::atomic<bool> s_no_compressor{false}, s_huge_bound{false};

extern "C" LIBDEFLATEAPI libdeflate_compressor *libdeflate_alloc_compressor(int level) {
    using fn = libdeflate_compressor *(*)(int);
    // RTLD_NEXT looks the name up in the objects loaded after this one, so it finds libdeflate's
    // own function and not this definition, which would call itself forever. The static is
    // initialised once, and C++ makes that step thread-safe, which the concurrent test relies on.
    static fn real = (fn)dlsym(RTLD_NEXT, "libdeflate_alloc_compressor");
    // The flag is read on every call, so a test can switch the fault on and off while the
    // looked-up pointer stays cached. A null return is how libdeflate itself reports that it could
    // not allocate.
    return s_no_compressor ? nullptr : real(level);
}

extern "C" LIBDEFLATEAPI size_t libdeflate_zlib_compress_bound(libdeflate_compressor *c, size_t n) {
    using fn = size_t (*)(libdeflate_compressor *, size_t);
    static fn real = (fn)dlsym(RTLD_NEXT, "libdeflate_zlib_compress_bound");
    // INT_MAX is the largest value an int holds, so a size kept in an int has no room for one more
    // byte. The override also reaches deflate_at below, which must run with both flags off.
    return s_huge_bound ? (size_t)INT_MAX : real(c, n);
}

// ---------------------------------------------------------------------------
// Helpers.

// Sets the codec's PNG level for one scope and puts the old value back.
struct LevelScope {
    int keep;
    // The initialiser reads the global before the body overwrites it. The level is shared by the
    // whole process, so a scope must not overlap with PNG writes on other threads that expect
    // another level.
    explicit LevelScope(int level) : keep(stbi_write_png_compression_level) {
        stbi_write_png_compression_level = level;
    }
    // Runs on early exits too, so an ASSERT that returns from the middle of a test still leaves
    // the old level behind.
    ~LevelScope() { stbi_write_png_compression_level = keep; }
};

// Pixels that barely compress, from a fixed seed.
static Image noise(int w, int h, uint32_t seed) {
    // The cast comes first so that the product is computed in size_t and not in int. Each pixel
    // takes four bytes.
    Image im{w, h, Pixels((size_t)w * h * 4)};
    for (uint8_t &b : im.pixels) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every platform and
        // a repeated call with the same arguments gives the same image.
        seed = seed * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods. From seed 0 the first state is 1013904223, whose top byte is 60.
        b = (uint8_t)(seed >> 24);
    }
    return im;
}

// The IDAT payload of a PNG file, all chunks joined; empty when the file is
// not laid out as chunks.
static std::vector<uint8_t> idat_of(const std::vector<uint8_t> &png) {
    std::vector<uint8_t> out;
    auto be32 = [&](size_t i) {
        // The casts matter: a byte promotes to int, and shifting one of 128 or more left by 24
        // would not fit there. The caller must make sure that four bytes exist from i on.
        return (uint32_t)png[i] << 24 | (uint32_t)png[i + 1] << 16 | (uint32_t)png[i + 2] << 8 | png[i + 3];
    };
    // Chunks start after the 8-byte signature. Each one is a 4-byte length, a 4-byte type, the
    // payload and a 4-byte CRC, so 12 bytes besides the payload must be there before anything is
    // read. A 13-byte IHDR at 8 puts the next chunk at 33. The CRC is not checked here.
    for (size_t pos = 8; pos + 12 <= png.size();) {
        size_t len = be32(pos);
        // A length that runs past the end drops whatever was collected so far, so a cut file gives
        // an empty result and not a partial stream.
        if (pos + 12 + len > png.size()) return {};
        if (memcmp(&png[pos + 4], "IDAT", 4) == 0)
            out.insert(out.end(), png.begin() + pos + 8, png.begin() + pos + 8 + len);
        pos += 12 + len;
    }
    return out;
}

// Inflates a zlib stream that must hold exactly size bytes.
static bool inflate(const std::vector<uint8_t> &z, size_t size, std::vector<uint8_t> *out) {
    // The buffer is exactly the expected size, so a stream that holds more fails in the
    // decompressor for lack of space.
    out->assign(size, 0);
    // An empty vector's data() may be null. For size 0 the decompressor gets the address of this
    // byte instead, with zero bytes of room.
    uint8_t spare;
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    size_t got = 0;
    libdeflate_result r = libdeflate_zlib_decompress(d, z.data(), z.size(), size ? out->data() : &spare,
                                                     size, &got);
    libdeflate_free_decompressor(d);
    // When it is given a place for the count, libdeflate reports success for output shorter than
    // the buffer too, so the count has to be compared as well.
    return r == LIBDEFLATE_SUCCESS && got == size;
}

// Gives the reference stream for a level. The comparison by bytes works because the test and the
// library call the same libdeflate, which gives the same output for the same input and level.
static std::vector<uint8_t> deflate_at(const std::vector<uint8_t> &data, int level) {
    libdeflate_compressor *c = libdeflate_alloc_compressor(level);
    // The bound covers the worst case for this length, so the compression below cannot run out of
    // room.
    std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, data.size()));
    // The arguments are evaluated before resize runs, so the compressor sees the full bound and
    // the vector then shrinks to the bytes written.
    out.resize(libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// An 11 x 7 baseline JPEG, kept inline: the codec's JPEG writer shifts
// negative ints, which the sanitizer build stops on.
static const unsigned char kJpeg11x7[] = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x84, 0x00, 0x03, 0x02, 0x02, 0x03, 0x02, 0x02, 0x03,
    0x03, 0x03, 0x03, 0x04, 0x03, 0x03, 0x04, 0x05, 0x08, 0x05, 0x05, 0x04, 0x04, 0x05, 0x0a, 0x07,
    0x07, 0x06, 0x08, 0x0c, 0x0a, 0x0c, 0x0c, 0x0b, 0x0a, 0x0b, 0x0b, 0x0d, 0x0e, 0x12, 0x10, 0x0d,
    0x0e, 0x11, 0x0e, 0x0b, 0x0b, 0x10, 0x16, 0x10, 0x11, 0x13, 0x14, 0x15, 0x15, 0x15, 0x0c, 0x0f,
    0x17, 0x18, 0x16, 0x14, 0x18, 0x12, 0x14, 0x15, 0x14, 0x01, 0x03, 0x04, 0x04, 0x05, 0x04, 0x05,
    0x09, 0x05, 0x05, 0x09, 0x14, 0x0d, 0x0b, 0x0d, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14,
    0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14,
    0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14,
    0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0xff, 0xc0, 0x00, 0x11, 0x08, 0x00,
    0x07, 0x00, 0x0b, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xff, 0xc4, 0x01,
    0xa2, 0x00, 0x00, 0x01, 0x05, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x10, 0x00,
    0x02, 0x01, 0x03, 0x03, 0x02, 0x04, 0x03, 0x05, 0x05, 0x04, 0x04, 0x00, 0x00, 0x01, 0x7d, 0x01,
    0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22,
    0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24,
    0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29,
    0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a,
    0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a,
    0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a,
    0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8,
    0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6,
    0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3,
    0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9,
    0xfa, 0x01, 0x00, 0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x11, 0x00,
    0x02, 0x01, 0x02, 0x04, 0x04, 0x03, 0x04, 0x07, 0x05, 0x04, 0x04, 0x00, 0x01, 0x02, 0x77, 0x00,
    0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13,
    0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15,
    0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27,
    0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
    0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6,
    0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4,
    0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9,
    0xfa, 0xff, 0xda, 0x00, 0x0c, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3f, 0x00, 0xf3,
    0xaf, 0x00, 0x7e, 0xc9, 0xb6, 0xd6, 0x3e, 0x57, 0xee, 0xa2, 0x6c, 0xe3, 0xb8, 0xf9, 0x7f, 0xc7,
    0xad, 0x7d, 0x33, 0x65, 0xfb, 0x20, 0xda, 0xad, 0xa4, 0x43, 0xf7, 0x29, 0xc7, 0x4c, 0x03, 0x51,
    0x78, 0x47, 0xfe, 0x59, 0xfe, 0x1f, 0xd2, 0xbe, 0xa0, 0x83, 0xfd, 0x44, 0x7f, 0xee, 0x8a, 0xf9,
    0x6e, 0x1d, 0xcf, 0xf1, 0xff, 0x00, 0x5a, 0xc7, 0x50, 0x94, 0xef, 0x1a, 0x6e, 0x9a, 0x8a, 0xbb,
    0x56, 0xe6, 0xf6, 0x97, 0xd5, 0x34, 0xf5, 0xe5, 0x5d, 0x7f, 0x04, 0x92, 0xf3, 0xfc, 0x3b, 0xe3,
    0x2c, 0xeb, 0xfb, 0x3a, 0x2f, 0xdb, 0x6e, 0xbf, 0xc8, 0xff, 0xd9
};

// ---------------------------------------------------------------------------
// Every operation's PNG against the same call written as BMP, whose writer
// stores the canvas as it is.

struct OutputCase {
    // Also the stem of the files a case writes, and part of a quoted shell command in the Python
    // test, so it must be unique, valid as a file name and free of quotes.
    const char *name;
    // Writes the operation's output to out; returns the operation's result.
    std::function<int(class PngDeflate &, const std::string &out)> run;
};

// The fixture the cases run on. Its using declarations stand under public so that the lambdas in
// kOutputs, which are not members, can call the helpers through a reference.
class PngDeflate : public Scratch {
public:
    using Scratch::path;
    using Scratch::write_bmp;
    std::string write_jpg(const std::string &name) { return write_bytes(name, kJpeg11x7, sizeof kJpeg11x7); }
    using Scratch::write_png;

    // Runs c to PNG and BMP; fills canvas from the BMP and returns the PNG's path.
    std::string run_case(const OutputCase &c, Image *canvas) {
        // The two paths differ only in their extension, which selects the output format.
        std::string png = path(std::string(c.name) + ".png"), bmp = path(std::string(c.name) + ".bmp");
        // The case runs twice and writes its inputs again each time. The results are comparable
        // only because the generated inputs do not change between runs. A failed run is recorded
        // without stopping, so callers check the canvas width before using it.
        EXPECT_EQ(c.run(*this, png), 1) << c.name << ": " << last_error();
        EXPECT_EQ(c.run(*this, bmp), 1) << c.name << ": " << last_error();
        *canvas = load(bmp);
        return png;
    }
};

// The list borrows its pointers from paths, which outlives the call. Direction 0 serves the wide
// strip below and 1 the tall one.
static int concat_of(const std::vector<std::string> &paths, const std::string &out, int direction) {
    std::vector<const char *> list;
    for (const std::string &p : paths) list.push_back(p.c_str());
    return quiltra_concat(list.data(), (int)list.size(), out.c_str(), direction);
}

static const OutputCase kOutputs[] = {
    {"mixed_formats_odd_sizes", [](PngDeflate &t, const std::string &out) {
         // Inputs inside a braced list are written from left to right. The three differ in format,
         // width and height.
         return concat_of({t.write_png("a.png", pattern(13, 7)), t.write_bmp("b.bmp", pattern(5, 11)),
                           t.write_jpg("c.jpg")}, out, 0);
     }},
    {"one_pixel", [](PngDeflate &t, const std::string &out) {
         // The smallest canvas, whose filtered data is one filter byte and four channel bytes. The
         // four values differ, so swapped channels would show.
         return concat_of({t.write_png("p.png", solid(1, 1, 10, 20, 30, 40))}, out, 0);
     }},
    {"wide_strip_20000x1", [](PngDeflate &t, const std::string &out) {
         std::vector<std::string> parts;
         // Even parts are patterned PNGs and odd parts are noise BMPs, four times 5000 pixels
         // wide. One row of the result is 80000 bytes, longer than deflate's 32 KiB window.
         for (int i = 0; i < 4; i++)
             parts.push_back(i % 2 ? t.write_bmp("s" + std::to_string(i) + ".bmp", noise(5000, 1, i))
                                   : t.write_png("s" + std::to_string(i) + ".png", pattern(5000, 1)));
         return concat_of(parts, out, 0);
     }},
    {"tall_strip_1x3001", [](PngDeflate &t, const std::string &out) {
         // Each row is only five bytes after filtering, so the filter bytes make up a fifth of the
         // 15005 bytes to compress.
         return concat_of({t.write_bmp("t.bmp", pattern(1, 3001))}, out, 1);
     }},
    {"overlay_growing", [](PngDeflate &t, const std::string &out) {
         std::string base = t.write_bmp("base.bmp", pattern(31, 17));
         std::string top = t.write_png("top.png", noise(9, 5, 2));
         // The top image passes both edges of the base: 25 + 9 = 34 against a width of 31, and 14
         // + 5 = 19 against a height of 17.
         return quiltra_overlay(base.c_str(), top.c_str(), out.c_str(), 25, 14, 0.6f);
     }},
    {"blend", [](PngDeflate &t, const std::string &out) {
         std::string a = t.write_jpg("a.jpg"), b = t.write_png("b.png", noise(12, 13, 3));
         return quiltra_blend(a.c_str(), b.c_str(), out.c_str(), 0.3f);
     }},
    {"grid", [](PngDeflate &t, const std::string &out) {
         // The strings are kept in an array because the pointer list below refers to their storage
         // until the call returns.
         std::string p[] = {t.write_png("g0.png", pattern(40, 30)), t.write_bmp("g1.bmp", noise(7, 50, 4)),
                            t.write_jpg("g2.jpg")};
         const char *list[] = {p[0].c_str(), p[1].c_str(), p[2].c_str()};
         // Three images in a two by two layout leave one cell without an image, so the comparison
         // covers background pixels as well.
         return quiltra_grid(list, 3, out.c_str(), 2, 16);
     }},
    {"noise_301x257", [](PngDeflate &t, const std::string &out) {
         // The filtered data is 257 x (301 x 4 + 1) = 309685 bytes, and noise keeps the compressed
         // stream nearly as long.
         return concat_of({t.write_png("n.png", noise(301, 257, 5))}, out, 0);
     }},
};

TEST_F(PngDeflate, EveryPngDecodesToTheCanvas) {
    for (const OutputCase &c : kOutputs) {
        Image canvas;
        std::string png = run_case(c, &canvas);
        // Stops here when the BMP gave no image, since comparing two empty canvases would pass.
        ASSERT_GT(canvas.width, 0) << c.name;
        Image got = load(png);
        EXPECT_EQ(got.width, canvas.width) << c.name;
        EXPECT_EQ(got.height, canvas.height) << c.name;
        // Comparing inside EXPECT_TRUE reports the case name and not a listing of pixel bytes.
        EXPECT_TRUE(got.pixels == canvas.pixels) << c.name << ": pixels differ";
    }
}

// Python's zlib and a plain unfilter, nothing shared with the library.
TEST_F(PngDeflate, IndependentInflaterReadsEveryPng) {
#if defined(QUILTRA_PYTHON) && defined(QUILTRA_PNG_CHECK)
    std::string probe = std::string("'") + QUILTRA_PYTHON + "' -c 'import zlib' >/dev/null 2>&1";
    // A nonzero status covers both a missing interpreter and one built without zlib. The skip
    // returns from the test before any case runs.
    if (system(probe.c_str()) != 0) GTEST_SKIP() << "python3 with zlib not runnable: " << QUILTRA_PYTHON;
    for (const OutputCase &c : kOutputs) {
        Image canvas;
        std::string png = run_case(c, &canvas);
        ASSERT_GT(canvas.width, 0) << c.name;
        // The expected canvas goes to disk as bare RGBA bytes with no header, which is why width
        // and height are passed to the script separately.
        std::string raw = write_bytes(std::string(c.name) + ".rgba", canvas.pixels.data(), canvas.pixels.size());
        std::string cmd = std::string("'") + QUILTRA_PYTHON + "' '" + QUILTRA_PNG_CHECK + "' '" + png + "' '" +
                          raw + "' " + std::to_string(canvas.width) + " " + std::to_string(canvas.height);
        // The script's exit status is the verdict, and a mismatch lets the remaining cases run.
        EXPECT_EQ(system(cmd.c_str()), 0) << c.name;
    }
#else
    GTEST_SKIP() << "no Python interpreter was found at configure time";
#endif
}

// ---------------------------------------------------------------------------
// The level mapping: the file's zlib stream is exactly libdeflate's at the
// documented level, and so is the exported stbi_zlib_compress.

TEST_F(PngDeflate, CodecLevelPicksLibdeflateLevel) {
    EXPECT_EQ(stbi_write_png_compression_level, 8) << "the codec's default";
    Image im = pattern(96, 80);
    // Changes every seventh byte. Seven shares no factor with the four channels, so all of them
    // are touched. The cast keeps bits 13 to 20 of the product: i = 7 gives 34, while i = 0 leaves
    // its byte alone.
    for (size_t i = 0; i < im.pixels.size(); i += 7) im.pixels[i] ^= (uint8_t)(i * 2654435761u >> 13);
    std::string in = write_bmp("in.bmp", im);
    // One filter byte precedes the pixels of each row, so this is 80 x (96 x 4 + 1) = 30800 bytes.
    const size_t filtered_size = (size_t)im.height * (im.width * 4 + 1);

    // The rows follow one rule, codec level minus 4, held between 1 and 12: 8 gives 4, 5 gives 1,
    // 16 gives 12. They include both sides of the lower limit and values far outside the range.
    const struct { int codec, libdeflate; } table[] = {
        {-7, 1}, {0, 1}, {5, 1}, {6, 2}, {8, 4}, {9, 5}, {12, 8}, {15, 11}, {16, 12}, {1000, 12},
    };
    std::vector<uint8_t> fastest, slowest;
    for (const auto &row : table) {
        // Lives for one pass of the loop, so each row starts from the default again.
        LevelScope scope(row.codec);
        std::string out = path("level" + std::to_string(row.codec) + ".png");
        ASSERT_EQ(concat_of({in}, out, 0), 1) << last_error();
        EXPECT_TRUE(load(out).pixels == im.pixels) << "level " << row.codec;

        std::vector<uint8_t> idat = idat_of(read_file(out));
        std::vector<uint8_t> filtered;
        ASSERT_TRUE(inflate(idat, filtered_size, &filtered)) << "level " << row.codec;
        // The reference compresses the filtered bytes taken from the file itself, so the test need
        // not know which filter the writer chose for each row. Any difference left is due to the
        // level or the compressor.
        std::vector<uint8_t> want = deflate_at(filtered, row.libdeflate);
        EXPECT_TRUE(idat == want) << "level " << row.codec << " is not libdeflate " << row.libdeflate;

        int n = 0;
        // Here the level is an argument, so this checks the mapping in the function itself, apart
        // from the global the writer uses.
        unsigned char *z = stbi_zlib_compress(filtered.data(), (int)filtered.size(), &n, row.codec);
        ASSERT_NE(z, nullptr);
        EXPECT_TRUE(std::vector<uint8_t>(z, z + n) == want) << "stbi_zlib_compress level " << row.codec;
        free(z);
        // Several rows map to level 1 and to level 12, and the last one wins. This makes no
        // difference, as each was compared with the same reference.
        if (row.libdeflate == 1) fastest = idat;
        if (row.libdeflate == 12) slowest = idat;
    }
    EXPECT_LT(slowest.size(), fastest.size()) << "more effort packs this image tighter";
    EXPECT_EQ(stbi_write_png_compression_level, 8) << "restored";
}

// ---------------------------------------------------------------------------
// Failures inside the compressor.

TEST_F(PngDeflate, CompressorFailureFailsTheWrite) {
    // Written before any fault is on, because the input is a PNG itself.
    std::string in = write_png("in.png", pattern(20, 10));
    const struct { const char *name; std::atomic<bool> *flag; } faults[] = {
        {"no compressor", &s_no_compressor},
        {"bound beyond the int range", &s_huge_bound},
    };
    for (const auto &f : faults) {
        *f.flag = true;
        std::string png = path("out.png"), bmp = path("out.bmp");
        // The checks in this loop are EXPECT and not ASSERT on purpose of order: an early return
        // would skip the reset at the end and leave the fault on for later tests.
        EXPECT_EQ(concat_of({in}, png, 0), 0) << f.name;
        EXPECT_EQ(last_error(), "concat: cannot write " + png) << f.name;
        // A failed write must not leave an empty or partial file at the output path.
        EXPECT_FALSE(exists(png)) << f.name;
        const char *list[] = {in.c_str()};
        // The same fault through a second operation shows that the error text carries the name of
        // the operation that was called.
        EXPECT_EQ(quiltra_grid(list, 1, png.c_str(), 1, 8), 0) << f.name;
        EXPECT_EQ(last_error(), "grid: cannot write " + png) << f.name;
        EXPECT_EQ(concat_of({in}, bmp, 0), 1) << f.name << ": other formats still write";
        int n = -1;
        unsigned char data[4] = {1, 2, 3, 4};
        EXPECT_EQ(stbi_zlib_compress(data, 4, &n, 8), nullptr) << f.name;
        *f.flag = false;
    }
    int n = -1;
    unsigned char data[4] = {1, 2, 3, 4};
    // Both faults are off by now, so the null result comes from the length alone.
    EXPECT_EQ(stbi_zlib_compress(data, -1, &n, 8), nullptr) << "negative length";
    unsigned char *z = stbi_zlib_compress(data, 0, &n, 8);
    ASSERT_NE(z, nullptr) << "an empty input is a valid stream";
    std::vector<uint8_t> back;
    // Even with no data the stream has a zlib header and a checksum, so n is not zero. This is the
    // case where inflate uses its spare byte.
    EXPECT_TRUE(inflate(std::vector<uint8_t>(z, z + n), 0, &back));
    free(z);
}

// Writers on several threads at once each get their own compressor.
TEST_F(PngDeflate, ConcurrentWritesStayApart) {
    const int kThreads = 4;
    std::vector<Image> images;
    std::vector<std::string> ins, outs;
    for (int i = 0; i < kThreads; i++) {
        // Width and seed both depend on i, giving 120 to 123 pixels, so output that strayed
        // between threads would not match.
        images.push_back(noise(120 + i, 90, 10 + i));
        ins.push_back(write_bmp("in" + std::to_string(i) + ".bmp", images.back()));
        outs.push_back(path("out" + std::to_string(i) + ".png"));
    }
    // Must not become a vector of bool: that packs its elements into shared words, and threads
    // writing neighbouring ones would race. Separate ints may be written at the same time.
    std::vector<int> ok(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            // The index is captured by value because the loop variable moves on while the thread
            // runs. Each thread writes only its own path and counter, and three successes add up
            // to 3.
            for (int round = 0; round < 3; round++) ok[i] += concat_of({ins[i]}, outs[i], 0);
        });
    // Joining first makes the threads' writes to ok visible here and ensures that the files are
    // finished before they are loaded.
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < kThreads; i++) {
        EXPECT_EQ(ok[i], 3) << "thread " << i;
        EXPECT_TRUE(load(outs[i]).pixels == images[i].pixels) << "thread " << i;
    }
}

// A canvas whose filtered rows, height x (width x 4 + 1), pass the int range
// (here 23171 x 92685) fails as a write, before the writer touches it; the
// canvas is untouched zero pages, so the test stays cheap.
TEST_F(PngDeflate, CanvasBeyondTheWritersIntRangeFailsTheWrite) {
    std::string in = write_png("dot.png", solid(1, 1, 1, 2, 3, 4));
    const char *list[] = {in.c_str()};
    std::string out = path("big.png");
    // 23171 is the smallest square side that passes the limit: 23171 x 92685 = 2147604135 is above
    // 2147483647, while 23170 x 92681 = 2147418770 still fits.
    EXPECT_EQ(quiltra_grid(list, 1, out.c_str(), 1, 23171), 0);
    std::string err = last_error();
    // Allocating the canvas comes before writing it, so a machine without the memory fails earlier
    // with another message and never reaches the check under test.
    if (err == "grid: out of memory") GTEST_SKIP() << "no room for a 2 GiB canvas here";
    EXPECT_EQ(err, "grid: cannot write " + out + " (PNG takes rows of at most 2^31 bytes in all)");
    EXPECT_FALSE(exists(out));
}
