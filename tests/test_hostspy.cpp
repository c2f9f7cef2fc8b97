// A host with its own copy of part of the codec: this program defines
// stbi_load_from_memory and some of the codec's writers itself, as a C
// program that compiles stb into itself does. The library must keep calling
// its own codec (zero-filled, budgeted, with its libdeflate hook), the host's
// calls must reach the host's copies, and the codec's exported settings,
// which the host writes through its own copy of the variables, must reach
// the library.
#include "support.h"

#include <string>

// The codec declares these two with its implementation only.
extern "C" unsigned char *stbi_zlib_compress(unsigned char *data, int data_len, int *out_len,
                                              int quality);
extern "C" unsigned char *stbi_write_png_to_mem(const unsigned char *pixels, int stride_bytes,
                                                 int x, int y, int n, int *out_len);

namespace {
int g_calls[5];
enum { LOAD_MEMORY, WRITE_PNG, WRITE_BMP, WRITE_JPG, ZLIB };
}  // namespace

// The host's copies: each counts its calls and fails, so a library call
// that reached one would also fail the operation.
extern "C" {
stbi_uc *stbi_load_from_memory(stbi_uc const *, int, int *, int *, int *, int) {
    g_calls[LOAD_MEMORY]++;
    return nullptr;
}
int stbi_write_png_to_func(stbi_write_func *, void *, int, int, int, const void *, int) {
    g_calls[WRITE_PNG]++;
    return 0;
}
int stbi_write_bmp_to_func(stbi_write_func *, void *, int, int, int, const void *) {
    g_calls[WRITE_BMP]++;
    return 0;
}
int stbi_write_jpg_to_func(stbi_write_func *, void *, int, int, int, const void *, int) {
    g_calls[WRITE_JPG]++;
    return 0;
}
unsigned char *stbi_zlib_compress(unsigned char *, int, int *, int) {
    g_calls[ZLIB]++;
    return nullptr;
}
}

namespace {

void collect(void *context, void *data, int size) {
    std::string *s = (std::string *)context;
    s->append((const char *)data, (size_t)size);
}

}  // namespace

using HostCodec = Scratch;

TEST_F(HostCodec, LibraryNeverCallsTheHostsCopies) {
    memset(g_calls, 0, sizeof g_calls);
    Image im = pattern(9, 7);
    std::string in[] = {write_png("a.png", im), write_bmp("b.bmp", im), write_jpg("c.jpg", im)};
    for (const std::string &input : in) {
        for (const char *ext : {"png", "bmp", "jpg"}) {
            std::string out = path(std::string("out.") + ext);
            const char *list[] = {input.c_str()};
            EXPECT_EQ(quiltra_concat(list, 1, out.c_str(), 0), 1) << input << " to " << out << ": " << last_error();
            EXPECT_EQ(load(out).width, 9) << out;
        }
    }
    for (int k = 0; k < 5; k++) EXPECT_EQ(g_calls[k], 0) << "the library called the host's copy " << k;
}

TEST_F(HostCodec, HostCallsReachTheHostsCopies) {
    memset(g_calls, 0, sizeof g_calls);
    unsigned char px[4] = {1, 2, 3, 4}, bytes[8] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
    int w, h, n;
    std::string sink;
    EXPECT_EQ(stbi_load_from_memory(bytes, 8, &w, &h, &n, 4), nullptr);
    EXPECT_EQ(stbi_write_png_to_func(collect, &sink, 1, 1, 4, px, 4), 0);
    EXPECT_EQ(stbi_write_bmp_to_func(collect, &sink, 1, 1, 4, px), 0);
    EXPECT_EQ(stbi_write_jpg_to_func(collect, &sink, 1, 1, 4, px, 90), 0);
    int zlen = 0;
    EXPECT_EQ(stbi_zlib_compress(px, 4, &zlen, 8), nullptr);
    for (int k = 0; k < 5; k++) EXPECT_EQ(g_calls[k], 1) << "host copy " << k;
    EXPECT_TRUE(sink.empty());
    // The codec functions the host did not replace are still the library's.
    EXPECT_EQ(stbi_write_tga_to_func(collect, &sink, 1, 1, 4, px), 1);
    EXPECT_FALSE(sink.empty());
}

// The codec's writer settings are data the host writes in its own copy of
// the variables (the executable's copy relocations); the library must read
// that copy, both in its own PNG writer and in the exported codec writers.
TEST_F(HostCodec, HostSettingsReachTheLibrary) {
    Image im = pattern(64, 48);
    std::string in = write_bmp("in.bmp", im), out = path("out.png");
    const char *list[] = {in.c_str()};
    auto library_png = [&] {
        EXPECT_EQ(quiltra_concat(list, 1, out.c_str(), 0), 1) << last_error();
        return read_file(out);
    };
    auto codec_png = [&] {
        int len = 0;
        unsigned char *p = stbi_write_png_to_mem(im.pixels.data(), im.width * 4, im.width, im.height, 4, &len);
        std::vector<uint8_t> b(p, p + (p ? len : 0));
        free(p);
        return b;
    };
    auto tga = [&] {
        std::string s;
        EXPECT_EQ(stbi_write_tga_to_func(collect, &s, im.width, im.height, 4, im.pixels.data()), 1);
        return s;
    };

    int level = stbi_write_png_compression_level, filter = stbi_write_force_png_filter;
    int rle = stbi_write_tga_with_rle;
    std::vector<uint8_t> plain = library_png();
    EXPECT_EQ(plain, codec_png());
    std::string tga_rle = tga();

    stbi_write_force_png_filter = 0;
    std::vector<uint8_t> unfiltered = library_png();
    EXPECT_NE(unfiltered, plain) << "the library did not see the host's forced filter";
    EXPECT_EQ(unfiltered, codec_png());
    stbi_write_force_png_filter = filter;

    stbi_write_png_compression_level = 16;
    std::vector<uint8_t> hardest = library_png();
    EXPECT_NE(hardest, plain) << "the library did not see the host's compression level";
    EXPECT_EQ(hardest, codec_png());
    stbi_write_png_compression_level = level;

    stbi_write_tga_with_rle = !rle;
    EXPECT_NE(tga(), tga_rle) << "the codec did not see the host's TGA setting";
    stbi_write_tga_with_rle = rle;

    EXPECT_EQ(library_png(), plain);
    EXPECT_EQ(load(out).pixels, im.pixels);
}
