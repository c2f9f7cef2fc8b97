// The reference PNG filter stage (see png_baseline.h): a private static copy
// of the codec's writer, so its row routine and its flip-on-write state can
// be reached; nothing here touches the library's own copy of the codec.
#include "png_baseline.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

// The sum of magnitudes of a filtered row, in 64 bits where the codec's int
// would overflow (rows of 2^22 pixels or more).
static int64_t filter_cost(const signed char *line, int n) {
    int64_t sum = 0;
    for (int i = 0; i < n; i++) sum += abs(line[i]);
    return sum;
}

void baseline_png_filter(const unsigned char *pixels, int width, int height, int force,
                         int flip, unsigned char *dst) {
    int row = width * 4;
    size_t stride = (size_t)row + 1;
    signed char *line = (signed char *)malloc((size_t)row);
    if (!line) abort();
    stbi_flip_vertically_on_write(flip);
    unsigned char *px = (unsigned char *)pixels;  // read only, despite the type
    if (force >= 5) force = -1;
    for (int y = 0; y < height; y++) {
        unsigned char *out = dst + stride * (size_t)y;
        int type = force;
        if (type < 0) {
            // The least sum of magnitudes wins, the first of equals.
            int64_t best = INT64_MAX;
            for (int f = 0; f < 5; f++) {
                stbiw__encode_png_line(px, row, width, height, y, 4, f, line);
                int64_t est = filter_cost(line, row);
                if (est < best) best = est, type = f;
            }
        }
        stbiw__encode_png_line(px, row, width, height, y, 4, type, (signed char *)out + 1);
        out[0] = (unsigned char)type;
    }
    stbi_flip_vertically_on_write(0);
    free(line);
}
