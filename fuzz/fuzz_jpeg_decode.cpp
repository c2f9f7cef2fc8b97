// Fuzz target: the library's JPEG decoder against the codec. The input is a
// JPEG file; after the guards (as the loader runs them), the codec decodes
// it, and so does ours on every path. Findings: a picture where the codec
// fails, any byte that differs from the codec's, paths that disagree, and a
// scaled decode (1/2, 1/4, 1/8) of the wrong size or that differs between
// paths; the sanitizers find the rest.
#include "harness.h"

#include "codec.h"
#include "cpu.h"
#include "guard.h"
#include "internal.h"
#include "jpeg_decode.h"

static unsigned char *decode_ours(const uint8_t *data, size_t size, int scale, int path, int *w, int *h,
                                  int *code) {
    jpeg_decode_options opt = {scale, path, NULL};
    unsigned char *p = NULL;
    *code = jpeg_decode(data, size, &opt, &p, w, h);
    FUZZ_CHECK(*code == JPEG_DECODE_OK || *code == JPEG_DECODE_DECLINE || *code == JPEG_DECODE_NOMEM,
               "result %d", *code);
    return *code == JPEG_DECODE_OK ? p : NULL;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) return 0;
    decode_guard g;
    if (guard_decode(FORMAT_JPEG, data, size, &g)) return free(g.copy), 0;
    const uint8_t *src = g.copy ? g.copy : data;
    size_t len = g.copy ? g.copy_size : size;
    // The same bound on work as the loader's: no more pixels than a fuzz
    // run can afford (the codec would decode them all).
    if (g.width * g.height > (1u << 22)) return free(g.copy), 0;
    int cw = 0, ch = 0;
    const char *why = NULL;
    unsigned char *want = codec_decode(src, (int)len, decode_budget(&g, size), &cw, &ch, &why);
    int best = cpu_pick(KERNEL_BEST, ~0u);
    for (int path = KERNEL_SCALAR; path <= best; path++) {
        int w = 0, h = 0, code = 0;
        unsigned char *got = decode_ours(src, len, 1, path, &w, &h, &code);
        if (!got) continue;
        FUZZ_CHECK(want != NULL, "path %d decodes where the codec fails (%s)", path, why ? why : "");
        FUZZ_CHECK(w == cw && h == ch, "path %d: %d x %d, the codec %d x %d", path, w, h, cw, ch);
        size_t n = (size_t)w * (size_t)h * 4, at = 0;
        while (at < n && got[at] == want[at]) at++;
        FUZZ_CHECK(at == n, "path %d: first difference at byte %zu of %zu", path, at, n);
        free(got);
    }
    free(want);
    for (int scale = 2; scale <= 8; scale *= 2) {
        int w0 = 0, h0 = 0, code0 = 0;
        unsigned char *first = decode_ours(src, len, scale, KERNEL_SCALAR, &w0, &h0, &code0);
        if (first)
            FUZZ_CHECK((uint64_t)w0 == (g.width + scale - 1) / scale &&
                           (uint64_t)h0 == (g.height + scale - 1) / scale,
                       "1/%d: %d x %d from %llu x %llu", scale, w0, h0, (unsigned long long)g.width,
                       (unsigned long long)g.height);
        for (int path = KERNEL_SSE2; path <= best; path++) {
            int w = 0, h = 0, code = 0;
            unsigned char *got = decode_ours(src, len, scale, path, &w, &h, &code);
            FUZZ_CHECK((got != NULL) == (first != NULL) || code == JPEG_DECODE_NOMEM || code0 == JPEG_DECODE_NOMEM,
                       "1/%d: path %d gives %d, the scalar path %d", scale, path, code, code0);
            if (got && first)
                FUZZ_CHECK(w == w0 && h == h0 && memcmp(got, first, (size_t)w * h * 4) == 0,
                           "1/%d: path %d differs from the scalar path", scale, path);
            free(got);
        }
        free(first);
    }
    free(g.copy);
    return 0;
}
