// Fuzz target: the loader alone, through an overlay onto a 1 x 1 base with
// the output thrown away. The whole input is one image.
#include "harness.h"

extern "C" int stbi_write_png(char const *filename, int w, int h, int comp, const void *data,
                              int stride_in_bytes);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static char base[PATH_LEN];
    if (!base[0]) {
        static const uint8_t pixel[4] = {10, 20, 30, 255};
        scratch_path(base, "base.png");
        FUZZ_CHECK(stbi_write_png(base, 1, 1, 4, pixel, 4), "cannot write %s", base);
    }
    fuzz_input in;
    fuzz_begin(&in, data, size, 0);

    fuzz_output out = {"/dev/null", 0, 0};
    int ok = quiltra_overlay(base, in.path[0], out.path, 0, 0, 1.0f);
    fuzz_end(&in, "overlay", ok, &out, -1, -1);
    return 0;
}
