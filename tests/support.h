// Test support: a scratch folder per test and tiny fixtures written with the
// codec that the library exports.
#pragma once

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>
#include <ftw.h>

#include <algorithm>

#include <string>
#include <vector>

#include "quiltra.h"

using Pixels = std::vector<uint8_t>;

struct Image {
    int width = 0, height = 0;
    Pixels pixels;  // RGBA, rows top to bottom
    const uint8_t *at(int x, int y) const { return &pixels[((size_t)y * width + x) * 4]; }
    uint8_t *at(int x, int y) { return &pixels[((size_t)y * width + x) * 4]; }
};

// An image of one colour.
inline Image solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    Image im{w, h, Pixels((size_t)w * h * 4)};
    for (size_t i = 0; i < im.pixels.size(); i += 4) {
        im.pixels[i] = r, im.pixels[i + 1] = g, im.pixels[i + 2] = b, im.pixels[i + 3] = a;
    }
    return im;
}

// An image whose every pixel tells its position: (x, y, x ^ y, 255 - x).
inline Image pattern(int w, int h) {
    Image im{w, h, Pixels((size_t)w * h * 4)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = im.at(x, y);
            p[0] = (uint8_t)x, p[1] = (uint8_t)y, p[2] = (uint8_t)(x ^ y), p[3] = (uint8_t)(255 - x);
        }
    return im;
}

inline std::string pixel_str(const uint8_t *p) {
    return "(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " +
           std::to_string(p[2]) + ", " + std::to_string(p[3]) + ")";
}

#define EXPECT_PIXEL(img, x, y, r, g, b, a)                                       \
    do {                                                                          \
        const uint8_t want_[4] = {(uint8_t)(r), (uint8_t)(g), (uint8_t)(b), (uint8_t)(a)}; \
        EXPECT_EQ(pixel_str((img).at((x), (y))), pixel_str(want_)) << "at (" << (x) << ", " << (y) << ")"; \
    } while (0)

// Little-endian field writers for hand-made fixtures.
inline void put_le16(std::string &s, uint32_t v) {
    s += (char)(v & 0xFF), s += (char)((v >> 8) & 0xFF);
}
inline void put_le32(std::string &s, uint32_t v) {
    put_le16(s, v & 0xFFFF), put_le16(s, v >> 16);
}

// A 24-bit BMP (no alpha channel) of im, bottom-up rows padded to 4 bytes.
// The header takes im.width and im.height as they are, so a side of 0 can
// be declared; alpha in im is ignored.
inline std::string bmp24_bytes(const Image &im) {
    uint32_t row = ((uint32_t)im.width * 3 + 3) & ~3u;
    uint32_t data = row * (uint32_t)im.height;
    std::string s = "BM";
    put_le32(s, 54 + data), put_le32(s, 0), put_le32(s, 54);
    put_le32(s, 40), put_le32(s, (uint32_t)im.width), put_le32(s, (uint32_t)im.height);
    put_le16(s, 1), put_le16(s, 24), put_le32(s, 0), put_le32(s, data);
    put_le32(s, 2835), put_le32(s, 2835), put_le32(s, 0), put_le32(s, 0);
    for (int y = im.height - 1; y >= 0; y--) {
        size_t start = s.size();
        for (int x = 0; x < im.width; x++) {
            const uint8_t *p = im.at(x, y);
            s += (char)p[2], s += (char)p[1], s += (char)p[0];
        }
        s.append(start + row - s.size(), '\0');
    }
    return s;
}

// Names in a folder, sorted, without "." and "..".
inline std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// CRC-32 as PNG chunks carry it, for files built byte by byte.
inline uint32_t crc32(const uint8_t *p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}
inline uint32_t crc32_of(const std::string &s) { return crc32((const uint8_t *)s.data(), s.size()); }

// The entropy-coded data of a JPEG scan, built bit by bit: bits are
// packed from the most significant end, a 0xFF byte is followed by a
// stuffed 0, and finish() pads the last byte with 1 bits.
struct JpegBits {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int n = 0;
    void bits(uint32_t v, int count) {
        for (int i = count - 1; i >= 0; i--) {
            acc = acc << 1 | ((v >> i) & 1u);
            if (++n == 8) {
                out.push_back((uint8_t)acc);
                if (acc == 0xFF) out.push_back(0);
                acc = 0, n = 0;
            }
        }
    }
    std::vector<uint8_t> finish() {
        while (n) bits(1, 1);
        return out;
    }
};

// A file's bytes; empty when it cannot be read.
inline std::vector<uint8_t> read_bytes(const std::string &p) {
    std::vector<uint8_t> out;
    FILE *f = fopen(p.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

// Every file below dir (links not followed), sorted.
inline std::vector<std::string> &found_files() {
    static std::vector<std::string> files;
    return files;
}
inline int collect_found(const char *path, const struct stat *, int type, struct FTW *) {
    if (type == FTW_F) found_files().push_back(path);
    return 0;
}
inline std::vector<std::string> files_under(const std::string &dir) {
    found_files().clear();
    nftw(dir.c_str(), collect_found, 16, FTW_PHYS);
    std::vector<std::string> files;
    files.swap(found_files());
    std::sort(files.begin(), files.end());
    return files;
}

// The third-party corpus: the folder QUILTRA_CORPUS names, else the one
// beside the repository; "" when it is not there.
inline std::string corpus_root() {
    const char *root = getenv("QUILTRA_CORPUS");
    return root ? root : QUILTRA_CORPUS_DIR;
}
inline std::string corpus_dir() {
    struct stat st;
    std::string root = corpus_root();
    return stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? root : "";
}
// Skips the calling test, saying so, when the corpus is not there.
#define SKIP_WITHOUT_CORPUS(what)                                                           \
    do {                                                                                    \
        if (corpus_dir().empty())                                                           \
            GTEST_SKIP() << "no corpus at " << corpus_root() << ": " what " did not run";     \
    } while (0)

// A fresh scratch folder for each test, removed afterwards.
class Scratch : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/quiltra-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }

    std::string write_bytes(const std::string &name, const void *data, size_t size) {
        std::string p = path(name);
        FILE *f = fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            if (size) { EXPECT_EQ(fwrite(data, 1, size, f), size); }
            fclose(f);
        }
        return p;
    }
    std::string write_bytes(const std::string &name, const std::string &data) {
        return write_bytes(name, data.data(), data.size());
    }
    std::string write_png(const std::string &name, const Image &im) {
        std::string p = path(name);
        EXPECT_TRUE(stbi_write_png(p.c_str(), im.width, im.height, 4, im.pixels.data(), im.width * 4));
        return p;
    }
    std::string write_bmp(const std::string &name, const Image &im) {
        std::string p = path(name);
        EXPECT_TRUE(stbi_write_bmp(p.c_str(), im.width, im.height, 4, im.pixels.data()));
        return p;
    }
    std::string write_jpg(const std::string &name, const Image &im, int quality = 95) {
        std::string p = path(name);
        EXPECT_TRUE(stbi_write_jpg(p.c_str(), im.width, im.height, 4, im.pixels.data(), quality));
        return p;
    }
    static std::vector<uint8_t> read_file(const std::string &p) { return read_bytes(p); }
    static bool exists(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }
    // Decodes a written file back to RGBA; width 0 when it cannot.
    static Image load(const std::string &p) {
        Image im;
        int n = 0;
        unsigned char *px = stbi_load(p.c_str(), &im.width, &im.height, &n, 4);
        if (!px) return Image{};
        im.pixels.assign(px, px + (size_t)im.width * im.height * 4);
        stbi_image_free(px);
        return im;
    }
    // The format of a written file by its first bytes: "jpeg", "png", "bmp",
    // "webp" or "".
    static std::string kind(const std::string &p) {
        std::vector<uint8_t> b = read_file(p);
        if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8) return "jpeg";
        if (b.size() >= 8 && b[0] == 0x89 && b[1] == 'P') return "png";
        if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return "bmp";
        if (b.size() >= 12 && !memcmp(b.data(), "RIFF", 4) && !memcmp(b.data() + 8, "WEBP", 4)) return "webp";
        return "";
    }
};

// A big-endian TIFF block whose IFD0 holds only the EXIF orientation v.
inline std::string tiff_orientation(int v) {
    auto put16 = [](std::string &s, unsigned x) { s += (char)(x >> 8), s += (char)x; };
    std::string s = "MM";
    put16(s, 42), put16(s, 0), put16(s, 8), put16(s, 1);
    put16(s, 0x0112), put16(s, 3), put16(s, 0), put16(s, 1), put16(s, (unsigned)v), put16(s, 0);
    put16(s, 0), put16(s, 0);
    return s;
}

// JPEG bytes with an APP1 "Exif" segment holding tiff spliced in after SOI.
inline std::string jpeg_with_exif(const std::string &jpeg, const std::string &tiff) {
    size_t n = 2 + 6 + tiff.size();
    std::string app1 = "\xFF\xE1";
    app1 += (char)(n >> 8), app1 += (char)n;
    app1 += std::string("Exif\0\0", 6) + tiff;
    return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

inline std::string last_error() { return quiltra_last_error(); }

// Copies src into dst with its top-left at (x, y); the caller keeps it inside.
inline void paste(Image &dst, const Image &src, int x, int y) {
    for (int r = 0; r < src.height; r++)
        memcpy(dst.at(x, y + r), src.at(0, r), (size_t)src.width * 4);
}

// Pixel-exact comparison that names the first differing pixel.
inline ::testing::AssertionResult same_image(const Image &got, const Image &want) {
    if (got.width != want.width || got.height != want.height)
        return ::testing::AssertionFailure() << "size " << got.width << " x " << got.height
                                             << ", want " << want.width << " x " << want.height;
    for (int y = 0; y < want.height; y++)
        for (int x = 0; x < want.width; x++)
            if (memcmp(got.at(x, y), want.at(x, y), 4) != 0)
                return ::testing::AssertionFailure() << "at (" << x << ", " << y << ") "
                                                     << pixel_str(got.at(x, y)) << ", want "
                                                     << pixel_str(want.at(x, y));
    return ::testing::AssertionSuccess();
}

// A pixel-less 24-bit BMP declaring width x height: with a side of 0 it
// decodes to an image with that side 0.
inline std::string bmp_header(int32_t width, int32_t height) {
    return bmp24_bytes(Image{width, height, {}});
}

// A scratch folder that also keeps a list of input files for the list
// operations.
class ListScratch : public Scratch {
protected:
    std::vector<std::string> files;
    std::vector<const char *> list() const {
        std::vector<const char *> v;
        for (const std::string &f : files) v.push_back(f.c_str());
        return v;
    }
    // Writes the images as PNGs and returns them as a list.
    std::vector<const char *> inputs(const std::vector<Image> &ims) {
        files.clear();
        for (size_t i = 0; i < ims.size(); i++) files.push_back(write_png("in" + std::to_string(i) + ".png", ims[i]));
        return list();
    }
};
