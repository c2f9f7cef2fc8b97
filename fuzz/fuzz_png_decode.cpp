// Fuzz target: the library's PNG decoder against the codec, on the input as
// a PNG file. Both get what the loader gives the codec: the guard's copy, or
// the file itself; and the loader itself against the codec. Calls the
// guards, the codec glue, the loader and png_decode.h.
//
// The codec's settings that change PNG pixels (flip, iPhone conversion,
// unpremultiplying) come from the input's size, so that every input keeps
// its meaning as a file.
// Finding: any pixel, width or height where the decoder decodes and the
// codec differs or fails, any disagreement between the decoder's
// unfiltering implementations, the loader (which decodes PNG with the
// decoder and falls back to the codec) disagreeing with the codec on the
// pixels or on whether the file decodes, and (through the sanitizers) any
// fault or leak.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stb/stb_image.h>

#include "codec.h"
#include "guard.h"
#include "internal.h"
#include "load.h"
#include "png_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Only what the loader would admit as PNG reaches either decoder: the
    // codec decodes any format it knows, and other formats' guards are not
    // run here.
    if (size > (1u << 24) || sniff_format(data, (long)size) != FORMAT_PNG) return 0;
    decode_guard g;
    if (guard_decode(FORMAT_PNG, data, size, &g)) {
        free(g.copy);
        return 0;
    }
    const uint8_t *bytes = g.copy ? g.copy : data;
    size_t n = g.copy ? g.copy_size : size;
    png_codec_settings codec = {(int)(size & 1), (int)(size >> 1 & 1), (int)(size >> 2 & 1)};
    stbi_set_flip_vertically_on_load_thread(codec.flip);
    stbi_convert_iphone_png_to_rgb_thread(codec.iphone_to_rgb);
    stbi_set_unpremultiply_on_load_thread(codec.unpremultiply);
    int w = 0, h = 0;
    const char *why = NULL;
    size_t budget = decode_budget(&g, size);
    unsigned char *want = codec_decode(bytes, (int)n, budget, &w, &h, &why);
    static const int kernels[] = {PNG_UNFILTER_SCALAR, PNG_UNFILTER_SSE2, PNG_UNFILTER_AVX2, PNG_UNFILTER_BEST};
    int first = -1;
    for (int k : kernels) {
        if (!png_unfilter_available(k)) continue;
        png_decode_options opt = {codec, budget, NULL, NULL, k};
        unsigned char *got = NULL;
        int gw = 0, gh = 0;
        int r = png_decode(bytes, n, &opt, &got, &gw, &gh);
        if (first >= 0 && r != first) {
            fprintf(stderr, "fuzz check failed: unfiltering implementations disagree\n");
            abort();
        }
        first = r;
        if (r != PNG_DECODED) continue;
        if (!want) {
            fprintf(stderr, "fuzz check failed: decoded a file the codec refuses (%s)\n", why);
            abort();
        }
        if (gw != w || gh != h || memcmp(got, want, (size_t)w * h * 4) != 0) {
            fprintf(stderr, "fuzz check failed: pixels differ from the codec's (implementation %d)\n", k);
            abort();
        }
        free(got);
    }
    rgba_image im = {};
    int format = 0;
    int loaded = decode_bytes(data, size, "f.png", &im, &format);
    if (loaded != (want != NULL) ||
        (loaded && (im.width != w || im.height != h || memcmp(im.pixels, want, (size_t)w * h * 4) != 0))) {
        fprintf(stderr, "fuzz check failed: the loader differs from the codec\n");
        abort();
    }
    free(im.pixels);
    stbi_set_flip_vertically_on_load_thread(0);
    stbi_convert_iphone_png_to_rgb_thread(0);
    stbi_set_unpremultiply_on_load_thread(0);
    free(want);
    free(g.copy);
    return 0;
}
