// quiltra_probe: the size and format of every format from a file and from
// memory, raw inputs, NULL out pointers, the loader's messages and codes,
// and hostile files: no crash, and the decoded size wherever both succeed.
#include "support.h"

#include <errno.h>
#include <ftw.h>

namespace {

// The decoded size through the library itself: the file as a one-image
// concat into raw pixels.
bool decoded_size(const quiltra_image &im, int *w, int *h) {
    // The call fills `out`, and its data is freed here with quiltra_free. The sides live in `out`
    // itself, so they are still readable after the free. On failure w and h stay as they were and
    // the library's last error is left for the caller.
    quiltra_output out = {NULL, QUILTRA_RGBA, NULL, 0, 0, 0};
    if (!quiltra_concat_ex(&im, 1, &out, 0, nullptr)) return false;
    quiltra_free(out.data);
    *w = out.width, *h = out.height;
    return true;
}

using Probe = Scratch;

// The sides differ, 13 x 7, so a probe that swapped width and height would fail.
TEST_F(Probe, EveryFormatFromFileAndMemory) {
    Image im = pattern(13, 7);
    struct Case {
        std::string file;
        int format;
    } cases[] = {{write_png("a.png", im), QUILTRA_PNG},
                 {write_bmp("a.bmp", im), QUILTRA_BMP},
                 {write_jpg("a.jpg", im), QUILTRA_JPEG},
                 {write_bytes("a24.bmp", bmp24_bytes(im)), QUILTRA_BMP}};
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes = read_file(c.file);
        // The same bytes once by path and once from memory. Zero sides mark the data as encoded;
        // the raw input further down gives its sides instead. Both forms only point into c.file
        // and bytes, which must outlive the loop.
        quiltra_image forms[] = {{c.file.c_str(), NULL, 0, 0, 0, 0}, {NULL, bytes.data(), bytes.size(), 0, 0, 0}};
        for (const quiltra_image &f : forms) {
            int w = 0, h = 0, format = 0;
            ASSERT_EQ(quiltra_probe(&f, &w, &h, &format), 1) << c.file << ": " << last_error();
            EXPECT_EQ(w, 13);
            EXPECT_EQ(h, 7);
            EXPECT_EQ(format, c.format);
            EXPECT_EQ(last_error(), "");
            // Each out pointer is optional, alone or together with the others.
            EXPECT_EQ(quiltra_probe(&f, NULL, NULL, NULL), 1);
            EXPECT_EQ(quiltra_probe(&f, NULL, &h, NULL), 1);
        }
    }
    Image raw = pattern(3, 2);
    // Raw pixels need no header: 3 x 2 at 4 bytes each is 24 bytes, with stride 0 for tightly
    // packed rows.
    quiltra_image r = {NULL, raw.pixels.data(), raw.pixels.size(), 3, 2, 0};
    int w = 0, h = 0, format = 0;
    ASSERT_EQ(quiltra_probe(&r, &w, &h, &format), 1);
    EXPECT_EQ(w * 10 + h, 32);
    EXPECT_EQ(format, QUILTRA_RGBA);
}

// A file that declares a huge size is probed without decoding it.
TEST_F(Probe, HeaderOnly) {
    std::string here = __FILE__;
    std::string big = here.substr(0, here.rfind('/')) + "/crashers/bmp-16384-square-header.bmp";
    if (!exists(big)) GTEST_SKIP() << "no " << big;
    quiltra_image f = {big.c_str(), NULL, 0, 0, 0, 0};
    int w = 0, h = 0, format = 0;
    // Either outcome passes, but a refusal must name this file: rfind with position 0 makes the
    // check a prefix match.
    if (quiltra_probe(&f, &w, &h, &format)) {
        EXPECT_EQ(w, 16384);
        EXPECT_EQ(format, QUILTRA_BMP);
    } else {
        EXPECT_EQ(last_error().rfind("cannot decode " + big + " (", 0), 0u) << last_error();
    }
}

TEST_F(Probe, FailuresCarryTheLoadersMessagesAndCodes) {
    std::string missing = path("missing.png");
    std::string text = write_bytes("text.jpg", "plain text");
    // The explicit length keeps the NUL bytes: 8 of signature, 4 of chunk length, 4 of type and 2
    // of the 4 width bytes make 18, so the header ends inside the width.
    std::string cut = write_bytes("cut.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0", 18));
    std::vector<uint8_t> px(8);
    // Exactly one 2 x 1 image: 4 * 2 = 8 bytes. As 2 x 2 with stride 0 it would need 8 * 1 + 8 =
    // 16, which is the "shorter than" case below.
    struct Case {
        quiltra_image im;
        std::string message;
        // An err of -1 leaves errno unchecked for that case.
        int code, err;
    } cases[] = {
        {{NULL, NULL, 0, 0, 0, 0}, "probe: NULL image", QUILTRA_E_ARGUMENT, 0},
        {{missing.c_str(), NULL, 0, 0, 0, 0}, "cannot read " + missing, QUILTRA_E_READ, ENOENT},
        {{dir.c_str(), NULL, 0, 0, 0, 0}, "cannot read " + dir, QUILTRA_E_READ, -1},
        {{text.c_str(), NULL, 0, 0, 0, 0}, "unsupported image format: " + text, QUILTRA_E_FORMAT, 0},
        {{cut.c_str(), NULL, 0, 0, 0, 0}, "cannot decode " + cut + " (", QUILTRA_E_DECODE, 0},
        {{NULL, px.data(), 0, 0, 0, 0}, "cannot read <memory #0>", QUILTRA_E_READ, 0},
        {{NULL, "BMxx", 4, 0, 0, 0}, "cannot decode <memory #0> (", QUILTRA_E_DECODE, 0},
        {{NULL, px.data(), px.size(), 2, 1, 0}, "", QUILTRA_OK, 0},
        {{NULL, px.data(), px.size(), 2, 2, 0}, "probe: <memory #0>: raw data shorter than stride * (height - 1) + 4 * width", QUILTRA_E_ARGUMENT, 0},
        {{NULL, px.data(), px.size(), 1, 0, 0}, "probe: <memory #0>: raw sides must be >= 1", QUILTRA_E_ARGUMENT, 0},
    };
    for (const Case &c : cases) {
        int w = -5;
        int ok = quiltra_probe(&c.im, &w, NULL, NULL);
        EXPECT_EQ(ok, c.code == QUILTRA_OK) << c.message;
        // Only the start is compared, so a message ending in "(" leaves the decoder's reason open.
        EXPECT_EQ(last_error().substr(0, c.message.size()), c.message);
        EXPECT_EQ(quiltra_last_error_code(), c.code) << c.message;
        if (c.err >= 0) {
            EXPECT_EQ(quiltra_last_errno(), c.err) << c.message;
        }
        if (!ok) {
            EXPECT_EQ(w, -5) << "untouched on failure";
        }
    }
    // A null image pointer gives the same message as an image with neither path nor data.
    EXPECT_EQ(quiltra_probe(nullptr, NULL, NULL, NULL), 0);
    EXPECT_EQ(last_error(), "probe: NULL image");
}

// Every hostile file kept by the tests, and the corpus when it is there:
// probe never crashes, and where both it and the decode succeed they agree.
TEST_F(Probe, AgreesWithTheDecoderOnHostileFilesAndTheCorpus) {
    std::string here = __FILE__;
    std::vector<std::string> s_found = files_under(here.substr(0, here.rfind('/')) + "/crashers");
    bool corpus = !corpus_dir().empty();
    if (corpus)
        for (const std::string &f : files_under(corpus_dir())) s_found.push_back(f);
    int both = 0, probe_only = 0;
    for (const std::string &f : s_found) {
        quiltra_image im = {f.c_str(), NULL, 0, 0, 0, 0};
        int pw = 0, ph = 0, format = 0, dw = 0, dh = 0;
        int probed = quiltra_probe(&im, &pw, &ph, &format);
        // Copied now because the decode below can replace the library's last error.
        std::string probe_msg = last_error();
        bool decoded = decoded_size(im, &dw, &dh);
        if (probed) {
            EXPECT_TRUE(pw >= 0 && ph >= 0) << f << ": " << pw << " x " << ph;
        }
        // The range check relies on the encoded formats having consecutive values from
        // QUILTRA_JPEG to QUILTRA_BMP.
        if (probed && decoded) {
            both++;
            EXPECT_EQ(pw, dw) << f;
            EXPECT_EQ(ph, dh) << f;
            EXPECT_TRUE(format >= QUILTRA_JPEG && format <= QUILTRA_BMP) << f;
        } else if (probed) {
            // Not a failure: a header can be readable while the data after it is broken.
            probe_only++;
        } else {
            // What the probe refuses, the decode refuses with the same text.
            EXPECT_FALSE(decoded) << f << ": " << probe_msg;
            // Probe and decode may give different reasons for a "cannot decode" refusal, so only
            // the other messages, such as an unsupported format, must match exactly.
            if (probe_msg.rfind("cannot decode", 0) != 0) {
                EXPECT_EQ(last_error(), probe_msg) << f;
            }
        }
    }
    printf("probe and decode agree on %d files; %d probe but do not decode\n", both, probe_only);
    // The skip returns from the test, so the minimum below applies only with the corpus; the
    // checks in the loop have already run either way.
    if (!corpus) GTEST_SKIP() << "no corpus at " << corpus_root() << ": only the kept hostile files ran";
    EXPECT_GT(both, 100);
}

}  // namespace
