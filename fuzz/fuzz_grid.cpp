// Fuzz target: grid. Images: the input's images in turn. Argument bytes from
// the end: count and columns, cell size, output.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in;
    fuzz_begin(&in, data, size, 1);
    if (in.too_wide) return 0;
    // count 1..8, columns 1..4, cell 1..64; rarely a columns or cell size
    // whose row overflows the int range (never with the other at 1, which
    // would be a real, enormous canvas).
    unsigned b = take_byte(&in), c = take_byte(&in);
    int count = 1 + (int)(b & 7);
    int columns = 1 + (int)((b >> 3) & 3);
    int cell = 1 + (int)(c & 63);
    if (b >= 0xF8 && cell > 1) columns = INT_MAX;
    if (c == 0x80 && columns > 1) cell = INT_MAX;
    fuzz_output out;
    take_output(&in, &out);

    const char *images[8];
    for (int i = 0; i < 8; i++) images[i] = input_path(&in, i);
    int ok = quiltra_grid(images, count, out.path, columns, cell);
    int rows = (count - 1) / columns + 1;
    int known = columns <= 4 && cell <= 64;
    fuzz_end(&in, "grid", ok, &out, known ? columns * cell : -1, known ? rows * cell : -1);
    return 0;
}
