// Test support for the WebP, GIF, HEIC and AVIF decoders: fixtures made by
// Debian's own encoders (cwebp, img2webp, gif2webp, ImageMagick, heif-enc)
// and reference pixels from Pillow or the format's own decoder (dwebp,
// heif-convert). A test whose tool is missing skips, naming it.
#pragma once

#include "support.h"

#include <math.h>
#include <stdio.h>

#include <string>

#include <libheif/heif.h>

// The Python with Pillow that the build found (empty when none).
#ifndef QUILTRA_PYTHON
#define QUILTRA_PYTHON ""
#endif

// 1 when the program is on PATH.
inline bool have_tool(const std::string &name) {
    std::string cmd = "command -v '" + name + "' >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

inline bool have_pillow() {
    static int known = -1;
    if (known < 0) {
        std::string cmd = std::string("'") + QUILTRA_PYTHON + "' -c 'import PIL' >/dev/null 2>&1";
        known = QUILTRA_PYTHON[0] && system(cmd.c_str()) == 0;
    }
    return known == 1;
}

// Runs a shell command with its output kept out of the test log; true on
// exit status 0.
inline bool run_quiet(const std::string &cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

#define SKIP_WITHOUT_TOOL(name)                                                      \
    do {                                                                             \
        if (!have_tool(name)) GTEST_SKIP() << (name) << " is not installed: skipped"; \
    } while (0)

#define SKIP_WITHOUT_PILLOW()                                                                \
    do {                                                                                     \
        if (!have_pillow()) GTEST_SKIP() << "Python with Pillow (python3-pil) not found: skipped"; \
    } while (0)

// Reads a binary PAM (P7, as dwebp -pam writes it) or a raw file written by
// pillow_rgba: "W H\n" then RGBA rows. width 0 when it cannot.
inline Image read_pam(const std::string &p) {
    std::vector<uint8_t> b = read_bytes(p);
    std::string head(b.begin(), b.begin() + std::min<size_t>(b.size(), 256));
    size_t end = head.find("ENDHDR\n");
    int w = 0, h = 0, depth = 0;
    if (end == std::string::npos || sscanf(head.c_str() + head.find("WIDTH"), "WIDTH %d", &w) != 1 ||
        sscanf(head.c_str() + head.find("HEIGHT"), "HEIGHT %d", &h) != 1 ||
        sscanf(head.c_str() + head.find("DEPTH"), "DEPTH %d", &depth) != 1 || depth != 4)
        return Image{};
    size_t at = end + 7;
    if (b.size() < at + (size_t)w * h * 4) return Image{};
    Image im{w, h, Pixels(b.begin() + at, b.begin() + at + (size_t)w * h * 4)};
    return im;
}

// The first frame of a file as Pillow reads it, converted to RGBA; width 0
// when Pillow cannot open it.
inline Image pillow_rgba(const std::string &file, const std::string &scratch) {
    std::string out = scratch + "/pillow.pam";
    std::string script =
        "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nim.seek(0)\n"
        "im = im.convert('RGBA')\nw, h = im.size\n"
        "open(sys.argv[2], 'wb').write(b'P7\\nWIDTH %d\\nHEIGHT %d\\nDEPTH 4\\nMAXVAL 255\\n"
        "TUPLTYPE RGB_ALPHA\\nENDHDR\\n' % (w, h) + im.tobytes())\n";
    std::string py = scratch + "/pillow.py";
    FILE *f = fopen(py.c_str(), "w");
    if (!f) return Image{};
    fputs(script.c_str(), f);
    fclose(f);
    if (!run_quiet(std::string("'") + QUILTRA_PYTHON + "' '" + py + "' '" + file + "' '" + out + "'"))
        return Image{};
    return read_pam(out);
}

// The largest difference of any channel; 256 when the sizes differ.
inline int max_difference(const Image &a, const Image &b) {
    if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) return 256;
    int worst = 0;
    for (size_t i = 0; i < a.pixels.size(); i++)
        worst = std::max(worst, std::abs((int)a.pixels[i] - (int)b.pixels[i]));
    return worst;
}

// PSNR in dB over every channel; 999 for identical images.
inline double psnr(const Image &a, const Image &b) {
    double se = 0;
    for (size_t i = 0; i < a.pixels.size(); i++) {
        double d = (double)a.pixels[i] - (double)b.pixels[i];
        se += d * d;
    }
    if (se == 0) return 999;
    double mse = se / (double)a.pixels.size();
    return 10 * log10(255.0 * 255.0 / mse);
}

// A HEIF file of the picture with the given orientation; empty when the
// encoder is missing.
inline std::vector<uint8_t> encode_heif(const Image &im, int orientation, heif_compression_format format,
                                        bool keep_alpha = true) {
    std::vector<uint8_t> out;
    heif_context *ctx = heif_context_alloc();
    heif_encoder *enc = NULL;
    if (heif_context_get_encoder_for_format(ctx, format, &enc).code) return heif_context_free(ctx), out;
    heif_encoder_set_lossy_quality(enc, 90);
    heif_image *img = NULL;
    heif_image_create(im.width, im.height, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &img);
    heif_image_add_plane(img, heif_channel_interleaved, im.width, im.height, 8);
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    for (int y = 0; y < im.height; y++) memcpy(plane + (size_t)stride * y, im.at(0, y), (size_t)im.width * 4);
    heif_encoding_options *opt = heif_encoding_options_alloc();
    opt->image_orientation = (heif_orientation)orientation;
    opt->save_alpha_channel = keep_alpha;
    heif_error e = heif_context_encode_image(ctx, img, enc, opt, NULL);
    heif_encoding_options_free(opt);
    heif_image_release(img);
    heif_encoder_release(enc);
    if (!e.code) {
        heif_writer writer = {1, [](heif_context *, const void *data, size_t size, void *user) {
                                  auto *v = (std::vector<uint8_t> *)user;
                                  v->insert(v->end(), (const uint8_t *)data, (const uint8_t *)data + size);
                                  return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                              }};
        heif_context_write(ctx, &writer, &out);
    }
    heif_context_free(ctx);
    return out;
}

