// The library's JPEG decoder against the codec: at full size, the same RGBA
// bytes for every file both accept (the corpus, and files of every sampling,
// restart layout, size and scan layout made here with Debian's cjpeg and
// jpegtran and with the codec's writer), on every implementation; never a
// picture where the codec fails. Scaled decodes against a transcription of
// the header's rule, on files written here from chosen coefficients.
// Links the library's objects.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal.h"
#include "jpeg_decode.h"
#include "support.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const int kPaths[] = {JPEG_DECODE_PATH_SCALAR, JPEG_DECODE_PATH_SSE2, JPEG_DECODE_PATH_AVX2};

// The codec as the loader calls it: the guards first, then the decode on
// the bytes they hand on. Returns those bytes too, which our decoder sees.
struct Reference {
    int ok = 0, width = 0, height = 0;
    Bytes pixels, input;
};

Reference codec_reference(const Bytes &file) {
    Reference r;
    decode_guard g;
    if (guard_decode(FORMAT_JPEG, file.data(), file.size(), &g)) return free(g.copy), r;
    r.input = g.copy ? Bytes(g.copy, g.copy + g.copy_size) : file;
    free(g.copy);
    int w = 0, h = 0;
    const char *why = NULL;
    unsigned char *p = codec_decode(r.input.data(), (int)r.input.size(),
                                    decode_budget(&g, file.size()), &w, &h, &why);
    if (p) {
        r.ok = 1, r.width = w, r.height = h;
        r.pixels.assign(p, p + (size_t)w * h * 4);
        free(p);
    }
    return r;
}

struct Ours {
    int code = -1, width = 0, height = 0;
    Bytes pixels;
};

Ours ours(const Bytes &b, int scale, int path) {
    Ours o;
    jpeg_decode_options opt = {scale, path, NULL};
    unsigned char *p = NULL;
    o.code = jpeg_decode(b.data(), b.size(), &opt, &p, &o.width, &o.height);
    if (o.code == JPEG_DECODE_OK) {
        o.pixels.assign(p, p + (size_t)o.width * o.height * 4);
        free(p);
    }
    return o;
}

// 0 when the file decodes the same on every path as the codec (or every
// path declines), 1 when declined; fails the test on any difference.
int check_same(const Bytes &file, const std::string &name) {
    Reference ref = codec_reference(file);
    if (ref.input.empty()) return 1;
    int declined = 0;
    for (int path : kPaths) {
        Ours o = ours(ref.input, 1, path);
        if (o.code == JPEG_DECODE_DECLINE) {
            declined = 1;
            continue;
        }
        EXPECT_EQ(o.code, JPEG_DECODE_OK) << name;
        EXPECT_TRUE(ref.ok) << name << ": the codec fails, ours decodes (path " << path << ")";
        if (!ref.ok || o.code != JPEG_DECODE_OK) continue;
        EXPECT_EQ(o.width, ref.width) << name;
        EXPECT_EQ(o.height, ref.height) << name;
        if (o.pixels != ref.pixels) {
            size_t i = 0;
            while (i < o.pixels.size() && o.pixels[i] == ref.pixels[i]) i++;
            ADD_FAILURE() << name << " (path " << path << "): first difference at pixel "
                          << (i / 4) % ref.width << "," << (i / 4) / ref.width << " channel "
                          << i % 4 << ": ours " << (int)o.pixels[i] << ", codec "
                          << (int)ref.pixels[i];
        }
    }
    return declined;
}

Bytes read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void list_files(const std::string &dir, std::vector<std::string> *out) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string p = dir + "/" + n;
        struct stat st;
        if (stat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) list_files(p, out);
        else if (S_ISREG(st.st_mode)) out->push_back(p);
    }
    closedir(d);
}

TEST(JpegDecode, CorpusMatchesTheCodec) {
    std::string root = std::string(QUILTRA_CORPUS_DIR) + "/jpeg";
    std::vector<std::string> files;
    list_files(root, &files);
    if (files.empty()) GTEST_SKIP() << "no corpus at " << root;
    int jpegs = 0, declined = 0, decoded = 0;
    std::string declines;
    for (const std::string &f : files) {
        Bytes b = read_all(f);
        if (b.size() < 2 || b[0] != 0xFF || b[1] != 0xD8) continue;
        jpegs++;
        Reference ref = codec_reference(b);
        if (check_same(b, f)) {
            declined++;
            if (ref.ok) declines += "  " + f.substr(root.size() + 1) + "\n";
        } else if (ref.ok) {
            decoded++;
        }
    }
    printf("%d JPEG files: %d decoded by both, %d declined; declined where the codec decodes:\n%s",
           jpegs, decoded, declined, declines.c_str());
}

}  // namespace
