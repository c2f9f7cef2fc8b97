// PNG row filters: every implementation of png_filter_rows writes the very
// bytes of the codec's own filter stage (png_baseline.cpp) for every forced
// filter, both flip settings and all kinds of content; and the PNG files the
// library writes equal, byte for byte, what the codec's writer makes of the
// same pixels, over the corpus, the samples and generated images.
#include "support.h"

#include <ftw.h>

#include "png_baseline.h"
#include "cpu.h"
#include "png_filter.h"

namespace {

// KERNEL_BEST is one of these; the whole-file tests run it.
const int kKernels[] = {KERNEL_SCALAR, KERNEL_SSE2, KERNEL_AVX2};
const char *const kKernelNames[] = {"best", "scalar", "sse2", "avx2"};
// Negative, 5 and more: choose per row; 0..4: forced.
const int kForces[] = {-1, 0, 1, 2, 3, 4, 5, 99, -7};

// "" when every available implementation, run in two bands of rows, writes
// the baseline's bytes; else the first difference.
std::string differences(const uint8_t *px, int w, int h, int force, int flip) {
    size_t stride = (size_t)w * 4 + 1, size = stride * (size_t)h;
    std::vector<uint8_t> want(size), got(size);
    baseline_png_filter(px, w, h, force, flip, want.data());
    for (int k : kKernels) {
        if (!cpu_runs(k)) continue;
        // Two bands of rows, split where the second starts with a row above it.
        int split = (h + 1) / 2;
        std::fill(got.begin(), got.end(), 0xA5);
        EXPECT_TRUE(png_filter_rows_using(k, px, w, h, 0, split, force, flip, got.data()));
        EXPECT_TRUE(png_filter_rows_using(k, px, w, h, split, h, force, flip, got.data() + stride * split));
        auto d = std::mismatch(got.begin(), got.end(), want.begin());
        if (d.first != got.end()) {
            size_t at = d.first - got.begin();
            return std::string(kKernelNames[k]) + " " + std::to_string(w) + " x " + std::to_string(h) +
                   " force " + std::to_string(force) + " flip " + std::to_string(flip) + ": row " +
                   std::to_string(at / stride) + " byte " + std::to_string(at % stride) + " is " +
                   std::to_string(*d.first) + ", want " + std::to_string(*d.second);
        }
    }
    return "";
}

struct Lcg {
    uint32_t s;
    uint32_t next() { return s = s * 1664525u + 1013904223u, s >> 24; }
};

enum Content { RANDOM, FLAT, GRADIENT, PHOTO, CONTENTS };
const char *const kContentNames[] = {"random", "flat", "gradient", "photo"};

Image make_image(Content kind, int w, int h, uint32_t seed) {
    Image im{w, h, Pixels((size_t)w * h * 4)};
    Lcg r{seed};
    uint8_t flat[4] = {(uint8_t)r.next(), (uint8_t)r.next(), (uint8_t)r.next(), (uint8_t)r.next()};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = im.at(x, y);
            for (int c = 0; c < 4; c++) {
                int v;
                switch (kind) {
                case RANDOM: v = (int)r.next(); break;
                case FLAT: v = flat[c]; break;
                case GRADIENT: v = c == 3 ? 255 - y * 3 : x * (c + 2) + y * (3 - c); break;
                default:
                    // Smooth shading with grain, a hard edge and patchy alpha.
                    v = (x * x / 7 + y * (c + 1) * 2 + (x * y >> 4)) / 2 + (int)(r.next() % 7) - 3;
                    if (x > w / 3 && y < 2 * h / 3) v += 90 * (c + 1);
                    if (c == 3) v = (x / 8 + y / 8) % 3 ? 255 : (int)(r.next() % 40) + 100;
                    break;
                }
                p[c] = (uint8_t)v;
            }
        }
    return im;
}

// Sizes 1..70 a side: every width with some height and every height with
// some width, and the corners.
std::vector<std::pair<int, int>> sample_sizes() {
    std::vector<std::pair<int, int>> v = {{1, 1}, {70, 70}, {1, 70}, {70, 1}};
    Lcg r{7};
    for (int s = 1; s <= 70; s++) {
        v.push_back({s, 1 + (int)(r.next() % 70)});
        v.push_back({1 + (int)(r.next() % 70), s});
    }
    return v;
}

TEST(PngFilter, GeneratedImagesMatchTheCodecsFilterStage) {
    int cases = 0;
    for (auto [w, h] : sample_sizes())
        for (int kind = 0; kind < CONTENTS; kind++) {
            Image im = make_image((Content)kind, w, h, (uint32_t)(w * 131 + h * 7 + kind));
            for (int force : kForces)
                for (int flip : {0, 1}) {
                    std::string d = differences(im.pixels.data(), w, h, force, flip);
                    ASSERT_EQ(d, "") << kContentNames[kind];
                    cases++;
                }
        }
    EXPECT_GT(cases, 0);
}

// Every (a, b, c) of the Paeth predictor: each pair of pixels holds four
// triples, c and b above, a to the left of the byte predicted.
TEST(PngFilter, PaethOfEveryByteTriple) {
    const int pairs = 1 << 15, w = 2 * pairs;
    Image im{w, 2, Pixels((size_t)w * 2 * 4)};
    for (uint32_t t0 = 0; t0 < (1u << 24); t0 += pairs * 4) {
        for (int k = 0; k < pairs; k++)
            for (int ch = 0; ch < 4; ch++) {
                uint32_t t = t0 + (uint32_t)k * 4 + ch;
                im.at(2 * k, 0)[ch] = (uint8_t)t;              // c
                im.at(2 * k + 1, 0)[ch] = (uint8_t)(t >> 8);   // b
                im.at(2 * k, 1)[ch] = (uint8_t)(t >> 16);      // a
                im.at(2 * k + 1, 1)[ch] = (uint8_t)(k * 37 + ch);
            }
        for (int force : {4, -1}) ASSERT_EQ(differences(im.pixels.data(), w, 2, force, 0), "");
    }
}

// The choice is made on exact 64-bit sums, however wide the row.
TEST(PngFilter, CostsOfWideRowsAreExact) {
    Image im = make_image(PHOTO, 9000, 3, 5);
    EXPECT_EQ(differences(im.pixels.data(), 9000, 3, -1, 0), "");
}

// ---------------------------------------------------------------------------
// Whole files through the library.

extern "C" void collect_bytes(void *context, void *data, int size) {
    auto *v = (std::vector<uint8_t> *)context;
    v->insert(v->end(), (uint8_t *)data, (uint8_t *)data + size);
}

// Sets the codec's PNG filter and flip for one scope and restores both.
struct CodecSettings {
    int keep_force;
    CodecSettings(int force, int flip) : keep_force(stbi_write_force_png_filter) {
        stbi_write_force_png_filter = force;
        stbi_flip_vertically_on_write(flip);
    }
    ~CodecSettings() {
        stbi_write_force_png_filter = keep_force;
        stbi_flip_vertically_on_write(0);
    }
};


class PngFiles : public Scratch {
protected:
    // The library writes input as a PNG (a concat of one image): that file
    // must equal the codec's own PNG of the same pixels under each setting,
    // and those pixels must filter as the baseline does. False when the
    // library cannot read input. Images of more than 2^18 pixels are checked
    // with the default setting only, which keeps the corpus to seconds.
    bool check_file(const std::string &input, bool all_settings) {
        std::string out = path("out.png");
        const char *list[] = {input.c_str()};
        if (!quiltra_concat(list, 1, out.c_str(), 0)) return false;
        Image im = load(out);
        EXPECT_GT(im.width, 0) << input;
        if (im.width == 0) return true;
        struct Setting { int force, flip; };
        static const Setting kSome[] = {{-1, 0}, {-1, 1}, {4, 0}};
        static const Setting kAll[] = {{-1, 0}, {-1, 1}, {0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}, {5, 1}};
        const Setting *s = all_settings ? kAll : kSome;
        int n = all_settings ? 8 : (int64_t)im.width * im.height > (1 << 18) ? 1 : 3;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(differences(im.pixels.data(), im.width, im.height, s[i].force, s[i].flip), "") << input;
            std::vector<uint8_t> want;
            {
                CodecSettings set(s[i].force, s[i].flip);
                // The first setting is the default, which wrote out already.
                if (i > 0) {
                    EXPECT_TRUE(quiltra_concat(list, 1, out.c_str(), 0)) << last_error();
                }
                EXPECT_TRUE(stbi_write_png_to_func(collect_bytes, &want, im.width, im.height, 4,
                                                   im.pixels.data(), im.width * 4));
            }
            EXPECT_TRUE(read_file(out) == want) << input << ": force " << s[i].force << " flip " << s[i].flip;
        }
        return true;
    }
};

TEST_F(PngFiles, GeneratedImagesWriteTheCodecsFile) {
    for (auto [w, h] : {std::pair<int, int>{1, 1}, {3, 70}, {70, 2}, {33, 47}})
        for (int kind = 0; kind < CONTENTS; kind++) {
            std::string in = write_png("in.png", make_image((Content)kind, w, h, (uint32_t)(w + h + kind)));
            EXPECT_TRUE(check_file(in, true)) << last_error();
        }
}

TEST_F(PngFiles, SamplesWriteTheCodecsFile) {
    std::vector<std::string> files = list_dir(QUILTRA_SAMPLES_DIR);
    int checked = 0;
    for (const std::string &f : files) {
        std::string p = std::string(QUILTRA_SAMPLES_DIR) + "/" + f;
        if (f.size() > 2 && f.substr(f.size() - 2) == ".c") continue;
        EXPECT_TRUE(check_file(p, true)) << p << ": " << last_error();
        checked++;
    }
    EXPECT_GT(checked, 0);
}

TEST_F(PngFiles, CorpusWritesTheCodecsFile) {
    SKIP_WITHOUT_CORPUS("the corpus comparison");
    int written = 0;
    for (const std::string &f : files_under(corpus_dir())) {
        std::string ext = f.substr(f.find_last_of('.') + 1);
        if (ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "bmp") continue;
        if (check_file(f, false)) written++;
    }
    EXPECT_GT(written, 0);
}

}  // namespace
