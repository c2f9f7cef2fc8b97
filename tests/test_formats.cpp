// The WebP, GIF, HEIC and AVIF decoders and the WebP encoder, on files that
// Debian's own encoders make in the test: pixels against Pillow or the
// format's reference decoder (dwebp, heif-convert), lossless exactly;
// HEIF transforms against the library's own orientation rules; WebP output
// read back by libwebp, dwebp and Pillow.
#include "formats_support.h"

#include <errno.h>

#include <libheif/heif.h>

#include "exif.h"
#include "gif_guard.h"
#include "heif.h"
#include "codec.h"
#include "guard.h"
#include "load.h"
#include "webp.h"

namespace {

enum Decoder { WEBP, GIF, HEIF };
enum Reference { SOURCE, DWEBP, PILLOW, HEIF_CONVERT };

// Decodes a file with the module of its format; width 0 and *why on failure.
Image decode_with(Decoder d, const std::vector<uint8_t> &b, const char **why) {
    int w = 0, h = 0;
    unsigned char *p = NULL;
    if (d == WEBP) p = webp_decode(b.data(), b.size(), 0, &w, &h, why);
    if (d == HEIF) p = heif_decode_bytes(b.data(), b.size(), 0, &w, &h, why);
    if (d == GIF) {
        uint64_t sw = 0, sh = 0;
        *why = guard_gif(b.data(), b.size(), &sw, &sh);
        decode_guard g = {NULL, 0, sw, sh};
        if (!*why) p = codec_decode(b.data(), (int)b.size(), decode_budget(&g, b.size()), &w, &h, why);
    }
    if (!p) return Image{};
    Image im{w, h, Pixels(p, p + (size_t)w * h * 4)};
    free(p);
    return im;
}

// Colour only where a pixel is visible: a fully transparent pixel's colour
// is not part of the picture (GIF readers differ there).
Image visible(Image im) {
    for (size_t i = 0; i < im.pixels.size(); i += 4)
        if (!im.pixels[i + 3]) memset(&im.pixels[i], 0, 4);
    return im;
}

class Formats : public Scratch {
protected:
    // The sources: a smooth opaque picture, the same with graded alpha, the
    // same with alpha only 0 or 255 (for GIF), and a second frame.
    std::string opaque, alpha, binary, second;
    Image opaque_im, alpha_im;
    void SetUp() override {
        Scratch::SetUp();
        opaque_im = Image{40, 30, Pixels(40 * 30 * 4)};
        for (int y = 0; y < 30; y++)
            for (int x = 0; x < 40; x++) {
                uint8_t *p = opaque_im.at(x, y);
                p[0] = (uint8_t)(x * 6), p[1] = (uint8_t)(y * 8), p[2] = (uint8_t)(128 + x - y), p[3] = 255;
            }
        alpha_im = opaque_im;
        Image bin = opaque_im, other = opaque_im;
        for (int y = 0; y < 30; y++)
            for (int x = 0; x < 40; x++) {
                alpha_im.at(x, y)[3] = (uint8_t)(x * 255 / 39);
                bin.at(x, y)[3] = (x + y) % 7 ? 255 : 0;
                other.at(x, y)[0] = (uint8_t)(255 - x * 6);
            }
        opaque = write_png("opaque.png", opaque_im);
        alpha = write_png("alpha.png", alpha_im);
        binary = write_png("binary.png", bin);
        second = write_png("second.png", other);
    }
    std::string expand(std::string cmd, const std::string &out) const {
        const std::pair<const char *, std::string> names[] = {
            {"{opaque}", opaque}, {"{alpha}", alpha}, {"{binary}", binary}, {"{second}", second},
            {"{out}", out}, {"{dir}", dir}};
        for (const auto &n : names)
            for (size_t at; (at = cmd.find(n.first)) != std::string::npos;)
                cmd.replace(at, strlen(n.first), "'" + n.second + "'");
        return cmd;
    }
};

struct DecodeCase {
    const char *name;
    const char *tool;     // the encoder that must be installed
    const char *command;  // makes {out}
    const char *file;
    Decoder decoder;
    Reference reference;
    const char *source;   // for SOURCE: the PNG the file holds exactly
    int tolerance;        // largest channel difference allowed
    bool visible_only;    // compare no colour under alpha 0
};

// Lossless files must give their source exactly; lossy ones the reference
// decoder's pixels exactly (the same libwebp and libheif do the work), and
// GIF Pillow's visible pixels exactly. img2webp has no -exact: its
// lossless frame keeps only the visible colour.
const DecodeCase k_decode[] = {
    {"webp_lossy", "cwebp", "cwebp -quiet -q 75 {opaque} -o {out}", "a.webp", WEBP, DWEBP, NULL, 0, false},
    {"webp_lossy_pillow", "cwebp", "cwebp -quiet -q 75 {opaque} -o {out}", "a.webp", WEBP, PILLOW, NULL, 0, false},
    {"webp_lossy_alpha", "cwebp", "cwebp -quiet -q 60 {alpha} -o {out}", "a.webp", WEBP, DWEBP, NULL, 0, false},
    {"webp_lossless_alpha", "cwebp", "cwebp -quiet -lossless -exact {alpha} -o {out}", "a.webp", WEBP,
     SOURCE, "alpha.png", 0, false},
    {"webp_lossless_pillow", "cwebp", "cwebp -quiet -lossless -exact {alpha} -o {out}", "a.webp", WEBP,
     PILLOW, NULL, 0, false},
    {"webp_animated_first_frame", "img2webp",
     "img2webp -loop 0 -lossless {alpha} -lossy {second} -o {out}", "a.webp", WEBP, SOURCE, "alpha.png", 0, true},
    {"webp_from_gif", "gif2webp", "convert {binary} {dir}/in.gif && gif2webp -quiet {dir}/in.gif -o {out}",
     "a.webp", WEBP, PILLOW, NULL, 0, false},
    {"gif", "convert", "convert {opaque} -colors 64 {out}", "a.gif", GIF, PILLOW, NULL, 0, true},
    {"gif87a_interlaced", "convert", "convert {opaque} -colors 16 -interlace GIF GIF87:{out}", "a.gif", GIF,
     PILLOW, NULL, 0, true},
    {"gif_transparent", "convert", "convert {binary} -colors 32 {out}", "a.gif", GIF, PILLOW, NULL, 0, true},
    {"gif_animated_first_frame", "convert", "convert -delay 10 {binary} {second} {out}", "a.gif", GIF,
     PILLOW, NULL, 0, true},
    {"heic", "heif-enc", "heif-enc -q 70 {opaque} -o {out}", "a.heic", HEIF, HEIF_CONVERT, NULL, 0, false},
    {"heic_alpha", "heif-enc", "heif-enc -q 70 {alpha} -o {out}", "a.heic", HEIF, HEIF_CONVERT, NULL, 0, false},
    // heif-enc -A fails on every PNG with alpha here (libaom 3.6), and
    // without alpha except with chroma=422; ImageMagick's own settings work.
    {"avif_heif_enc", "heif-enc", "heif-enc -A -p chroma=422 {opaque} -o {out}", "a.avif", HEIF,
     HEIF_CONVERT, NULL, 0, false},
    {"avif_convert", "convert", "convert {opaque} {out}", "a.avif", HEIF, HEIF_CONVERT, NULL, 0, false},
};

class FormatsDecode : public Formats, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(FormatsDecode, MatchesReference) {
    const DecodeCase &c = GetParam();
    SKIP_WITHOUT_TOOL(c.tool);
    if (strstr(c.command, "convert ")) SKIP_WITHOUT_TOOL("convert");
    std::string file = path(c.file);
    ASSERT_TRUE(run_quiet(expand(c.command, file))) << expand(c.command, file);
    const char *why = NULL;
    Image got = decode_with(c.decoder, read_file(file), &why);
    ASSERT_GT(got.width, 0) << "decode failed: " << (why ? why : "?");

    Image want;
    switch (c.reference) {
    case SOURCE: want = load(path(c.source)); break;
    case DWEBP:
        SKIP_WITHOUT_TOOL("dwebp");
        ASSERT_TRUE(run_quiet("dwebp -pam '" + file + "' -o '" + path("ref.pam") + "'"));
        want = read_pam(path("ref.pam"));
        break;
    case PILLOW:
        SKIP_WITHOUT_PILLOW();
        want = pillow_rgba(file, dir);
        break;
    case HEIF_CONVERT:
        SKIP_WITHOUT_TOOL("heif-convert");
        ASSERT_TRUE(run_quiet("heif-convert '" + file + "' '" + path("ref.png") + "'"));
        want = load(path("ref.png"));
        break;
    }
    ASSERT_GT(want.width, 0) << "the reference could not read " << file;
    if (c.visible_only) got = visible(got), want = visible(want);
    EXPECT_LE(max_difference(got, want), c.tolerance) << same_image(got, want).message();
}

INSTANTIATE_TEST_SUITE_P(Files, FormatsDecode, ::testing::ValuesIn(k_decode),
                         [](const ::testing::TestParamInfo<DecodeCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// HEIF transforms: one picture encoded with each orientation as irot/imir
// boxes (the encoder's bitstream is the same each time), decoded, must equal
// the orientation-1 decode turned by the library's EXIF rules.

struct TransformCase {
    const char *name;
    heif_compression_format format;
};

class FormatsTransform : public Formats, public ::testing::WithParamInterface<TransformCase> {};

TEST_P(FormatsTransform, EveryOrientationAsTheExifRules) {
    Image src{20, 12, Pixels(20 * 12 * 4)};
    for (int y = 0; y < 12; y++)
        for (int x = 0; x < 20; x++) {
            uint8_t *p = src.at(x, y);
            p[0] = (uint8_t)(x * 12), p[1] = (uint8_t)(y * 20), p[2] = 60, p[3] = (uint8_t)(100 + x * 7);
        }
    std::vector<uint8_t> upright = encode_heif(src, 1, GetParam().format);
    if (upright.empty()) GTEST_SKIP() << "libheif has no " << GetParam().name << " encoder here";
    const char *why = NULL;
    Image base = decode_with(HEIF, upright, &why);
    ASSERT_EQ(base.width, 20) << (why ? why : "");
    for (int o = 2; o <= 8; o++) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        std::vector<uint8_t> file = encode_heif(src, o, GetParam().format);
        Image got = decode_with(HEIF, file, &why);
        int w = 0, h = 0;
        unsigned char *turned = orient_pixels(base.pixels.data(), base.width, base.height, o, &w, &h);
        ASSERT_NE(turned, nullptr);
        Image want{w, h, Pixels(turned, turned + (size_t)w * h * 4)};
        free(turned);
        EXPECT_TRUE(same_image(got, want));
        int pw = 0, ph = 0;
        ASSERT_TRUE(heif_probe_bytes(file.data(), file.size(), &pw, &ph, &why));
        EXPECT_EQ(pw, w);
        EXPECT_EQ(ph, h);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, FormatsTransform,
                         ::testing::Values(TransformCase{"HEVC", heif_compression_HEVC},
                                           TransformCase{"AV1", heif_compression_AV1}),
                         [](const ::testing::TestParamInfo<TransformCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// WebP output.

std::vector<uint8_t> encode_webp(const Image &im, int quality, int lossless, int *err) {
    std::vector<uint8_t> out;
    webp_settings s = {quality, lossless};
    auto put = [](void *context, const unsigned char *data, size_t size) {
        auto *v = (std::vector<uint8_t> *)context;
        v->insert(v->end(), data, data + size);
    };
    if (!webp_encode(im.width, im.height, im.pixels.data(), &s, put, &out, err)) out.clear();
    return out;
}

// Colour under alpha 0 varied too: lossless keeps it.
Image encode_source() {
    Image im{64, 48, Pixels(64 * 48 * 4)};
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++) {
            uint8_t *p = im.at(x, y);
            p[0] = (uint8_t)(x * 4), p[1] = (uint8_t)(y * 5), p[2] = (uint8_t)(200 - x - y);
            p[3] = x < 8 ? 0 : (uint8_t)(x * 4);
        }
    return im;
}

TEST_F(Formats, WebpLosslessRoundTripsExactly) {
    Image src = encode_source();
    int err = 0;
    std::vector<uint8_t> file = encode_webp(src, 0, 1, &err);
    ASSERT_FALSE(file.empty()) << err;
    const char *why = NULL;
    EXPECT_TRUE(same_image(decode_with(WEBP, file, &why), src));
    std::string p = write_bytes("out.webp", file.data(), file.size());
    if (have_tool("dwebp")) {
        ASSERT_TRUE(run_quiet("dwebp -pam '" + p + "' -o '" + path("d.pam") + "'"));
        EXPECT_TRUE(same_image(read_pam(path("d.pam")), src));
    }
    if (have_pillow()) {
        EXPECT_TRUE(same_image(pillow_rgba(p, dir), src));
    }
}

// Lossy at the default quality (80): at least 36 dB over the colour of the
// visible pixels of this smooth picture, and the alpha plane exact.
TEST_F(Formats, WebpLossyWithinPsnrAlphaExact) {
    Image src = encode_source();
    int err = 0;
    std::vector<uint8_t> file = encode_webp(src, 0, 0, &err);
    ASSERT_FALSE(file.empty()) << err;
    EXPECT_EQ(encode_webp(src, 80, 0, &err), file) << "quality 0 is 80";
    const char *why = NULL;
    Image got = decode_with(WEBP, file, &why);
    ASSERT_EQ(got.width, 64);
    Image a = src, b = got;
    for (size_t i = 0; i < a.pixels.size(); i += 4) {
        EXPECT_EQ(got.pixels[i + 3], src.pixels[i + 3]) << "alpha of pixel " << i / 4;
        a.pixels[i + 3] = b.pixels[i + 3] = 255;
        if (!src.pixels[i + 3]) memset(&a.pixels[i], 0, 3), memset(&b.pixels[i], 0, 3);
    }
    EXPECT_GE(psnr(a, b), 36.0);
    if (have_pillow()) {
        std::string p = write_bytes("out.webp", file.data(), file.size());
        EXPECT_TRUE(same_image(pillow_rgba(p, dir), got));
    }
}

// The bytes depend on the settings only: the same call twice gives the same
// file, and every documented refusal is EFBIG.
TEST_F(Formats, WebpEncoderIsDeterministicAndBounded) {
    Image src = encode_source();
    int err = 0;
    for (int lossless = 0; lossless <= 1; lossless++)
        EXPECT_EQ(encode_webp(src, 55, lossless, &err), encode_webp(src, 55, lossless, &err));
    EXPECT_NE(encode_webp(src, 30, 0, &err), encode_webp(src, 90, 0, &err));
    struct { int w, h, quality, lossless; } bad[] = {
        {0, 4, 0, 0}, {4, 0, 0, 0}, {WEBP_MAX_SIDE + 1, 1, 0, 0}, {1, WEBP_MAX_SIDE + 1, 0, 1},
        {4, 4, -1, 0}, {4, 4, 101, 0}, {4, 4, 0, 2}};
    Pixels px((size_t)4 * 4 * 4, 7);
    for (const auto &c : bad) {
        webp_settings s = {c.quality, c.lossless};
        err = 0;
        EXPECT_FALSE(webp_encode(c.w, c.h, px.data(), &s, [](void *, const unsigned char *, size_t) {}, NULL, &err));
        EXPECT_EQ(err, EFBIG) << c.w << " x " << c.h << " q " << c.quality;
    }
}

// The header read gives the decode's sides without decoding.
TEST_F(Formats, InfoMatchesDecode) {
    SKIP_WITHOUT_TOOL("img2webp");
    std::string file = path("a.webp");
    ASSERT_TRUE(run_quiet(expand("img2webp -loop 0 -lossless {alpha} -lossy {second} -o {out}", file)));
    std::vector<uint8_t> b = read_file(file);
    int w = 0, h = 0;
    const char *why = NULL;
    ASSERT_TRUE(webp_info(b.data(), b.size(), &w, &h, &why)) << why;
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 30);
}

// ---------------------------------------------------------------------------
// The old formats: over the third-party corpus, every file the sniffing of
// 0.2.0 (transcribed here) admitted as JPEG, PNG or BMP is admitted as the
// same format now, and every file it refused is refused or is one of the
// new formats by its signature. Their guards and decoder calls are the
// unchanged code behind that format code.

int old_sniff(const unsigned char *b, long size) {
    if (size < 2) return 0;
    if (b[0] == 0xFF) return b[1] == 0xD8 ? FORMAT_JPEG : 0;
    if (b[0] == 0x89) return size >= 8 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G' ? FORMAT_PNG : 0;
    if (b[0] == 'B') return b[1] == 'M' ? FORMAT_BMP : 0;
    return 0;
}

TEST(FormatsCorpus, OldFormatsAreSniffedAsBefore) {
    SKIP_WITHOUT_CORPUS("the sniffing comparison over the corpus");
    int files = 0;
    for (const std::string &f : files_under(corpus_dir())) {
        std::vector<uint8_t> b = read_bytes(f);
        int before = old_sniff(b.data(), (long)b.size()), now = sniff_format(b.data(), (long)b.size());
        if (before) {
            EXPECT_EQ(now, before) << f;
        } else if (now) {
            EXPECT_TRUE(now == FORMAT_WEBP || now == FORMAT_GIF || now == FORMAT_HEIC || now == FORMAT_AVIF)
                << f << " sniffed as " << now;
        }
        files++;
    }
    EXPECT_GT(files, 0);
}

}  // namespace
