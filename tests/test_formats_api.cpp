// WebP, GIF, HEIC and AVIF through the public calls: recognised by
// signature from files and memory, probed, decoded to the reference
// decoders' pixels; the documented message for hostile files; WebP output
// by extension and by format with its options; names of unwritable formats
// refused before any input is read.
#include "formats_support.h"

#include <errno.h>

namespace {

// One input decoded through the library: concat of that image alone into
// raw RGBA in memory. width 0 on failure.
Image decode(const quiltra_image &in) {
    quiltra_output out = {NULL, QUILTRA_FORMAT_RGBA, NULL, 0, 0, 0};
    if (!quiltra_concat_ex(&in, 1, &out, 0, NULL)) return Image{};
    Image im{out.width, out.height, Pixels((uint8_t *)out.data, (uint8_t *)out.data + out.size)};
    quiltra_free(out.data);
    return im;
}

class FormatsApi : public Scratch {
protected:
    Image photo;
    std::string source;
    void SetUp() override {
        Scratch::SetUp();
        photo = Image{48, 32, Pixels(48 * 32 * 4)};
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 48; x++) {
                uint8_t *p = photo.at(x, y);
                p[0] = (uint8_t)(x * 5), p[1] = (uint8_t)(y * 7), p[2] = (uint8_t)(90 + x), p[3] = (uint8_t)(255 - x * 2);
            }
        source = write_png("source.png", photo);
    }
    // Runs a maker with {src} and {out} filled in; the file, or "" when the
    // tool is missing or fails.
    std::string make(const char *tool, std::string cmd, const std::string &name) {
        if (!have_tool(tool)) return "";
        std::string out = path(name);
        for (size_t at; (at = cmd.find("{src}")) != std::string::npos;) cmd.replace(at, 5, "'" + source + "'");
        for (size_t at; (at = cmd.find("{out}")) != std::string::npos;) cmd.replace(at, 5, "'" + out + "'");
        return run_quiet(cmd) ? out : "";
    }
};

struct MadeFile {
    const char *name, *tool, *command, *file;
    int format;
    const char *reference;  // "dwebp", "pillow" or "heif-convert"
};

const MadeFile k_files[] = {
    {"webp_lossy", "cwebp", "cwebp -quiet -q 70 {src} -o {out}", "a.webp", QUILTRA_FORMAT_WEBP, "dwebp"},
    {"webp_lossless", "cwebp", "cwebp -quiet -lossless -exact {src} -o {out}", "a.webp", QUILTRA_FORMAT_WEBP,
     "dwebp"},
    {"webp_animated", "img2webp", "img2webp -loop 0 -lossy {src} -lossless {src} -o {out}", "a.webp",
     QUILTRA_FORMAT_WEBP, "pillow"},
    {"gif", "convert", "convert {src} -alpha off -colors 40 {out}", "a.gif", QUILTRA_FORMAT_GIF, "pillow"},
    {"heic", "heif-enc", "heif-enc -q 60 {src} -o {out}", "a.heic", QUILTRA_FORMAT_HEIC, "heif-convert"},
    {"avif", "convert", "convert {src} -alpha off {out}", "a.avif", QUILTRA_FORMAT_AVIF, "heif-convert"},
};

class FormatsApiFiles : public FormatsApi, public ::testing::WithParamInterface<MadeFile> {};

// From a file and from memory alike: probe's format and sides, and the
// reference decoder's pixels (GIF: Pillow's visible ones).
TEST_P(FormatsApiFiles, ProbeAndDecodeFromFileAndMemory) {
    const MadeFile &c = GetParam();
    std::string file = make(c.tool, c.command, c.file);
    if (file.empty()) GTEST_SKIP() << c.tool << " missing or failed: skipped";
    Image want;
    std::string ref = c.reference;
    if (ref == "pillow") {
        SKIP_WITHOUT_PILLOW();
        want = pillow_rgba(file, dir);
    } else if (ref == "dwebp") {
        SKIP_WITHOUT_TOOL("dwebp");
        ASSERT_TRUE(run_quiet("dwebp -pam '" + file + "' -o '" + path("ref.pam") + "'"));
        want = read_pam(path("ref.pam"));
    } else {
        SKIP_WITHOUT_TOOL("heif-convert");
        ASSERT_TRUE(run_quiet("heif-convert '" + file + "' '" + path("ref.png") + "'"));
        want = load(path("ref.png"));
    }
    ASSERT_GT(want.width, 0);
    std::vector<uint8_t> bytes = read_file(file);
    quiltra_image from_file = {file.c_str(), NULL, 0, 0, 0, 0};
    quiltra_image from_memory = {NULL, bytes.data(), bytes.size(), 0, 0, 0};
    for (const quiltra_image *in : {&from_file, &from_memory}) {
        int w = 0, h = 0, format = 0;
        ASSERT_TRUE(quiltra_probe(in, &w, &h, &format)) << last_error();
        EXPECT_EQ(format, c.format);
        EXPECT_EQ(w, 48);
        EXPECT_EQ(h, 32);
        quiltra_probe_info info = {sizeof info, 0, 0, 0, 0, 0, 0};
        ASSERT_TRUE(quiltra_probe_ex(in, &info));
        EXPECT_EQ(info.orientation, 1);
        Image got = decode(*in);
        ASSERT_EQ(got.width, 48) << last_error();
        if (c.format == QUILTRA_FORMAT_GIF) {
            for (size_t i = 0; i < got.pixels.size(); i += 4)
                if (!want.pixels[i + 3]) memset(&want.pixels[i], 0, 4), memset(&got.pixels[i], 0, 4);
        }
        EXPECT_TRUE(same_image(got, want));
    }
    // The plain functions read it too, and the fallback output format is
    // the input's where the library writes it, else PNG.
    std::string out = path("joined");
    const char *list[] = {file.c_str()};
    ASSERT_EQ(quiltra_concat(list, 1, out.c_str(), 0), 1) << last_error();
    EXPECT_EQ(kind(out), c.format == QUILTRA_FORMAT_WEBP ? "webp" : "png");
}

INSTANTIATE_TEST_SUITE_P(Made, FormatsApiFiles, ::testing::ValuesIn(k_files),
                         [](const ::testing::TestParamInfo<MadeFile> &i) { return std::string(i.param.name); });

// A HEIC whose irot box turns it: the operations see it upright, orient or
// not, and probe reports the turned sides with orientation 1.
TEST_F(FormatsApi, HeifTransformsAreApplied) {
    std::vector<uint8_t> turned = encode_heif(photo, 6, heif_compression_HEVC);
    if (turned.empty()) GTEST_SKIP() << "libheif has no HEVC encoder here";
    quiltra_image in = {NULL, turned.data(), turned.size(), 0, 0, 0};
    quiltra_probe_info info = {sizeof info, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(quiltra_probe_ex(&in, &info)) << last_error();
    EXPECT_EQ(info.width, 32);
    EXPECT_EQ(info.height, 48);
    EXPECT_EQ(info.orientation, 1);
    EXPECT_EQ(info.format, QUILTRA_FORMAT_HEIC);
    Image plain = decode(in);
    quiltra_options o = {};
    o.size = sizeof o, o.orient = 1;
    quiltra_output out = {NULL, QUILTRA_FORMAT_RGBA, NULL, 0, 0, 0};
    ASSERT_TRUE(quiltra_concat_ex(&in, 1, &out, 0, &o));
    EXPECT_EQ(out.width, 32);
    EXPECT_EQ(Pixels((uint8_t *)out.data, (uint8_t *)out.data + out.size), plain.pixels);
    quiltra_free(out.data);
}

// Hostile files through the operations: the loader's message with the
// module's reason, E_DECODE, nothing written.
TEST_F(FormatsApi, HostileFilesGiveTheDocumentedMessage) {
    const struct {
        const char *what;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"WebP header alone", std::string("RIFF\x10\0\0\0WEBPVP8L", 16), "cannot decode <memory #0> (truncated)"},
        {"WebP whose only chunk is unknown", std::string("RIFF\x0c\0\0\0WEBPXXXX\0\0\0\0", 20),
         "cannot decode <memory #0> (truncated)"},
        {"GIF screen alone", std::string("GIF89a\x02\0\x02\0\0\0\0", 13), "cannot decode <memory #0> (truncated)"},
        {"GIF without frames", std::string("GIF89a\x02\0\x02\0\0\0\0;", 14), "cannot decode <memory #0> (no frames)"},
        {"GIF of a huge screen", std::string("GIF89a\xff\xff\xff\xff\0\0\0;", 14),
         "cannot decode <memory #0> (too large)"},
        {"HEIF ftyp alone", std::string("\0\0\0\x14" "ftypheic\0\0\0\0mif1", 20),
         "cannot decode <memory #0> (invalid file)"},
        {"AVIF ftyp alone", std::string("\0\0\0\x14" "ftypavif\0\0\0\0mif1", 20),
         "cannot decode <memory #0> (invalid file)"},
    };
    for (const auto &c : cases) {
        quiltra_image in = {NULL, c.bytes.data(), c.bytes.size(), 0, 0, 0};
        std::string out = path("out.png");
        quiltra_output o = {out.c_str(), 0, NULL, 0, 0, 0};
        EXPECT_EQ(quiltra_concat_ex(&in, 1, &o, 0, NULL), 0) << c.what;
        EXPECT_EQ(last_error(), c.message) << c.what;
        EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_DECODE) << c.what;
        EXPECT_FALSE(exists(out)) << c.what;
        int w, h, f;
        EXPECT_EQ(quiltra_probe(&in, &w, &h, &f), 0) << c.what;
        EXPECT_EQ(last_error(), c.message) << c.what << " (probe)";
    }
}

// max_pixels holds for the new formats too, from their declared sides and
// before they are decoded.
TEST_F(FormatsApi, MaxPixelsHoldsForTheNewFormats) {
    quiltra_image raw = {NULL, photo.pixels.data(), photo.pixels.size(), photo.width, photo.height, 0};
    quiltra_output mem = {NULL, QUILTRA_FORMAT_WEBP, NULL, 0, 0, 0};
    ASSERT_TRUE(quiltra_concat_ex(&raw, 1, &mem, 0, NULL)) << last_error();
    std::string webp((const char *)mem.data, mem.size);
    quiltra_free(mem.data);
    std::vector<uint8_t> heic = encode_heif(photo, 1, heif_compression_HEVC);
    const std::string gif("GIF89a\x30\x00\x20\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
                          ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 35);
    std::vector<std::string> files = {webp, gif};
    if (!heic.empty()) files.push_back(std::string(heic.begin(), heic.end()));
    for (const std::string &f : files) {
        quiltra_image in = {NULL, f.data(), f.size(), 0, 0, 0};
        quiltra_options o = {};
        o.size = sizeof o, o.max_pixels = 48 * 32 - 1;
        quiltra_output out = {NULL, QUILTRA_FORMAT_RGBA, NULL, 0, 0, 0};
        EXPECT_EQ(quiltra_concat_ex(&in, 1, &out, 0, &o), 0);
        EXPECT_EQ(last_error(), "concat: <memory #0> is 1536 pixels, above max_pixels (1535)");
        EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_LIMIT);
        o.max_pixels = 48 * 32;
        EXPECT_EQ(quiltra_concat_ex(&in, 1, &out, 0, &o), 1) << last_error();
        quiltra_free(out.data);
    }
}

// ---------------------------------------------------------------------------
// WebP output.

std::string webp_of(const Image &im, const quiltra_options *o, int *ok) {
    quiltra_image in = {NULL, im.pixels.data(), im.pixels.size(), im.width, im.height, 0};
    quiltra_output out = {NULL, QUILTRA_FORMAT_WEBP, NULL, 0, 0, 0};
    *ok = quiltra_concat_ex(&in, 1, &out, 0, o);
    std::string s = *ok ? std::string((const char *)out.data, out.size) : "";
    quiltra_free(out.data);
    return s;
}

TEST_F(FormatsApi, WebpOutputLosslessExactLossyWithinPsnr) {
    quiltra_options o = {};
    o.size = sizeof o, o.webp_lossless = 1;
    int ok = 0;
    std::string lossless = webp_of(photo, &o, &ok);
    ASSERT_TRUE(ok) << last_error();
    quiltra_image back = {NULL, lossless.data(), lossless.size(), 0, 0, 0};
    EXPECT_TRUE(same_image(decode(back), photo));
    std::string p = write_bytes("lossless.webp", lossless);
    if (have_tool("dwebp")) {
        ASSERT_TRUE(run_quiet("dwebp -pam '" + p + "' -o '" + path("d.pam") + "'"));
        EXPECT_TRUE(same_image(read_pam(path("d.pam")), photo));
    }
    if (have_pillow()) {
        EXPECT_TRUE(same_image(pillow_rgba(p, dir), photo));
    }

    // Lossy at the default quality: alpha exact, colour of this smooth
    // picture within 30 dB where it is visible.
    std::string lossy = webp_of(photo, NULL, &ok);
    ASSERT_TRUE(ok) << last_error();
    quiltra_image lossy_in = {NULL, lossy.data(), lossy.size(), 0, 0, 0};
    Image got = decode(lossy_in);
    ASSERT_EQ(got.width, photo.width);
    Image a = photo, b = got;
    for (size_t i = 0; i < a.pixels.size(); i += 4) {
        EXPECT_EQ(b.pixels[i + 3], a.pixels[i + 3]);
        a.pixels[i + 3] = b.pixels[i + 3] = 255;
    }
    EXPECT_GE(psnr(a, b), 30.0);
    o.webp_lossless = 0, o.webp_quality = 80;
    EXPECT_EQ(webp_of(photo, &o, &ok), lossy) << "webp_quality 0 is 80";
    o.webp_quality = 20;
    EXPECT_LT(webp_of(photo, &o, &ok).size(), lossy.size());
}

// By extension from the plain functions, by format into a file of any
// name, the same bytes on every thread count, and the option's range.
TEST_F(FormatsApi, WebpOutputByExtensionFormatAndThreads) {
    std::string a = write_png("a.png", photo), b = write_bmp("b.bmp", photo);
    std::string out = path("sheet.WebP");
    const char *list[] = {a.c_str(), b.c_str(), a.c_str()};
    ASSERT_EQ(quiltra_grid(list, 3, out.c_str(), 2, 40), 1) << last_error();
    EXPECT_EQ(kind(out), "webp");
    std::vector<uint8_t> one = read_file(out);
    quiltra_image in[3] = {{a.c_str(), NULL, 0, 0, 0, 0}, {b.c_str(), NULL, 0, 0, 0, 0},
                           {a.c_str(), NULL, 0, 0, 0, 0}};
    quiltra_options o = {};
    o.size = sizeof o, o.threads = 4;
    std::string named = path("sheet.out");
    quiltra_output to_file = {named.c_str(), QUILTRA_FORMAT_WEBP, NULL, 0, 0, 0};
    ASSERT_EQ(quiltra_grid_ex(in, 3, &to_file, 2, 40, &o), 1) << last_error();
    EXPECT_EQ(read_file(named), one);
    o.webp_quality = 101;
    EXPECT_EQ(quiltra_grid_ex(in, 3, &to_file, 2, 40, &o), 0);
    EXPECT_EQ(last_error(), "grid: webp_quality must be 0..100");
    EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_ARGUMENT);
    // Beyond WebP's sides: the writer's limit, EFBIG.
    Image wide = solid(16384, 1, 1, 2, 3, 255);
    quiltra_image w = {NULL, wide.pixels.data(), wide.pixels.size(), wide.width, 1, 0};
    quiltra_output mem = {NULL, QUILTRA_FORMAT_WEBP, NULL, 0, 0, 0};
    EXPECT_EQ(quiltra_concat_ex(&w, 1, &mem, 0, NULL), 0);
    EXPECT_EQ(last_error(), "concat: cannot write <memory> (WebP takes at most 16383 pixels a side)");
    EXPECT_EQ(quiltra_last_errno(), EFBIG);
}

// Names of formats the library cannot write: refused by every operation
// before any input is read (the inputs here do not exist), with or without
// options; a format given as a value writes that format under the name.
TEST_F(FormatsApi, UnwritableNamesAreRefusedFirst) {
    std::string missing = path("missing.png");
    for (const char *ext : {"tif", "TIFF", "gif", "avif", "heic", "heif", "jxl", "jp2", "psd"}) {
        std::string out = path(std::string("out.") + ext);
        std::string want_tail = std::string(": cannot write .") + ext + " files: " + out;
        const char *list[] = {missing.c_str()};
        EXPECT_EQ(quiltra_overlay(missing.c_str(), missing.c_str(), out.c_str(), 0, 0, 1.0f), 0);
        EXPECT_EQ(last_error(), "overlay" + want_tail);
        EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_ARGUMENT);
        EXPECT_EQ(quiltra_blend(missing.c_str(), missing.c_str(), out.c_str(), 0.5f), 0);
        EXPECT_EQ(last_error(), "blend" + want_tail);
        EXPECT_EQ(quiltra_concat(list, 1, out.c_str(), 0), 0);
        EXPECT_EQ(last_error(), "concat" + want_tail);
        EXPECT_EQ(quiltra_grid(list, 1, out.c_str(), 1, 8), 0);
        EXPECT_EQ(last_error(), "grid" + want_tail);
        quiltra_image in = {missing.c_str(), NULL, 0, 0, 0, 0};
        quiltra_output o = {out.c_str(), 0, NULL, 0, 0, 0};
        EXPECT_EQ(quiltra_resize_ex(&in, &o, 8, 8, NULL), 0);
        EXPECT_EQ(last_error(), "resize" + want_tail);
        EXPECT_FALSE(exists(out));
    }
    std::string a = write_png("a.png", photo), out = path("picture.gif");
    quiltra_image in = {a.c_str(), NULL, 0, 0, 0, 0};
    quiltra_output o = {out.c_str(), QUILTRA_FORMAT_PNG, NULL, 0, 0, 0};
    ASSERT_EQ(quiltra_concat_ex(&in, 1, &o, 0, NULL), 1) << last_error();
    EXPECT_EQ(kind(out), "png");
}

}  // namespace
