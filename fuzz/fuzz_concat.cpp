// Fuzz target: concat. Images: the input's images in turn. Argument bytes
// from the end: count and direction, output.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in;
    fuzz_begin(&in, data, size, 1);
    if (in.too_wide) return 0;
    // Low two bits: count 1..4; the rest mostly picks a direction, and
    // rarely an invalid one or a count of 0.
    unsigned b = take_byte(&in);
    int count = 1 + (int)(b & 3);
    int direction = (b >> 2) & 1;
    if (b >> 3 == 31) direction = (b & 4) ? -1 : 2;
    if (b >> 3 == 30) count = 0;
    fuzz_output out;
    take_output(&in, &out);

    const char *images[4];
    for (int i = 0; i < 4; i++) images[i] = input_path(&in, i);
    int ok = quiltra_concat(images, count, out.path, direction);
    fuzz_end(&in, "concat", ok, &out, -1, -1);
    return 0;
}
