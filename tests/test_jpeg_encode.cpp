// The library's JPEG encoder against the codec's writer that the library
// exports: the same bytes for every size, quality, flip setting and content,
// on every implementation path this machine has. One differing bit fails.
#include "support.h"

#include <dirent.h>
#include <sys/stat.h>

#include <random>

#include "cpu.h"
#include "jpeg_encode.h"

namespace {

using Bytes = std::vector<unsigned char>;

void put_codec(void *context, void *data, int size) {
    Bytes *b = (Bytes *)context;
    b->insert(b->end(), (unsigned char *)data, (unsigned char *)data + size);
}

void put_ours(void *context, const unsigned char *data, size_t size) {
    Bytes *b = (Bytes *)context;
    b->insert(b->end(), data, data + size);
}

Bytes codec_jpeg(const Image &im, int quality, int flip) {
    Bytes out;
    stbi_flip_vertically_on_write(flip);
    int ok = stbi_write_jpg_to_func(put_codec, &out, im.width, im.height, 4, im.pixels.data(), quality);
    stbi_flip_vertically_on_write(0);
    EXPECT_TRUE(ok);
    return out;
}

// The paths worth running here: each distinct one the machine has.
std::vector<int> paths() {
    std::vector<int> v = {KERNEL_SCALAR};
    if (cpu_runs(KERNEL_SSE2)) v.push_back(KERNEL_SSE2);
    if (cpu_runs(KERNEL_AVX2)) v.push_back(KERNEL_AVX2);
    return v;
}

const char *path_name(int path) {
    static const char *const names[] = {"best", "scalar", "sse2", "avx2"};
    return names[path];
}

// Empty when every path writes the codec's bytes; else what differs first.
std::string compare(const Image &im, int quality, int flip) {
    Bytes want = codec_jpeg(im, quality, flip);
    for (int path : paths()) {
        Bytes got;
        if (!jpeg_encode_using(path, im.width, im.height, im.pixels.data(), quality, flip, put_ours, &got))
            return std::string(path_name(path)) + ": failed";
        if (got == want) continue;
        size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
        char msg[200];
        snprintf(msg, sizeof msg, "%s path, %d x %d, quality %d, flip %d: %zu bytes against %zu, first difference at %zu",
                 path_name(path), im.width, im.height, quality, flip, got.size(), want.size(), at);
        return msg;
    }
    return "";
}

enum Content { RANDOM, FLAT, PHOTO, PATTERN, CONTENTS };

// Random bytes (alpha too), one colour, smooth gradients with some noise and
// an edge (what photographs give the coder), or the suite's position pattern.
Image make_image(int w, int h, Content kind, std::mt19937 &rng) {
    Image im{w, h, Pixels((size_t)w * h * 4)};
    if (kind == PATTERN) return pattern(w, h);
    if (kind == RANDOM) {
        for (auto &p : im.pixels) p = (uint8_t)rng();
    } else if (kind == FLAT) {
        uint32_t c = rng();
        for (size_t i = 0; i < im.pixels.size(); i += 4)
            memcpy(&im.pixels[i], &c, 4);
    } else {
        int fx = 1 + rng() % 7, fy = 1 + rng() % 5, edge = (int)(rng() % (unsigned)(w + 1));
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                uint8_t *p = im.at(x, y);
                int n = (int)(rng() % 9) - 4, base = x < edge ? 0 : 60;
                p[0] = (uint8_t)std::min(255, std::max(0, base + (x * fx + y) % 180 + n));
                p[1] = (uint8_t)std::min(255, std::max(0, 40 + (y * fy) % 200 + n));
                p[2] = (uint8_t)std::min(255, std::max(0, 200 - (x + y) % 150 + n));
                p[3] = (uint8_t)rng();
            }
    }
    return im;
}

const int kQualities[] = {1, 2, 10, 50, 89, 90, 91, 99, 100};

// Every size 1..70 on each side: each size pair once, with the quality, flip
// and content turning over, so that each quality meets every residue of
// both sides modulo 16.
TEST(JpegEncode, EverySmallSize) {
    std::mt19937 rng(13);
    int i = 0;
    for (int w = 1; w <= 70; w++)
        for (int h = 1; h <= 70; h++, i++) {
            Image im = make_image(w, h, (Content)(i % CONTENTS), rng);
            int quality = kQualities[(w * 7 + h) % 9];
            std::string diff = compare(im, quality, (w ^ h) & 1);
            ASSERT_EQ(diff, "");
        }
}

// Every quality of the list, a random spread and the codec's out-of-range
// ones (0 means 90; the others clamp), both flips, every content.
TEST(JpegEncode, Qualities) {
    std::mt19937 rng(1313);
    std::vector<int> qualities(std::begin(kQualities), std::end(kQualities));
    for (int k = 0; k < 12; k++) qualities.push_back(1 + (int)(rng() % 100));
    for (int q : {0, -7, 101, 250}) qualities.push_back(q);
    const int sizes[][2] = {{37, 29}, {64, 64}, {100, 75}, {17, 130}};
    for (int q : qualities)
        for (int flip = 0; flip < 2; flip++)
            for (int c = 0; c < CONTENTS; c++) {
                const int *s = sizes[(q + flip + c) & 3];
                Image im = make_image(s[0], s[1], (Content)c, rng);
                ASSERT_EQ(compare(im, q, flip), "");
            }
}

// A few large images, where the output passes through the buffer many times.
TEST(JpegEncode, LargeImages) {
    std::mt19937 rng(7);
    struct { int w, h; Content kind; int quality, flip; } cases[] = {
        {1920, 1080, PHOTO, 90, 0}, {1023, 769, RANDOM, 90, 1}, {1001, 1003, RANDOM, 100, 0},
        {4000, 17, PHOTO, 95, 1},   {9, 3001, PHOTO, 50, 0},   {777, 555, FLAT, 91, 1},
    };
    for (const auto &c : cases) {
        Image im = make_image(c.w, c.h, c.kind, rng);
        ASSERT_EQ(compare(im, c.quality, c.flip), "");
    }
}

// Only the colour counts: alpha changes no byte, as with the codec.
TEST(JpegEncode, AlphaIgnored) {
    std::mt19937 rng(3);
    Image a = make_image(45, 33, PHOTO, rng), b = a;
    for (size_t i = 3; i < b.pixels.size(); i += 4) b.pixels[i] ^= 0x5A;
    Bytes x, y;
    ASSERT_TRUE(jpeg_encode(a.width, a.height, a.pixels.data(), 90, 0, put_ours, &x));
    ASSERT_TRUE(jpeg_encode(b.width, b.height, b.pixels.data(), 90, 0, put_ours, &y));
    EXPECT_EQ(x, y);
    EXPECT_EQ(compare(b, 90, 0), "");
}

// As the codec, nothing for an empty side.
TEST(JpegEncode, EmptySideFails) {
    const unsigned char px[4] = {1, 2, 3, 4};
    Bytes out;
    EXPECT_EQ(jpeg_encode(0, 1, px, 90, 0, put_ours, &out), 0);
    EXPECT_EQ(jpeg_encode(1, 0, px, 90, 0, put_ours, &out), 0);
    EXPECT_TRUE(out.empty());
}

// The library's JPEG files are the codec's, flip-on-write honoured when a
// host sets it: a concat of one lossless image writes its very pixels.
class JpegFile : public Scratch {};

TEST_F(JpegFile, WrittenFileIsTheCodecs) {
    std::mt19937 rng(5);
    Image im = make_image(83, 61, PHOTO, rng);
    std::string in = write_png("in.png", im), out = path("out.jpg");
    const char *one[] = {in.c_str()};
    for (int flip = 0; flip < 2; flip++) {
        stbi_flip_vertically_on_write(flip);
        int ok = quiltra_concat(one, 1, out.c_str(), 0);
        stbi_flip_vertically_on_write(0);
        ASSERT_TRUE(ok) << quiltra_last_error();
        Bytes want = codec_jpeg(im, 90, flip);
        EXPECT_TRUE(read_file(out) == want) << "flip " << flip;
    }
}


// Real pictures: every corpus image and every sample the library loads, at
// quality 90 (4:2:0) and 95 (4:4:4), flipped for every other file. Each goes
// through the library's guarded loader first (a concat of the one image,
// written as BMP): the codec's bare decoder is not fit for hostile files.
void compare_files(const std::vector<std::string> &files, int *count) {
    char tmpl[] = "/tmp/quiltra-jpeg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string copy = std::string(tmpl) + "/image.bmp";
    int i = 0;
    for (const std::string &f : files) {
        const char *one[] = {f.c_str()};
        if (!quiltra_concat(one, 1, copy.c_str(), 0)) continue;
        int w, h, n;
        unsigned char *px = stbi_load(copy.c_str(), &w, &h, &n, 4);
        unlink(copy.c_str());
        ASSERT_NE(px, nullptr) << f;
        Image im{w, h, Pixels(px, px + (size_t)w * h * 4)};
        stbi_image_free(px);
        if ((size_t)w * h > 4000000) continue;  // the codec's slow writer, in a sanitizer build
        for (int q : {90, 95}) ASSERT_EQ(compare(im, q, i & 1), "") << f;
        i++;
    }
    rmdir(tmpl);
    *count = i;
}

TEST(JpegEncode, Corpus) {
    SKIP_WITHOUT_CORPUS("the corpus comparison");
    std::vector<std::string> files = files_under(corpus_dir());
    int count = 0;
    compare_files(files, &count);
    EXPECT_GT(count, 0);
    printf("%d corpus images encoded alike\n", count);
}

TEST(JpegEncode, Samples) {
    std::vector<std::string> files = files_under(QUILTRA_SAMPLES_DIR);
    int count = 0;
    compare_files(files, &count);
    EXPECT_GE(count, 5);
}

}  // namespace
