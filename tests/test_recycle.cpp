// The recycle bin of a call's decodes: a block taken back from it is
// cleared as calloc clears a fresh one, so every decode gives the pixels and
// the failure of a decode in a fresh process, on one thread or on several
// sharing one bin, however dirty the blocks it gets; and the bin keeps its
// bounds and frees everything when it closes (the leak check of sanitizer
// builds sees the rest). Links the library's objects.
#include <gtest/gtest.h>

#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "internal.h"
#include "load.h"
#include "recycle.h"
#include "quiltra.h"
#include "support.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// What one decode gave: its sides, pixels and message, hashed (FNV-1a).
struct Outcome {
    int ok, width, height;
    uint64_t hash;
    bool operator==(const Outcome &o) const {
        return ok == o.ok && width == o.width && height == o.height && hash == o.hash;
    }
};

uint64_t fnv(uint64_t h, const void *data, size_t n) {
    const uint8_t *p = (const uint8_t *)data;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

Outcome decode(const Bytes &b) {
    rgba_image im = {0, 0, NULL};
    int format = 0;
    Outcome o = {decode_bytes(b.data(), b.size(), "input", &im, &format), 0, 0,
                 0xcbf29ce484222325ull};
    if (o.ok) {
        o.width = im.width, o.height = im.height;
        o.hash = fnv(o.hash, im.pixels, (size_t)im.width * im.height * 4);
        // Through the bin in use, as the operations free what they placed.
        codec_release(im.pixels);
    } else {
        const char *text = quiltra_last_error();
        o.hash = fnv(o.hash, text, strlen(text));
    }
    return o;
}

// The outcomes of decoding every input in a child process that has done
// nothing else: the reference that no earlier heap contents can reach.
std::vector<Outcome> decode_in_fresh_process(const std::vector<Bytes> &inputs) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        for (const Bytes &b : inputs) {
            Outcome o = decode(b);
            if (write(fds[1], &o, sizeof o) != (ssize_t)sizeof o) _exit(1);
        }
        _exit(0);
    }
    close(fds[1]);
    std::vector<Outcome> got(inputs.size());
    size_t want = got.size() * sizeof(Outcome), have = 0;
    while (have < want) {
        ssize_t n = read(fds[0], (char *)got.data() + have, want - have);
        if (n <= 0) break;
        have += (size_t)n;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (have < want || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return got;
}

// Blocks of many sizes full of 0xA5 put into the bin, so that the decodes
// after it can only get dirty blocks back.
void soil(recycle_bin *bin) {
    for (size_t kib : {64, 80, 130, 260, 520, 1100, 2300, 4700}) {
        void *p = malloc(kib << 10);
        ASSERT_NE(p, nullptr);
        memset(p, 0xA5, kib << 10);
        recycle_free(bin, p);
    }
}

// ---- Inputs.

void put32be(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back((uint8_t)(v >> s));
}


void put_chunk(Bytes &png, const char *type, const Bytes &data) {
    Bytes c;
    put32be(c, (uint32_t)data.size());
    c.insert(c.end(), type, type + 4);
    c.insert(c.end(), data.begin(), data.end());
    put32be(c, crc32(c.data() + 4, c.size() - 4));
    png.insert(png.end(), c.begin(), c.end());
}

// A grey PNG of 257 x 256 whose first row is literal bytes and whose other
// rows are matches at distance code 30, which the decoder takes as
// distance 0: each byte is copied onto itself, so the rows are what the
// decoder's output block held before (zero when it is cleared as calloc
// clears it; the filter bytes too). Its block is above the bin's smallest.
Bytes self_copy_png() {
    const int w = 257, h = 256;
    Bytes z = {0x78, 0x01};
    uint32_t acc = 0;
    int n = 0;
    auto bit = [&](uint32_t v) {
        acc |= (v & 1u) << n;
        if (++n == 8) z.push_back((uint8_t)acc), acc = 0, n = 0;
    };
    auto code = [&](uint32_t v, int len) {  // Huffman codes, most significant bit first
        for (int i = len - 1; i >= 0; i--) bit(v >> i);
    };
    bit(1), bit(1), bit(0);                     // final block, fixed codes
    code(0x30, 8);                              // filter byte 0
    for (int x = 0; x < w; x++) code(0x30 + 0x41, 8);
    for (int y = 1; y < h; y++) code(0xC5, 8), code(30, 5);  // length 258, distance code 30
    code(0, 7);                                 // end of block
    if (n) z.push_back((uint8_t)acc);
    put32be(z, 0);  // the decoder does not check the Adler sum
    Bytes png = {137, 80, 78, 71, 13, 10, 26, 10}, hdr;
    put32be(hdr, w), put32be(hdr, h);
    hdr.insert(hdr.end(), {8, 0, 0, 0, 0});
    put_chunk(png, "IHDR", hdr);
    put_chunk(png, "IDAT", z);
    put_chunk(png, "IEND", {});
    return png;
}

Bytes read_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Progressive JPEGs cut short and closed with EOI: the coefficients of the
// scans that are gone were never written, and the decoder reads them.
void add_cut_jpegs(std::vector<Bytes> *inputs, const Bytes &jpeg) {
    for (int percent : {15, 35, 60, 85}) {
        Bytes cut(jpeg.begin(), jpeg.begin() + (long)(jpeg.size() * percent / 100));
        cut.push_back(0xFF), cut.push_back(0xD9);
        inputs->push_back(cut);
    }
}

// The test's inputs: the self-copying PNG, the kept crashers, and when the
// corpus is there a spread of its files with progressive ones cut short.
std::vector<Bytes> inputs(bool *with_corpus) {
    std::vector<Bytes> v = {self_copy_png()};
    std::string here = __FILE__, crashers = here.substr(0, here.rfind('/')) + "/crashers";
    for (const std::string &name : list_dir(crashers))
        if (name != "README.md") v.push_back(read_bytes(crashers + "/" + name));
    struct stat st;
    *with_corpus = stat(QUILTRA_CORPUS_DIR, &st) == 0 && S_ISDIR(st.st_mode);
    if (!*with_corpus) return v;
    std::ifstream manifest(QUILTRA_CORPUS_DIR "/MANIFEST.tsv");
    std::string line;
    std::getline(manifest, line);  // the column names
    for (int row = 0; std::getline(manifest, line); row++) {
        std::string path = line.substr(0, line.find('\t'));
        bool progressive = line.find("progressive") != std::string::npos;
        if (row % 9 && !progressive) continue;
        Bytes b = read_bytes(QUILTRA_CORPUS_DIR "/" + path);
        if (b.empty()) continue;
        if (progressive && b.size() > 20000) add_cut_jpegs(&v, b);
        else v.push_back(b);
        if (v.size() > 160) break;
    }
    return v;
}

class Recycle : public ::testing::Test {
  protected:
    void SetUp() override {
        all = inputs(&with_corpus);
        want = decode_in_fresh_process(all);
        ASSERT_EQ(want.size(), all.size()) << "the reference process failed";
        ASSERT_TRUE(want[0].ok) << "the self-copying PNG does not decode";
    }
    std::vector<Bytes> all;
    std::vector<Outcome> want;
    bool with_corpus = false;
};

}  // namespace

TEST_F(Recycle, DirtyBlocksGiveTheDecodeOfAFreshProcess) {
    // Without a bin, in this process: already the same.
    for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(decode(all[i]), want[i]) << "input " << i;

    recycle_bin bin;
    recycle_open(&bin, 64u << 20);
    recycle_bin *old = codec_use_bin(&bin);
    soil(&bin);
    // Twice in a row, the second time backwards, so that each decode gets
    // blocks the others left dirty.
    for (int pass = 0; pass < 2; pass++)
        for (size_t k = 0; k < all.size(); k++) {
            size_t i = pass ? all.size() - 1 - k : k;
            EXPECT_EQ(decode(all[i]), want[i]) << "pass " << pass << ", input " << i;
        }
    EXPECT_GT(bin.count, 0) << "nothing went round";
    codec_use_bin(old);
    recycle_close(&bin);
    if (!with_corpus)
        GTEST_SKIP() << "no corpus at " << QUILTRA_CORPUS_DIR << ": its files did not run";
}

TEST_F(Recycle, ThreadsSharingOneBinGiveTheDecodeOfAFreshProcess) {
    recycle_bin bin;
    recycle_open(&bin, 64u << 20);
    soil(&bin);
    const int threads = 4;
    std::vector<std::vector<Outcome>> got(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            recycle_bin *old = codec_use_bin(&bin);
            // Each thread starts elsewhere in the list, twice round.
            size_t n = all.size();
            got[(size_t)t].resize(n);
            for (size_t k = 0; k < 2 * n; k++) {
                size_t i = (k + (size_t)t * n / threads) % n;
                got[(size_t)t][i] = decode(all[i]);
                if (!(got[(size_t)t][i] == want[i])) break;  // reported below
            }
            codec_use_bin(old);
        });
    for (std::thread &th : pool) th.join();
    for (int t = 0; t < threads; t++)
        for (size_t i = 0; i < all.size(); i++)
            EXPECT_EQ(got[(size_t)t][i], want[i]) << "thread " << t << ", input " << i;
    recycle_close(&bin);
}

TEST(RecycleBin, KeepsWithinItsBoundsAndHandsBackOnlyWhatFits) {
    recycle_bin bin;
    const size_t limit = 4u << 20;
    recycle_open(&bin, limit);
    recycle_bin *old = codec_use_bin(&bin);

    // Small blocks, and blocks above the limit, are freed at once.
    recycle_free(&bin, malloc(1000));
    recycle_free(&bin, malloc(limit + 1));
    EXPECT_EQ(bin.count, 0);

    // A kept block comes back only for a request it holds at most twice over.
    void *kept = malloc(300 << 10);
    recycle_free(&bin, kept);
    ASSERT_EQ(bin.count, 1);
    void *small = codec_block(100 << 10), *large = codec_block(400 << 10);
    EXPECT_NE(small, kept);
    EXPECT_NE(large, kept);
    void *fits = codec_block(200 << 10);
    EXPECT_EQ(fits, kept);
    EXPECT_EQ(bin.count, 0);
    EXPECT_EQ(bin.total, 0u);
    free(small), free(large);  // plain malloc blocks, from the bin or not
    codec_release(fits);

    // Past the limit the oldest blocks go first: the bin holds the last ones.
    std::vector<void *> put;
    for (int i = 0; i < 40; i++) {
        put.push_back(malloc(256 << 10));
        recycle_free(&bin, put.back());
        EXPECT_LE(bin.total, limit);
    }
    ASSERT_GT(bin.count, 0);
    size_t first = put.size() - (size_t)bin.count;
    for (int i = 0; i < bin.count; i++) EXPECT_EQ(bin.blocks[i], put[first + (size_t)i]);
    recycle_close(&bin);

    // At most RECYCLE_SLOTS blocks, whatever the limit.
    recycle_open(&bin, (size_t)1 << 40);
    for (int i = 0; i < RECYCLE_SLOTS + 20; i++) recycle_free(&bin, malloc(64 << 10));
    EXPECT_EQ(bin.count, RECYCLE_SLOTS);
    codec_use_bin(old);
    recycle_close(&bin);
}
