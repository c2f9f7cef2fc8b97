// Fuzz target: the library's JPEG encoder against the codec's writer. The
// input's bytes are the pixels; its last three bytes (read backwards, and
// still pixels too) choose the width, the quality and the flip setting.
// Any difference between the codec's file and the encoder's on any path is
// a finding.
#include "harness.h"

#include "cpu.h"
#include "jpeg_encode.h"

extern "C" int stbi_write_jpg_to_func(void (*func)(void *, void *, int), void *context, int x, int y,
                                      int comp, const void *data, int quality);
extern "C" void stbi_flip_vertically_on_write(int flag);

struct out_bytes {
    uint8_t *data;
    size_t size, cap;
};

static void append(out_bytes *o, const void *p, size_t n) {
    if (o->size + n > o->cap) {
        o->cap = (o->size + n) * 2;
        o->data = (uint8_t *)realloc(o->data, o->cap);
        FUZZ_CHECK(o->data != NULL, "out of memory");
    }
    memcpy(o->data + o->size, p, n);
    o->size += n;
}

static void put_codec(void *context, void *data, int size) { append((out_bytes *)context, data, (size_t)size); }
static void put_ours(void *context, const unsigned char *data, size_t size) { append((out_bytes *)context, data, size); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    fuzz_input in;
    memset(&in, 0, sizeof in);
    in.data = data, in.size = size;
    // Width 1..256 (the low bits of a byte and two bits of another); the
    // height holds every input byte, at most 256 rows. Quality -2..101
    // covers the codec's 0 (meaning 90) and its clamping at both ends.
    unsigned w_byte = take_byte(&in), q_byte = take_byte(&in), flags = take_byte(&in);
    int width = 1 + (int)(w_byte & 63) + (int)((flags >> 1) & 3) * 64;
    int quality = (int)(q_byte % 104) - 2;
    int flip = flags & 1;
    size_t pixels = (size + 3) / 4;
    int height = (int)((pixels + (size_t)width - 1) / (size_t)width);
    if (height > 256) height = 256;

    // The input repeated to fill the rectangle.
    size_t n = (size_t)width * (size_t)height * 4;
    uint8_t *px = (uint8_t *)malloc(n);
    FUZZ_CHECK(px != NULL, "out of memory");
    for (size_t i = 0; i < n; i++) px[i] = data[i % size];

    out_bytes want = {NULL, 0, 0};
    stbi_flip_vertically_on_write(flip);
    int ok = stbi_write_jpg_to_func(put_codec, &want, width, height, 4, px, quality);
    stbi_flip_vertically_on_write(0);
    FUZZ_CHECK(ok, "the codec failed on %d x %d", width, height);

    for (int path = KERNEL_SCALAR; path <= KERNEL_AVX2; path++) {
        if (!cpu_runs(path)) break;
        out_bytes got = {NULL, 0, 0};
        FUZZ_CHECK(jpeg_encode_using(path, width, height, px, quality, flip, put_ours, &got),
                   "path %d failed on %d x %d", path, width, height);
        size_t at = 0;
        while (at < got.size && at < want.size && got.data[at] == want.data[at]) at++;
        FUZZ_CHECK(got.size == want.size && at == got.size,
                   "path %d, %d x %d, quality %d, flip %d: %zu bytes against the codec's %zu, first difference at %zu",
                   path, width, height, quality, flip, got.size, want.size, at);
        free(got.data);
    }
    free(want.data);
    free(px);
    return 0;
}
