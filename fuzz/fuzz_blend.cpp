// Fuzz target: blend. Images: a, then b (the same file when the input holds
// one). Argument bytes from the end: alpha, output.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in;
    fuzz_begin(&in, data, size, 1);
    if (in.too_wide) return 0;
    float alpha = take_weight(&in);
    fuzz_output out;
    take_output(&in, &out);

    int ok = quiltra_blend(input_path(&in, 0), input_path(&in, 1), out.path, alpha);
    fuzz_end(&in, "blend", ok, &out, -1, -1);
    return 0;
}
