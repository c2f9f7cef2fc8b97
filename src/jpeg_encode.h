// jpeg_encode.cpp: the library's JPEG encoder. It writes exactly the bytes of the
// codec's stbi_write_jpg_to_func for 8-bit RGBA input, several times faster.
// jpeg_encode.cpp includes nothing of the library but this header and cpu.h.
#pragma once

#include <stddef.h>

// Encodes width x height 8-bit RGBA (alpha ignored) exactly as
// stbi_write_jpg_to_func(..., 4, pixels, quality) does, with flip = the codec's
// flip-on-write setting. Bytes go to put(context, data, size), in large pieces.
// Returns 0 when out of memory (nothing has been written then) and, as the
// codec does, for a width or height of 0 (here also below 0) or no pixels.
int jpeg_encode(int width, int height, const unsigned char *pixels, int quality, int flip,
                void (*put)(void *context, const unsigned char *data, size_t size), void *context);

// The same at a level of cpu.h (scalar, SSE2 and AVX2 have code of their
// own), so tests can hold every level to the same bytes; 0 when this
// machine cannot run it. jpeg_encode is KERNEL_BEST.
int jpeg_encode_using(int kernel, int width, int height, const unsigned char *pixels, int quality,
                      int flip, void (*put)(void *context, const unsigned char *data, size_t size),
                      void *context);
