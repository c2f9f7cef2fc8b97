// A PNG decoder that gives exactly the codec's 8-bit RGBA pixels for every
// file it decodes, and declines every file it cannot be sure of, which the
// loader then hands to the codec. Plain functions on plain memory; needs
// nothing else from the library (png_inflate.h is its inflater).
#pragma once

#include <stddef.h>

// The codec's settings that change its PNG pixels, as they stand for the
// calling thread when it decodes (the codec is exported, so a host may set
// them): stbi_set_flip_vertically_on_load, stbi_convert_iphone_png_to_rgb
// and stbi_set_unpremultiply_on_load.
struct png_codec_settings {
    int flip;
    int iphone_to_rgb;
    int unpremultiply;
};

// The implementations of the row unfiltering, for tests and benchmarks;
// every one gives the same bytes. PNG_UNFILTER_BEST is the one png_decode
// uses on this machine.
enum { PNG_UNFILTER_BEST, PNG_UNFILTER_SCALAR, PNG_UNFILTER_SSE2, PNG_UNFILTER_AVX2 };

struct png_decode_options {
    png_codec_settings codec;
    // The largest single block the decode may allocate (the loader's
    // budget for the codec); 0: no limit. A decode that would need more
    // declines, so the codec gives its own answer.
    size_t budget;
    // Every block the decode allocates (the pixels' block, the joined
    // data, the rows): allocated with alloc and released with release,
    // the pixels' block too should the decode fail after all; NULL: malloc
    // and free. The pixels' block may be larger than width * height * 4
    // bytes. Their contents on allocation do not matter.
    void *(*alloc)(size_t size);
    void (*release)(void *block);
    int unfilter;  // PNG_UNFILTER_*
};

enum { PNG_NO_MEMORY = -1, PNG_DECLINED = 0, PNG_DECODED = 1 };

// Decodes the PNG file in bytes[0, size) to 8-bit straight RGBA, rows
// packed, exactly as the codec's stbi_load_from_memory(..., 4) with the
// given settings would. PNG_DECODED with *pixels, *width and *height set;
// PNG_DECLINED with nothing allocated when the file holds anything this
// decoder does not reproduce exactly (every damaged file among them), or
// when options->unfilter is not available here; PNG_NO_MEMORY, nothing
// allocated, when a block it needs cannot be had (a request above the
// budget declines instead, before allocating, so that the codec says what
// it says of such a file).
// options may be NULL: the codec's defaults, no budget, malloc.
int png_decode(const unsigned char *bytes, size_t size, const png_decode_options *options,
               unsigned char **pixels, int *width, int *height);

// Whether this build and processor have the unfiltering implementation.
int png_unfilter_available(int kernel);
