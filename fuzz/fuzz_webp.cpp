// Fuzz target: the WebP module on the whole input as a file: the header
// read (webp_info) and the decode must agree, every failure gives a
// documented reason, and a small decoded image encoded losslessly and
// decoded again must come back byte for byte.
#include "formats.h"
#include "webp.h"

static const char *const k_reasons[] = {"truncated", "bad container", "no frames", "too large",
                                        "bitstream error", "unsupported feature", "outofmem", NULL};

struct buffer {
    unsigned char *data;
    size_t size, cap;
};

static void put(void *context, const unsigned char *data, size_t size) {
    buffer *b = (buffer *)context;
    if (b->size + size > b->cap) {
        b->cap = (b->size + size) * 2;
        b->data = (unsigned char *)realloc(b->data, b->cap);
        FUZZ_CHECK(b->data != NULL, "out of memory");
    }
    memcpy(b->data + b->size, data, size);
    b->size += size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int w = 0, h = 0;
    unsigned char *p = probe_and_decode(data, size, webp_info, webp_decode, k_reasons, &w, &h);
    if (!p) return 0;
    if (w * h <= 64 * 64) {
        buffer out = {NULL, 0, 0};
        webp_settings lossless = {0, 1};
        int err = 0;
        FUZZ_CHECK(webp_encode(w, h, p, &lossless, put, &out, &err), "lossless encode failed: %d", err);
        int bw = 0, bh = 0;
        const char *why = NULL;
        unsigned char *back = webp_decode(out.data, out.size, 0, &bw, &bh, &why);
        FUZZ_CHECK(back && bw == w && bh == h && memcmp(back, p, (size_t)w * h * 4) == 0,
                   "lossless round trip of %d x %d differs", w, h);
        free(back);
        free(out.data);
    }
    free(p);
    return 0;
}
