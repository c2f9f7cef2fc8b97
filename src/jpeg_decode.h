// jpeg_decode.h: the library's JPEG decoder. At full size it gives exactly
// the RGBA bytes of the codec's decoder (stb_image, as compiled in codec.cpp
// with its SSE2 kernels) for every file it accepts, and declines the rest,
// so that the caller hands those to the codec. It also decodes at 1/2, 1/4
// and 1/8 of each side through reduced inverse transforms (the rule is below).
// jpeg_decode.cpp includes nothing of the library but this header and
// cpu.h.
#pragma once

#include <stddef.h>

enum {
    JPEG_DECODE_OK = 0,
    // Not decoded: the file holds something this decoder does not reproduce
    // exactly (see jpeg_decode.cpp for the list), or the codec would refuse it.
    JPEG_DECODE_DECLINE = 1,
    // A block could not be allocated; nothing stays allocated.
    JPEG_DECODE_NOMEM = 2,
};

struct jpeg_decode_options {
    // 1 (full size), 2, 4 or 8: the output is ceil(width / scale) x
    // ceil(height / scale). Any other value declines.
    int scale;
    // The vector level, a KERNEL_* of cpu.h (0: the best this machine
    // runs); every level gives the same bytes. A level the machine cannot
    // run declines.
    int kernel;
    // The output block's allocator (NULL: malloc); the caller frees the
    // block as that allocator requires (free for malloc).
    void *(*alloc)(size_t size);
};

// Decodes size bytes of a JPEG file to 8-bit straight RGBA (alpha 255),
// rows packed, into a block from opt->alloc at *pixels. Returns
// JPEG_DECODE_OK with *pixels, *width and *height set, or another
// JPEG_DECODE_* value with nothing allocated and the outputs untouched.
//
// Scaled decodes (scale 2, 4, 8; d below, n = 8 / d): every 8 x 8 block of
// a component becomes n x n samples through an n-point inverse transform of
// its top-left n x n dequantised coefficients, in two passes: first down
// each of the n columns (out = (T(column) + 512) >> 10, saturated to
// -32768..32767), then along each of the n rows (sample = (T(row) + 65536 +
// (128 << 17)) >> 17, clamped to 0..255), all in 32-bit integers, >> an
// arithmetic shift. With s0..s3 the inputs of one pass, T is:
//   n = 1: t0 = s0 << 12
//   n = 2: t0 = (s0 + s1) << 12, t1 = (s0 - s1) << 12
//   n = 4: e0 = (s0 + s2) << 12, e1 = (s0 - s2) << 12,
//          o0 = 5352 s1 + 2217 s3, o1 = 2217 s1 - 5352 s3,
//          t0 = e0 + o0, t1 = e1 + o1, t2 = e1 - o1, t3 = e0 - o0
// (5352 and 2217 are 4096 sqrt(2) cos(pi/8) and cos(3 pi/8), rounded: the
// n-point inverse DCT at the scale of the codec's 8-point one.) The scaled
// image is then W = ceil(width / d) x H = ceil(height / d), and a component
// of sampling factors h x v (largest hmax x vmax) has ceil(W h / hmax) x
// ceil(H v / vmax) samples, which are upsampled and colour-converted exactly
// as the codec does at full size (its "fancy" filters for factors 2 x 1,
// 1 x 2 and 2 x 2, nearest for the others; its YCbCr, CMYK and YCCK
// arithmetic), as if the file were W x H with those samples.
int jpeg_decode(const unsigned char *bytes, size_t size, const jpeg_decode_options *opt,
                unsigned char **pixels, int *width, int *height);
