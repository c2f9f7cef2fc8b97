// The PNG filter stage as the library had it before its one-pass filters:
// the codec's own line routine run for each of the five candidates and
// summed, the reference that tests and the fuzz target compare against.
#pragma once

// Writes height rows of 4 * width + 1 bytes (filter type, filtered bytes)
// for tightly packed RGBA pixels, with the codec's flip-on-write set to flip
// and its forced filter set to force (5 or more, or negative: choose).
void baseline_png_filter(const unsigned char *pixels, int width, int height, int force,
                         int flip, unsigned char *dst);
