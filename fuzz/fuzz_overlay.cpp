// Fuzz target: overlay. Images: base, then overlay (the same file when the
// input holds one). Argument bytes from the end: x, y, opacity, output.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in;
    fuzz_begin(&in, data, size, 1);
    if (in.too_wide) return 0;
    int x = take_offset(&in), y = take_offset(&in);
    // INT_MAX is taken on both axes at once: on one axis alone, an overlay
    // 0 pixels wide (a BMP may be) would make a real canvas INT_MAX pixels
    // wide, valid and of many gigabytes. On both, any overlay overflows.
    if (x == INT_MAX || y == INT_MAX) x = y = INT_MAX;
    float opacity = take_weight(&in);
    fuzz_output out;
    take_output(&in, &out);

    int ok = quiltra_overlay(input_path(&in, 0), input_path(&in, 1), out.path, x, y, opacity);
    fuzz_end(&in, "overlay", ok, &out, -1, -1);
    return 0;
}
