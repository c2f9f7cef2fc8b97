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

#include "codec.h"
#include "cpu.h"
#include "guard.h"
#include "internal.h"
#include "jpeg_decode.h"
#include "support.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Every check runs once for each of these, so a kernel that disagrees with the others cannot hide.
// Users of the array first ask cpu_runs and skip a path this machine cannot execute.
const int kPaths[] = {KERNEL_SCALAR, KERNEL_SSE2, KERNEL_AVX2};

// The codec as the loader calls it: the guards first, then the decode on
// the bytes they hand on. Returns those bytes too, which our decoder sees.
struct Reference {
    // When the guard refuses the file, everything here keeps its default, and check_same reads an
    // empty input as that refusal. When the guard passes the file but the codec fails, input is
    // filled and ok stays 0.
    int ok = 0, width = 0, height = 0;
    Bytes pixels, input;
};

Reference codec_reference(const Bytes &file) {
    Reference r;
    decode_guard g;
    // A non-zero result means the guard refused the file. The comma expression releases any copy
    // and returns the untouched r, with ok 0 and an empty input.
    if (guard_decode(FORMAT_JPEG, file.data(), file.size(), &g)) return free(g.copy), r;
    // The guard may hand on its own copy of the bytes instead of the file's. Both decoders must
    // read those same bytes, or a difference could come from the input instead of the decoding.
    r.input = g.copy ? Bytes(g.copy, g.copy + g.copy_size) : file;
    free(g.copy);
    int w = 0, h = 0;
    const char *why = NULL;
    // The budget is computed from the size of the original file, while the decode reads r.input,
    // whose length can differ when the guard made a copy.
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
    // The value -1 stands until jpeg_decode returns. The pixels are filled only for
    // JPEG_DECODE_OK, so callers must look at code before comparing them.
    int code = -1, width = 0, height = 0;
    Bytes pixels;
};

// Runs our decoder once with a forced kernel path. Scale is the divisor of the size: 1 is full
// size, and 2, 4 and 8 are the reduced sizes that rule_decode models.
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

// 0 when the file decodes the same on every path as the codec, 1 when
// declined where the codec fails too, 2 when declined where the codec
// decodes; fails the test on any difference.
int check_same(const Bytes &file, const std::string &name) {
    // The codec runs once and serves as the reference for every path. Mismatches are recorded with
    // non-fatal checks, so one bad path does not stop the remaining ones from being compared.
    Reference ref = codec_reference(file);
    // The guard already refused the file, so there are no bytes for our decoder to read. This
    // counts as both sides failing.
    if (ref.input.empty()) return 1;
    int declined = 0;
    for (int path : kPaths) {
        if (!cpu_runs(path)) continue;
        Ours o = ours(ref.input, 1, path);
        // One declining path is enough to mark the file, but the loop goes on, so the paths that
        // do decode are still held to the codec's pixels.
        if (o.code == JPEG_DECODE_DECLINE) {
            declined = 1;
            continue;
        }
        EXPECT_EQ(o.code, JPEG_DECODE_OK) << name;
        EXPECT_TRUE(ref.ok) << name << ": the codec fails, ours decodes (path " << path << ")";
        // Without a good result on both sides there are no two pictures to compare, and the
        // expectations above have already recorded the failure.
        if (!ref.ok || o.code != JPEG_DECODE_OK) continue;
        EXPECT_EQ(o.width, ref.width) << name;
        EXPECT_EQ(o.height, ref.height) << name;
        if (o.pixels != ref.pixels) {
            size_t i = 0;
            while (i < o.pixels.size() && o.pixels[i] == ref.pixels[i]) i++;
            // The byte index i is turned back into a position. At width 40, i = 170 is pixel 42,
            // hence column 2, row 1, and 170 % 4 gives channel 2, blue.
            ADD_FAILURE() << name << " (path " << path << "): first difference at pixel "
                          << (i / 4) % ref.width << "," << (i / 4) / ref.width << " channel "
                          << i % 4 << ": ours " << (int)o.pixels[i] << ", codec "
                          << (int)ref.pixels[i];
        }
    }
    // A decline becomes 2 when the codec could decode the file and 1 when it could not. Callers
    // differ in which of these they accept.
    return declined ? (ref.ok ? 2 : 1) : 0;
}

// A file that cannot be opened gives an empty vector, not an error, and callers test for empty.
Bytes read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Walks the tree depth first and appends regular files in the order readdir gives them, which is
// not sorted. A folder that cannot be opened or an entry that cannot be examined is passed over
// silently.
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
        // Files that do not begin with the two bytes FF D8 are not JPEG streams and are left out
        // of all the counts.
        if (b.size() < 2 || b[0] != 0xFF || b[1] != 0xD8) continue;
        jpegs++;
        // Decoded here a second time because check_same returns only a code, and the decoded count
        // needs to know that the codec really succeeded.
        Reference ref = codec_reference(b);
        if (int r = check_same(b, f)) {
            declined++;
            // Declining a file the codec can decode is listed in the report but does not fail this
            // test; only differing results do. The substr drops the root and the slash after it.
            if (r == 2) declines += "  " + f.substr(root.size() + 1) + "\n";
        } else if (ref.ok) {
            decoded++;
        }
    }
    printf("%d JPEG files: %d decoded by both, %d declined; declined where the codec decodes:\n%s",
           jpegs, decoded, declined, declines.c_str());
}

// ---- Files made here.

// A scratch folder, removed with the test.
struct Scratch {
    std::string dir;
    Scratch() {
        // mkdtemp writes the chosen name into its argument, so the template has to be a writable
        // array. On failure dir stays empty, which the destructor checks.
        char t[] = "/tmp/quiltra-jpegdec-XXXXXX";
        dir = mkdtemp(t) ? t : "";
    }
    ~Scratch() {
        // The test for an empty dir keeps the removal from running when no folder was created. The
        // quotes hold the path together as one shell word.
        if (!dir.empty()) system(("rm -rf '" + dir + "'").c_str());
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

bool have_tool(const char *name) {
    // The shell's exit status is the answer: command -v gives 0 when the name resolves. Tests use
    // this to skip, or to leave out part of their work, on machines without the tool.
    return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A photo-like RGB picture: gradients, edges and noise, so that every
// coefficient band is used.
void write_ppm(const std::string &path, int w, int h, unsigned seed) {
    FILE *f = fopen(path.c_str(), "wb");
    // A fatal assertion in a helper returns from the helper alone. The calling test carries on,
    // already marked as failed.
    ASSERT_TRUE(f);
    fprintf(f, "P6\n%d %d\n255\n", w, h);
    // The noise depends only on the seed, so a failing size can be reproduced exactly.
    unsigned s = seed * 2654435761u + 1;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            s = s * 1103515245u + 12345u;
            unsigned n = (s >> 16) & 63;
            // Red ramps from 0 to 255 across the row with its low four bits disturbed; the inner
            // test avoids dividing by zero when w is 1. Green alternates between cells 5 wide and
            // 3 high, 157 to 220 against 30 to 93, which gives hard edges. Blue wraps at 256.
            unsigned char px[3] = {(unsigned char)(x * 255 / (w > 1 ? w - 1 : 1) ^ (n & 15)),
                                   (unsigned char)(((x / 5 + y / 3) & 1) ? 220 - n : 30 + n),
                                   (unsigned char)((y * 7 + x * 3 + n) & 255)};
            fwrite(px, 1, 3, f);
        }
    fclose(f);
}

// Runs a shell command that writes out; the file's bytes, or empty.
Bytes make_with(const std::string &cmd, const std::string &out) {
    // The exit status is checked before reading because callers reuse the same output name, and a
    // failed command could otherwise hand back the file of an earlier run.
    if (system((cmd + " 2>/dev/null").c_str()) != 0) return Bytes();
    return read_all(out);
}

TEST(JpegDecode, EverySamplingSizeAndRestartLayoutMatchesTheCodec) {
    if (!have_tool("cjpeg")) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
    Scratch tmp;
    // This list and the next have 13 entries each, and the loop below indexes both modulo a
    // literal 13. Adding or removing an entry means changing that number too.
    const char *samplings[] = {"1x1", "2x1", "2x2", "1x2", "4x1", "1x4", "4x2", "2x4", "4x4",
                               "2x2,2x1,1x2", "1x1,2x2,1x1", "3x1", "2x2,1x1,1x1,1x1"};
    const char *extras[] = {"", "-restart 1B", "-restart 3B", "-restart 1", "-optimize",
                            "-quality 100", "-quality 3", "-grayscale", "-rgb", "-progressive",
                            "-progressive -restart 2B", "-arithmetic", "-baseline -quality 1"};
    int files = 0, declined = 0;
    std::string ppm = tmp.path("in.ppm"), jpg = tmp.path("out.jpg");
    for (int size = 1; size <= 70; size++) {
        // Since 7 and 71 share no factor, the 70 sizes give 70 different heights from 2 to 71.
        // Size 1 is 1 x 8 and size 11 is 11 x 7, so partial blocks occur on both edges.
        int w = size, h = (size * 7) % 71 + 1;
        write_ppm(ppm, w, h, size);
        // Every size with a few layouts, and every layout at a few sizes.
        for (int k = 0; k < 3; k++) {
            // The two indexes advance at different rates to vary the pairs. Size 1 takes samplings
            // 1, 6 and 11 (2x1, 4x2, 3x1) with extras 3, 4 and 5.
            const char *sampling = samplings[(size + 5 * k) % 13];
            const char *extra = extras[(size * 3 + k) % 13];
            std::string cmd = "cjpeg -sample " + std::string(sampling) + " " + extra + " '" + ppm +
                              "' > '" + jpg + "'";
            Bytes b = make_with(cmd, jpg);
            if (b.empty()) continue;  // a layout cjpeg refuses
            files++;
            int r = check_same(b, cmd);
            // A decline is acceptable here only when the codec fails as well, which is stricter
            // than the corpus test.
            EXPECT_NE(r, 2) << cmd << ": declined, and the codec decodes it";
            declined += r != 0;
        }
    }
    // Refused layouts are skipped above, so this floor, out of 210 attempts, keeps the test from
    // passing with hardly any files compared.
    EXPECT_GT(files, 150);
    printf("%d files, %d declined (where the codec refuses them, or arithmetic coding)\n", files,
           declined);
}

TEST(JpegDecode, ProgressiveAndMultiScanLayoutsMatchTheCodec) {
    if (!have_tool("cjpeg")) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
    Scratch tmp;
    // Scan scripts: successive approximation in many layers, non-interleaved
    // DC, bands split finely, and sequential (baseline) files of several
    // scans, one with two components interleaved.
    const char *scripts[] = {
        "0 1 2: 0 0 0 2; 0: 1 5 0 2; 2: 1 63 0 1; 1: 1 63 0 1; 0: 6 63 0 2; 0: 1 63 2 1;"
        " 0 1 2: 0 0 2 1; 0 1 2: 0 0 1 0; 2: 1 63 1 0; 1: 1 63 1 0; 0: 1 63 1 0;",
        "0: 0 0 0 0; 1: 0 0 0 0; 2: 0 0 0 0; 0: 1 1 0 0; 0: 2 9 0 0; 0: 10 63 0 0;"
        " 1: 1 63 0 0; 2: 1 63 0 0;",
        "0 1 2: 0 0 0 5; 0 1 2: 0 0 5 4; 0 1 2: 0 0 4 3; 0 1 2: 0 0 3 2; 0 1 2: 0 0 2 1;"
        " 0 1 2: 0 0 1 0; 0: 1 63 0 3; 0: 1 63 3 2; 0: 1 63 2 1; 0: 1 63 1 0; 1: 1 63 0 0;"
        " 2: 1 63 0 0;",
        "0: 0 63 0 0; 1: 0 63 0 0; 2: 0 63 0 0;",
        "0 1: 0 63 0 0; 2: 0 63 0 0;",
    };
    // Matched by index with the scripts: the first three need progressive mode, the last two are
    // sequential files split into several scans.
    const char *flags[] = {"-progressive", "-progressive", "-progressive", "", ""};
    std::string ppm = tmp.path("in.ppm"), jpg = tmp.path("out.jpg"), scans = tmp.path("scans.txt");
    int files = 0, declined = 0;
    for (int i = 0; i < 5; i++) {
        FILE *f = fopen(scans.c_str(), "w");
        ASSERT_TRUE(f);
        fputs(scripts[i], f);
        fclose(f);
        for (const char *sampling : {"2x2", "1x1", "2x1", "1x2"}) {
            for (int w : {1, 9, 33, 64}) {
                // The height falls as the width grows, from 1 x 76 to 64 x 13, so narrow and flat
                // pictures are both covered. Adding i to the seed gives each script its own noise.
                write_ppm(ppm, w, 77 - w, w + i);
                std::string cmd = std::string("cjpeg ") + flags[i] + " -sample " + sampling +
                                  " -scans '" + scans + "' '" + ppm + "' > '" + jpg + "'";
                Bytes b = make_with(cmd, jpg);
                // Unlike the sampling test, a refusal by cjpeg is an error here, because each
                // script is expected to be valid with each sampling in the list.
                ASSERT_FALSE(b.empty()) << cmd;
                files++;
                declined += check_same(b, cmd) != 0;
            }
        }
    }
    EXPECT_EQ(declined, 0);
    printf("%d files\n", files);
}

TEST(JpegDecode, CmykAndTheCodecsOwnWriterMatchTheCodec) {
    Scratch tmp;
    std::string ppm = tmp.path("in.ppm"), jpg = tmp.path("out.jpg");
    int declined = 0;
    if (have_tool("convert")) {
        for (int w : {1, 7, 16, 45}) {
            write_ppm(ppm, w, 50 - w, w);
            for (const char *opt : {"-colorspace CMYK", "-colorspace CMYK -sampling-factor 2x2",
                                    "-colorspace Gray"}) {
                std::string cmd = "convert '" + ppm + "' " + opt + " '" + jpg + "'";
                Bytes b = make_with(cmd, jpg);
                ASSERT_FALSE(b.empty()) << cmd;
                declined += check_same(b, cmd) != 0;
            }
        }
    } else {
        printf("ImageMagick's convert is not installed: CMYK files not checked\n");
    }
    // The codec's writer: 4:2:0 up to quality 90, 4:4:4 above.
    for (int w : {1, 2, 15, 16, 17, 40}) {
        Image im = solid(w, 30, 0, 0, 0, 255);
        for (int y = 0; y < 30; y++)
            for (int x = 0; x < w; x++) {
                uint8_t *p = im.at(x, y);
                p[0] = (uint8_t)(x * 13 + y), p[1] = (uint8_t)(y * 17 ^ x), p[2] = (uint8_t)(x * y);
            }
        // Qualities 90 and 91 sit on either side of the writer's change of sampling, so both
        // layouts are tested right at the switch.
        for (int q : {1, 50, 90, 91, 100}) {
            std::vector<uint8_t> out;
            // The writer delivers its output in pieces through the callback, so each piece is
            // appended to the vector passed as context.
            stbi_write_jpg_to_func(
                [](void *c, void *data, int size) {
                    auto *o = (std::vector<uint8_t> *)c;
                    o->insert(o->end(), (uint8_t *)data, (uint8_t *)data + size);
                },
                &out, w, 30, 4, im.pixels.data(), q);
            declined += check_same(out, "codec writer q" + std::to_string(q)) != 0;
        }
    }
    EXPECT_EQ(declined, 0);
}

// Damaged copies of a good file: ours never gives a picture where the codec
// fails, and where both decode, the same one.
TEST(JpegDecode, DamagedFilesNeverDifferFromTheCodec) {
    if (!have_tool("cjpeg")) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
    Scratch tmp;
    std::string ppm = tmp.path("in.ppm"), jpg = tmp.path("out.jpg");
    write_ppm(ppm, 40, 24, 3);
    for (const char *opt : {"-sample 2x2", "-progressive -sample 2x1", "-restart 1B"}) {
        Bytes good = make_with(std::string("cjpeg ") + opt + " '" + ppm + "' > '" + jpg + "'", jpg);
        ASSERT_FALSE(good.empty());
        // Restarting from the same value for each option makes every damaged file reproducible
        // from its option and number.
        unsigned s = 7;
        for (int i = 0; i < 400; i++) {
            Bytes b = good;
            s = s * 1103515245u + 12345u;
            size_t at = (s >> 8) % b.size();
            switch (i % 4) {
            // The mask lies between 1 and 255, never 0, so this case really changes the byte.
            case 0: b[at] ^= (uint8_t)(1 + (s >> 24) % 255); break;
            // At least two bytes are kept, so the start marker survives the cut.
            case 1: b.resize(at < 2 ? 2 : at); break;                  // truncated
            case 2: b.insert(b.begin() + (long)at, 0xFF); break;       // a stray 0xFF
            // This case sees i % 4 == 3, so i % 8 is 3 or 7 and the planted restart marker is FF
            // D3 or FF D7. The modulo wraps the second byte to the front when at is the last
            // position.
            default: b[at] = 0xFF, b[(at + 1) % b.size()] = (uint8_t)(0xD0 + i % 8); break;
            }
            // The return code is ignored on purpose of this loop: declining a damaged file is
            // allowed, while wrong pixels or a decode where the codec fails are recorded inside
            // check_same.
            check_same(b, std::string(opt) + " damaged #" + std::to_string(i));
        }
    }
}

// ---- Scaled decodes: the header's rule, transcribed plainly.

// A baseline file written from chosen quantised coefficients (natural
// order), one scan, with simple Huffman tables: DC categories 0..11 as
// 4-bit codes, the 162 AC symbols as 8-bit codes in a fixed order.
struct CoefImage {
    // The MCU counts are rounded up to cover the whole picture, so the block grids can reach past
    // its right and bottom edges. hmax and vmax are the largest sampling factors among the
    // components.
    int width, height, ncomp, hmax, vmax, mcu_x, mcu_y;
    int h[3], v[3];
    // Kept in natural order like the blocks; the writer reorders to zigzag on output. Values must
    // fit one byte, since the tables are written with 8-bit entries.
    int quant[3][64];
    std::vector<std::vector<int>> blocks[3];  // [component][by * bw + bx][64]
    int bw(int c) const { return mcu_x * h[c]; }
    int bh(int c) const { return mcu_y * v[c]; }
};

// Maps a zigzag position to its natural index, row * 8 + column. Position 2 gives 8, the first
// coefficient of the second row.
const int kZig[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                      12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                      35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                      58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The number of bits in the magnitude: 0 gives 0, and both 5 and -5 give 3.
int category(int v) {
    int a = v < 0 ? -v : v, c = 0;
    while (a) a >>= 1, c++;
    return c;
}

void put_value(JpegBits *w, int v, int cat) {
    // Negative values are stored offset by 2^cat - 1: -5 in category 3 becomes 2, bits 010, while
    // 5 is 101. The leading bit thus tells the sign. Category 0 has no extra bits.
    if (cat) w->bits((uint32_t)(v < 0 ? v + (1 << cat) - 1 : v), cat);
}

// The AC symbol order of the table: EOB, ZRL, then run/size pairs.
int ac_code(int rs) {
    if (rs == 0x00) return 0;
    if (rs == 0xF0) return 1;
    // Ten sizes per run length follow the two special symbols: run 0 size 1 is code 2, and run 15
    // size 10 is code 161. The order must match the AC table that write_coef_jpeg emits, and sizes
    // must stay within 1 to 10.
    return 2 + (rs >> 4) * 10 + (rs & 15) - 1;
}

Bytes write_coef_jpeg(const CoefImage &im) {
    Bytes f = {0xFF, 0xD8};
    auto seg = [&](int marker, const Bytes &body) {
        f.push_back(0xFF), f.push_back((uint8_t)marker);
        // The segment length is big-endian and counts its own two bytes but not the marker.
        f.push_back((uint8_t)((body.size() + 2) >> 8)), f.push_back((uint8_t)(body.size() + 2));
        f.insert(f.end(), body.begin(), body.end());
    };
    for (int c = 0; c < im.ncomp; c++) {
        Bytes q = {(uint8_t)c};
        for (int i = 0; i < 64; i++) q.push_back((uint8_t)im.quant[c][kZig[i]]);
        seg(0xDB, q);
    }
    Bytes sof = {8, (uint8_t)(im.height >> 8), (uint8_t)im.height, (uint8_t)(im.width >> 8),
                 (uint8_t)im.width, (uint8_t)im.ncomp};
    for (int c = 0; c < im.ncomp; c++)
        sof.push_back((uint8_t)(c + 1)), sof.push_back((uint8_t)(im.h[c] << 4 | im.v[c])),
            sof.push_back((uint8_t)c);
    seg(0xC0, sof);
    Bytes dht = {0x00};
    // Twelve codes, all of length 4. Canonical assignment numbers them from 0 in the order listed,
    // so a category's code is the category itself.
    for (int i = 0; i < 16; i++) dht.push_back(i == 3 ? 12 : 0);
    for (int i = 0; i < 12; i++) dht.push_back((uint8_t)i);
    dht.push_back(0x10);
    // The same scheme with 162 codes of length 8, which lets ac_code return the bits to write
    // directly.
    for (int i = 0; i < 16; i++) dht.push_back(i == 7 ? 162 : 0);
    dht.push_back(0x00), dht.push_back(0xF0);
    for (int r = 0; r < 16; r++)
        for (int z = 1; z <= 10; z++) dht.push_back((uint8_t)(r << 4 | z));
    seg(0xC4, dht);
    Bytes sos = {(uint8_t)im.ncomp};
    // Each component selects DC table 0 and AC table 0, so one pair of tables serves them all.
    for (int c = 0; c < im.ncomp; c++) sos.push_back((uint8_t)(c + 1)), sos.push_back(0x00);
    sos.push_back(0), sos.push_back(63), sos.push_back(0);
    seg(0xDA, sos);
    JpegBits w;
    // DC values are coded as differences from the previous block of the same component. No restart
    // interval is written, so the predictors run through the whole scan. The nested loops follow
    // interleaved order; for a single component that agrees with JPEG's block order at 1x1
    // sampling, which is what the test uses.
    int pred[3] = {0, 0, 0};
    for (int my = 0; my < im.mcu_y; my++)
        for (int mx = 0; mx < im.mcu_x; mx++)
            for (int c = 0; c < im.ncomp; c++)
                for (int y = 0; y < im.v[c]; y++)
                    for (int x = 0; x < im.h[c]; x++) {
                        const std::vector<int> &b =
                            im.blocks[c][(size_t)(my * im.v[c] + y) * im.bw(c) + mx * im.h[c] + x];
                        int diff = b[0] - pred[c], cat = category(diff);
                        pred[c] = b[0];
                        w.bits((uint32_t)cat, 4);
                        put_value(&w, diff, cat);
                        int run = 0;
                        // Zeros are counted until a non-zero value arrives, and each full 16 is
                        // sent as one ZRL. A run of 18 becomes one ZRL and then a symbol with run
                        // 2.
                        for (int k = 1; k < 64; k++) {
                            int v = b[kZig[k]];
                            if (!v) {
                                run++;
                                continue;
                            }
                            while (run > 15) w.bits((uint32_t)ac_code(0xF0), 8), run -= 16;
                            int z = category(v);
                            w.bits((uint32_t)ac_code(run << 4 | z), 8);
                            put_value(&w, v, z);
                            run = 0;
                        }
                        // Trailing zeros collapse into the end-of-block code. When coefficient 63
                        // is non-zero, run is 0 and no such code may follow.
                        if (run) w.bits(0, 8);
                    }
    Bytes data = w.finish();
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(0xFF), f.push_back(0xD9);
    return f;
}

// The header's n-point transform.
void rule_pass(int n, const int32_t *s, int32_t *t) {
    // Handles n of 1, 2 and 4; the last branch assumes 4. Results carry 12 more fractional bits
    // than the input, which the caller must shift away. In the 4-point case the even and odd
    // halves are combined so that outputs 0 and 3, and 1 and 2, mirror each other.
    if (n == 1) {
        t[0] = s[0] * 4096;
    } else if (n == 2) {
        t[0] = (s[0] + s[1]) * 4096, t[1] = (s[0] - s[1]) * 4096;
    } else {
        int32_t e0 = (s[0] + s[2]) * 4096, e1 = (s[0] - s[2]) * 4096;
        int32_t o0 = 5352 * s[1] + 2217 * s[3], o1 = 2217 * s[1] - 5352 * s[3];
        t[0] = e0 + o0, t[1] = e1 + o1, t[2] = e1 - o1, t[3] = e0 - o0;
    }
}

// The bounds come first and the value last, unlike std::clamp.
int clamp_to(int lo, int hi, int x) { return x < lo ? lo : x > hi ? hi : x; }

// The whole scaled image as the rule says.
Bytes rule_decode(const CoefImage &im, int d, int *outw, int *outh) {
    // Each 8 x 8 block shrinks to n x n: 4, 2 or 1 for a divisor of 2, 4 or 8. Picture sizes round
    // up, so width 17 at 1/4 gives 5.
    int n = 8 / d;
    int W = (im.width + d - 1) / d, H = (im.height + d - 1) / d;
    *outw = W, *outh = H;
    std::vector<Bytes> plane(im.ncomp);
    int pw[3], sx[3], sy[3];
    for (int c = 0; c < im.ncomp; c++) {
        pw[c] = im.bw(c) * n;
        plane[c].assign((size_t)pw[c] * im.bh(c) * n, 0);
        for (int by = 0; by < im.bh(c); by++)
            for (int bx = 0; bx < im.bw(c); bx++) {
                const std::vector<int> &b = im.blocks[c][(size_t)by * im.bw(c) + bx];
                int32_t tmp[4][4], col[4], t[4];
                for (int u = 0; u < n; u++) {
                    // Columns go first, using just the n x n lowest frequencies after
                    // dequantising; higher ones do not take part.
                    for (int v = 0; v < n; v++) col[v] = b[v * 8 + u] * im.quant[c][v * 8 + u];
                    rule_pass(n, col, t);
                    // Ten of the 12 fractional bits are rounded off, leaving two for the row pass.
                    // The clamp to 16 bits is part of the result, so it cannot be dropped as a
                    // mere precaution.
                    for (int y = 0; y < n; y++) tmp[y][u] = clamp_to(-32768, 32767, (t[y] + 512) >> 10);
                }
                for (int y = 0; y < n; y++) {
                    // The row pass removes the remaining scale and adds the 128 level. With n = 1,
                    // a dequantised DC of 80 becomes 320 after the columns, then 320 * 4096 >> 17
                    // = 10, stored as 138.
                    rule_pass(n, tmp[y], t);
                    for (int x = 0; x < n; x++)
                        plane[c][(size_t)(by * n + y) * pw[c] + bx * n + x] =
                            (uint8_t)clamp_to(0, 255, (t[x] + 65536 + (128 << 17)) >> 17);
                }
            }
        // The component's meaningful size, rounded up: W = 9 at half resolution gives 5 samples.
        // The plane itself is wider because it holds whole padded blocks, and the filters below
        // must stop at this size.
        sx[c] = (W * im.h[c] + im.hmax - 1) / im.hmax;
        sy[c] = (H * im.v[c] + im.vmax - 1) / im.vmax;
    }
    Bytes out((size_t)W * H * 4);
    std::vector<Bytes> rows(im.ncomp, Bytes(W + 8));  // room for 2w > W
    for (int y = 0; y < H; y++) {
        for (int c = 0; c < im.ncomp; c++) {
            int hs = im.hmax / im.h[c], vs = im.vmax / im.v[c], w = sx[c];
            int near, far;
            // Only these layouts blend two rows. Output row 1 uses near 0 and far 1, row 2 near 1
            // and far 0, row 3 near 1 and far 2. The first row uses row 0 twice, and far is held
            // at the last meaningful row.
            if (vs == 2 && hs <= 2) {
                if (y == 0) near = far = 0;
                else if (y & 1) near = (y - 1) / 2, far = std::min((y + 1) / 2, sy[c] - 1);
                else near = y / 2, far = y / 2 - 1;
            } else {
                near = far = std::min(y / vs, sy[c] - 1);
            }
            const uint8_t *a = &plane[c][(size_t)near * pw[c]], *b = &plane[c][(size_t)far * pw[c]];
            Bytes &o = rows[c];
            if (hs == 2 && vs == 1) {
                // The codec's 2 x 1 filter: 3 : 1 with the left and right
                // neighbour, the ends copied, and its last pair weighted
                // from the sample before the last.
                if (w == 1) {
                    o[0] = o[1] = a[0];
                } else {
                    o[0] = a[0], o[1] = (uint8_t)((3 * a[0] + a[1] + 2) >> 2);
                    for (int i = 1; i < w - 1; i++) {
                        o[2 * i] = (uint8_t)((3 * a[i] + a[i - 1] + 2) >> 2);
                        o[2 * i + 1] = (uint8_t)((3 * a[i] + a[i + 1] + 2) >> 2);
                    }
                    // For two samples 10 and 20 the output is 10, 13, 13, 20; a symmetric filter
                    // would give 18 in third place. Making this line symmetric would break the
                    // match with the codec.
                    o[2 * w - 2] = (uint8_t)((3 * a[w - 2] + a[w - 1] + 2) >> 2);
                    o[2 * w - 1] = a[w - 1];
                }
                continue;
            }
            if (hs == 2 && vs == 2) {
                // 2 x 2: the column sums t = 3 near + far, then 3 : 1 across,
                // the row's ends (t + 2) / 4.
                auto t = [&](int k) { return 3 * a[k] + b[k]; };
                o[0] = (uint8_t)((t(0) + 2) >> 2);
                // Each step fills the two outputs between samples i - 1 and i. Together with the
                // column sums the weights are 9, 3, 3 and 1 sixteenths. A width of 1 skips the
                // loop and leaves the two end values.
                for (int i = 1; i < w; i++) {
                    o[2 * i - 1] = (uint8_t)((3 * t(i - 1) + t(i) + 8) >> 4);
                    o[2 * i] = (uint8_t)((3 * t(i) + t(i - 1) + 8) >> 4);
                }
                o[2 * w - 1] = (uint8_t)((t(w - 1) + 2) >> 2);
                continue;
            }
            for (int x = 0; x < W; x++) {
                int i = x / hs;
                // Same width with half the rows blends vertically alone. The remaining layouts
                // repeat samples, so at hs = 4 output column 6 reads sample 1.
                if (hs == 1 && vs == 2) o[x] = (uint8_t)((3 * a[x] + b[x] + 2) >> 2);
                else o[x] = a[i];  // the same sample, or nearest
            }
        }
        for (int x = 0; x < W; x++) {
            uint8_t *p = &out[((size_t)y * W + x) * 4];
            if (im.ncomp == 1) {
                p[0] = p[1] = p[2] = rows[0][x];
            } else {
                // Fixed point with 20 fractional bits; 1 << 19 is the half that rounds the final
                // shift.
                int yf = (rows[0][x] << 20) + (1 << 19), cr = rows[2][x] - 128, cb = rows[1][x] - 128;
                int r = yf + cr * (5743 << 8);
                // The blue-difference term loses its low 16 bits before it is added, rounding it
                // downwards: for cb = 1, -360960 becomes -393216. The exact bytes depend on this,
                // so it must not be simplified.
                int g = yf + cr * -(2925 << 8) + (int)((unsigned)(cb * -(1410 << 8)) & 0xffff0000u);
                int bl = yf + cb * (7258 << 8);
                p[0] = (uint8_t)clamp_to(0, 255, r >> 20), p[1] = (uint8_t)clamp_to(0, 255, g >> 20);
                p[2] = (uint8_t)clamp_to(0, 255, bl >> 20);
            }
            p[3] = 255;
        }
    }
    return out;
}

CoefImage random_coef_image(int w, int h, int ncomp, const int (*hv)[2], unsigned seed) {
    CoefImage im;
    im.width = w, im.height = h, im.ncomp = ncomp, im.hmax = im.vmax = 1;
    for (int c = 0; c < ncomp; c++) {
        im.h[c] = hv[c][0], im.v[c] = hv[c][1];
        im.hmax = std::max(im.hmax, im.h[c]), im.vmax = std::max(im.vmax, im.v[c]);
    }
    // Rounded up to whole MCUs: a width of 17 with hmax 2 needs two MCUs of 16 pixels.
    im.mcu_x = (w + 8 * im.hmax - 1) / (8 * im.hmax);
    im.mcu_y = (h + 8 * im.vmax - 1) / (8 * im.vmax);
    unsigned s = seed;
    // Each call advances the shared state, so the picture depends on the order of calls as well as
    // on the seed.
    auto rnd = [&](int m) {
        s = s * 1103515245u + 12345u;
        return (int)((s >> 8) % (unsigned)m);
    };
    for (int c = 0; c < ncomp; c++) {
        for (int i = 0; i < 64; i++) im.quant[c][i] = 1 + rnd(i < 10 ? 8 : 24);
        im.blocks[c].assign((size_t)im.bw(c) * im.bh(c), std::vector<int>(64, 0));
        for (std::vector<int> &b : im.blocks[c]) {
            // DC stays within -80 to 80, so a difference is at most 160 in magnitude, category 8,
            // well inside the 12 categories of the table.
            b[0] = rnd(161) - 80;
            int count = rnd(12);
            for (int k = 0; k < count; k++) {
                // Three draws in four land in zigzag positions 1 to 15, the rest in 1 to 63.
                // Position 0 cannot be drawn, so the DC value set above survives.
                int z = 1 + (rnd(4) ? rnd(15) : rnd(63));  // mostly low frequencies
                b[kZig[z]] = rnd(41) - 20;
            }
        }
    }
    return im;
}

TEST(JpegDecode, ScaledDecodesFollowTheHeadersRule) {
    const int s444[3][2] = {{1, 1}, {1, 1}, {1, 1}}, s420[3][2] = {{2, 2}, {1, 1}, {1, 1}},
              s422[3][2] = {{2, 1}, {1, 1}, {1, 1}}, s440[3][2] = {{1, 2}, {1, 1}, {1, 1}},
              s411[3][2] = {{4, 1}, {1, 1}, {1, 1}}, s_mixed[3][2] = {{2, 2}, {2, 1}, {1, 2}},
              s_odd[3][2] = {{1, 1}, {2, 2}, {1, 1}};
    struct Case {
        const int (*hv)[2];
        int ncomp;
    } cases[] = {{s444, 3}, {s420, 3}, {s422, 3}, {s440, 3}, {s411, 3}, {s_mixed, 3}, {s_odd, 3},
                 {s444, 1}};
    Scratch tmp;
    bool tran = have_tool("jpegtran");
    if (!tran) printf("jpegtran is not installed: progressive and restart copies not checked\n");
    int n = 0;
    for (const Case &cs : cases)
        for (int size : {1, 5, 8, 17, 33, 64}) {
            int w = size, h = (size * 5) % 41 + 3;
            // The running number enters the seed, so cases of equal size still get different
            // coefficients. It is incremented here, before the name is built from it.
            CoefImage im = random_coef_image(w, h, cs.ncomp, cs.hv, (unsigned)(size * 31 + n++));
            Bytes file = write_coef_jpeg(im);
            std::string name = "sampling case " + std::to_string(n) + " " + std::to_string(w) +
                               "x" + std::to_string(h);
            // Checking at full size first shows that the handmade file is well formed and accepted
            // by both decoders before the scaled results are judged.
            EXPECT_EQ(check_same(file, name), 0) << name;
            // jpegtran re-encodes the same quantised coefficients without loss, so every copy must
            // give the same scaled picture and one expected result serves them all.
            std::vector<std::pair<std::string, Bytes>> copies = {{"baseline", file}};
            if (tran) {
                std::string in = tmp.path("c.jpg"), out = tmp.path("t.jpg");
                FILE *f = fopen(in.c_str(), "wb");
                fwrite(file.data(), 1, file.size(), f);
                fclose(f);
                for (const char *opt : {"-progressive", "-restart 1B", "-progressive -restart 2B"}) {
                    Bytes b = make_with("jpegtran " + std::string(opt) + " '" + in + "' > '" + out + "'", out);
                    ASSERT_FALSE(b.empty());
                    copies.push_back({opt, b});
                }
            }
            for (int d : {2, 4, 8}) {
                int rw, rh;
                Bytes want = rule_decode(im, d, &rw, &rh);
                for (auto &copy : copies)
                    for (int path : kPaths) {
                        if (!cpu_runs(path)) continue;
                        Ours o = ours(copy.second, d, path);
                        // A decline is a failure here, for each divisor, copy and path.
                        ASSERT_EQ(o.code, JPEG_DECODE_OK) << name << " " << copy.first << " 1/" << d;
                        ASSERT_EQ(o.width, rw);
                        ASSERT_EQ(o.height, rh);
                        // Both sizes were asserted equal above, so the buffers have the same
                        // length and the search below must stop at a differing byte.
                        if (o.pixels != want) {
                            size_t i = 0;
                            while (o.pixels[i] == want[i]) i++;
                            FAIL() << name << " " << copy.first << " 1/" << d << " path " << path
                                   << ": pixel " << (i / 4) % rw << "," << (i / 4) / rw << " channel "
                                   << i % 4 << ": ours " << (int)o.pixels[i] << ", rule "
                                   << (int)want[i];
                        }
                    }
            }
        }
}

}  // namespace
