// Decode time per megapixel of each input format, and WebP encode time and
// size beside JPEG and PNG, on one photo, side by side in one run: the
// formats take turns in every round, so a noisy machine slows them alike.
//
//   quiltra_bench_formats PHOTO.jpg [ROUNDS]
//
// The photo is decoded once and re-encoded in memory: JPEG quality 90 and
// PNG by the library's writer settings (the codec's writers), WebP lossy at
// 80 and lossless by src/webp.h, HEIC and AVIF at quality 80 by libheif's
// encoders, GIF by ImageMagick (skipped when convert is missing). Decoding
// goes through the same calls as the loader: the guards and the codec for
// JPEG, PNG and GIF, the modules for the others. Prints the median of the
// rounds.
#include <stb/stb_image_write.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <libheif/heif.h>

#include "bench_util.h"
#include "gif_guard.h"
#include "heif.h"
#include "codec.h"
#include "guard.h"
#include "load.h"
#include "jpeg_encode.h"
#include "webp.h"

using Bytes = std::vector<unsigned char>;

// CLOCK_MONOTONIC is not moved by changes to the wall clock, so the difference of two calls is a
// usable duration. 2 s and 500000000 ns give 2500.0.
static double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Sink shared by the JPEG, WebP and HEIF encoders. The context must point to a Bytes. Data goes on
// the end, so an encoder may deliver its output in several pieces, and the caller has to clear the
// buffer before reusing it.
static void append(void *context, const unsigned char *data, size_t size) {
    Bytes *b = (Bytes *)context;
    b->insert(b->end(), data, data + size);
}
// Adapts append to the callback signature stb expects, with a non-const pointer and an int size.
static void append_int(void *context, void *data, int size) {
    append(context, (const unsigned char *)data, (size_t)size);
}

// Encodes once, untimed. An empty result means that no encoder was found or that encoding failed;
// main then reports the format as not made here.
static Bytes encode_heif(const unsigned char *px, int w, int h, heif_compression_format format) {
    Bytes out;
    heif_context *ctx = heif_context_alloc();
    heif_encoder *enc = NULL;
    // At this point only the context exists, so it is all there is to free.
    if (heif_context_get_encoder_for_format(ctx, format, &enc).code) return heif_context_free(ctx), out;
    heif_encoder_set_lossy_quality(enc, 80);
    heif_image *img = NULL;
    heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
    heif_image_add_plane(img, heif_channel_interleaved, w, h, 8);
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    // Rows are stride bytes apart, which may be more than w * 3, so the copy goes pixel by pixel
    // and drops alpha. Pixel x = 2 is read from bytes 8 to 10 of its source row and written to
    // bytes 6 to 8 of the plane row.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) memcpy(plane + (size_t)stride * y + x * 3, px + ((size_t)y * w + x) * 4, 3);
    if (!heif_context_encode_image(ctx, img, enc, NULL, NULL).code) {
        // The 1 is the version of libheif's writer interface. The lambda captures nothing, so it
        // converts to a plain function pointer; out reaches it through the user argument.
        heif_writer writer = {1, [](heif_context *, const void *data, size_t size, void *user) {
                                  append(user, (const unsigned char *)data, size);
                                  return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                              }};
        heif_context_write(ctx, &writer, &out);
    }
    heif_image_release(img);
    heif_encoder_release(enc);
    heif_context_free(ctx);
    return out;
}

enum Kind { CODEC, GIF, WEBP, HEIF };

// Empty bytes mark a format that is unavailable, and the timing and printing loops both test for
// that. ms gains one entry per round.
struct Input {
    const char *name;
    Kind kind;
    Bytes bytes;
    std::vector<double> ms;
};

// One decode as the loader does it; 0 on failure.
static int decode_once(const Input &in) {
    int w = 0, h = 0;
    const char *why = NULL;
    unsigned char *p = NULL;
    if (in.kind == WEBP) p = webp_decode(in.bytes.data(), in.bytes.size(), 0, &w, &h, &why);
    if (in.kind == HEIF) p = heif_decode_bytes(in.bytes.data(), in.bytes.size(), 0, &w, &h, &why);
    if (in.kind == CODEC || in.kind == GIF) {
        decode_guard g;
        const unsigned char *b = in.bytes.data();
        size_t n = in.bytes.size();
        if (in.kind == GIF) {
            // guard_gif is handed only the width and height, so the rest of g must be zeroed
            // first: copy is tested below and g goes to decode_budget.
            memset(&g, 0, sizeof g);
            why = guard_gif(b, n, &g.width, &g.height);
        } else {
            why = guard_decode(sniff_format(b, (long)n), b, n, &g);
        }
        // When the guard has produced a copy, the codec reads that copy with its own size instead
        // of the input. The budget is still computed from the original length n.
        if (!why) p = codec_decode(g.copy ? g.copy : b, g.copy ? (int)g.copy_size : (int)n, decode_budget(&g, n), &w, &h, &why);
        // A copy made by the guard belongs to this function and is freed even if the guard refused
        // the input. The GIF path has none.
        if (in.kind == CODEC) free(g.copy);
    }
    if (!p) fprintf(stderr, "%s: decode failed (%s)\n", in.name, why ? why : "?");
    free(p);
    return p != NULL;
}

int main(int argc, char **argv) {
    if (argc < 2) return fprintf(stderr, "usage: %s PHOTO.jpg [ROUNDS]\n", argv[0]), 2;
    int rounds = argc > 2 ? atoi(argv[2]) : 9;
    Bytes photo = read_whole_file(argv[1]);
    int w = 0, h = 0;
    const char *why = NULL;
    unsigned char *px = codec_decode(photo.data(), (int)photo.size(), 0, &w, &h, &why);
    if (!px) return fprintf(stderr, "cannot decode %s\n", argv[1]), 1;
    double mp = (double)w * h / 1e6;

    // Encodes, timed the same way.
    struct Output {
        const char *name;
        std::vector<double> ms;
        size_t size;
    } outputs[] = {{"JPEG q90 (library encoder)", {}, 0}, {"PNG (codec writer, libdeflate)", {}, 0},
                   {"WebP lossy q80", {}, 0}, {"WebP lossless", {}, 0}};
    Bytes jpeg, png, webp_lossy, webp_lossless;
    for (int r = 0; r < rounds; r++) {
        // The order must match both outputs and the tests on k below.
        Bytes *dst[] = {&jpeg, &png, &webp_lossy, &webp_lossless};
        for (int k = 0; k < 4; k++) {
            // Clearing keeps the capacity, so later rounds seldom pay for growing the buffer. It
            // happens before the clock starts, but the copying done in append is timed.
            dst[k]->clear();
            double t = now_ms();
            int err = 0;
            webp_settings lossy = {80, 0}, lossless = {0, 1};
            if (k == 0) jpeg_encode(w, h, px, 90, 0, append, dst[k]);
            if (k == 1) stbi_write_png_to_func(append_int, dst[k], w, h, 4, px, w * 4);
            if (k == 2) webp_encode(w, h, px, &lossy, append, dst[k], &err);
            if (k == 3) webp_encode(w, h, px, &lossless, append, dst[k], &err);
            outputs[k].ms.push_back(now_ms() - t);
            outputs[k].size = dst[k]->size();
        }
    }

    // JPEG must stay first, since inputs[0] is the base of the ratios. The first four entries hold
    // the output of the last encode round.
    std::vector<Input> inputs = {{"JPEG q90", CODEC, jpeg, {}}, {"PNG", CODEC, png, {}},
                                 {"WebP lossy q80", WEBP, webp_lossy, {}},
                                 {"WebP lossless", WEBP, webp_lossless, {}},
                                 {"HEIC q80", HEIF, encode_heif(px, w, h, heif_compression_HEVC), {}},
                                 {"AVIF q80", HEIF, encode_heif(px, w, h, heif_compression_AV1), {}}};
    // GIF by ImageMagick, from the PNG.
    char dir[] = "/tmp/quiltra-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why dir is a writable array. If this or
    // convert fails, GIF gets no row at all, unlike a failed HEIC or AVIF encode.
    if (mkdtemp(dir)) {
        std::string src = std::string(dir) + "/in.png", gif = std::string(dir) + "/in.gif";
        FILE *f = fopen(src.c_str(), "wb");
        if (f) fwrite(png.data(), 1, png.size(), f), fclose(f);
        std::string cmd = "convert '" + src + "' '" + gif + "' >/dev/null 2>&1";
        if (system(cmd.c_str()) == 0) inputs.push_back({"GIF (ImageMagick, 256 colours)", GIF, read_whole_file(gif.c_str()), {}});
        // rmdir removes only an empty directory, so it comes last.
        remove(src.c_str()), remove(gif.c_str()), rmdir(dir);
    }
    // An untimed trial decode. A failure clears the bytes, which drops the format from the timed
    // rounds, so its error is printed once and not every round.
    for (auto &in : inputs)
        if (in.bytes.empty() || !decode_once(in)) in.bytes.clear();
    for (int r = 0; r < rounds; r++)
        for (auto &in : inputs) {
            if (in.bytes.empty()) continue;
            double t = now_ms();
            decode_once(in);
            in.ms.push_back(now_ms() - t);
        }

    printf("photo %s: %d x %d (%.2f MP), %d rounds, medians\n\n", argv[1], w, h, mp, rounds);
    printf("| decode | file size | ms | ms per MP | against JPEG |\n| --- | --- | --- | --- | --- |\n");
    double jpeg_ms = median(inputs[0].ms);
    for (auto &in : inputs) {
        if (in.bytes.empty()) {
            printf("| %s | - | not made here | | |\n", in.name);
            continue;
        }
        double m = median(in.ms);
        // With a photo of 8 MP, a median of 40 ms prints as 5.00 ms per MP, and as 2.00 against a
        // JPEG median of 20 ms. The size is cut down to whole KiB: 2047 bytes show as 1.
        printf("| %s | %zu KiB | %.1f | %.2f | %.2f |\n", in.name, in.bytes.size() / 1024, m, m / mp, m / jpeg_ms);
    }
    printf("\n| encode | size | ms | ms per MP | against JPEG |\n| --- | --- | --- | --- | --- |\n");
    double jpeg_enc = median(outputs[0].ms);
    for (auto &o : outputs) {
        double m = median(o.ms);
        printf("| %s | %zu KiB | %.1f | %.2f | %.2f |\n", o.name, o.size / 1024, m, m / mp, m / jpeg_enc);
    }
    free(px);
    return 0;
}
