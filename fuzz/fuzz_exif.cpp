// Fuzz target: the EXIF orientation reader on the whole input as a file,
// then the orientation applied to a small image and undone again. The last
// two bytes give that image's sides (1..16 each); its pixels are the
// input's bytes in turn.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int v = exif_orientation(data, size);
    FUZZ_CHECK(v >= 1 && v <= 8, "orientation %d", v);

    int w = size >= 1 ? data[size - 1] % 16 + 1 : 1, h = size >= 2 ? data[size - 2] % 16 + 1 : 1;
    unsigned char px[16 * 16 * 4];
    for (int i = 0; i < w * h * 4; i++) px[i] = size ? data[(size_t)i % size] : (unsigned char)i;
    static const int inverse[9] = {1, 1, 2, 3, 4, 5, 8, 7, 6};
    int ow = 0, oh = 0, bw = 0, bh = 0;
    unsigned char *turned = orient_pixels(px, w, h, v, &ow, &oh);
    FUZZ_CHECK(turned != NULL, "orient_pixels(%d x %d, %d) failed", w, h, v);
    FUZZ_CHECK(v >= 5 ? ow == h && oh == w : ow == w && oh == h, "orientation %d gave %d x %d", v, ow, oh);
    unsigned char *back = orient_pixels(turned, ow, oh, inverse[v], &bw, &bh);
    FUZZ_CHECK(back != NULL, "orient_pixels back failed");
    FUZZ_CHECK(bw == w && bh == h && memcmp(back, px, (size_t)w * h * 4) == 0,
               "orientation %d undone by %d differs", v, inverse[v]);
    free(turned);
    free(back);
    return 0;
}
