// load.cpp: the loader. Reads a file whole, admits it by its first bytes,
// checks its structure and decodes it to RGBA; takes encoded bytes and raw
// pixels from memory the same way; keeps the file's EXIF, XMP and ICC
// blocks beside the pixels and converts them to sRGB when asked. Calls the
// guards, the codec glue, the PNG and JPEG decoders, the fitting rules,
// the EXIF and metadata readers, the colour conversion, the call's threads,
// the large-block allocator and the error text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "internal.h"

struct quiltra_image;

// Admits a file by its first bytes; 0 when no format matches.
int sniff_format(const unsigned char *bytes, long size);
// Reads path whole and decodes it to RGBA. On failure image and format are
// untouched, nothing stays allocated and the message names the file.
int load_rgba(const char *path, rgba_image *image, int *format);
// Reads path whole into a malloc block (codec_block); 0 with *sys_errno set
// on failure (sets no message).
int read_file(const char *path, unsigned char **bytes, size_t *size, int *sys_errno);
// Sniffs, guards and decodes size encoded bytes, named name in messages.
int decode_bytes(const unsigned char *bytes, size_t size, const char *name, rgba_image *image,
                 int *format);
// What an operation asks of the load of each of its inputs. Zero asks for
// the pixels as stored and nothing else.
struct load_request {
    int orient;           // turn the pixels upright by the file's EXIF orientation
    uint64_t max_pixels;  // refuse an input declaring more pixels (0: no limit)
    int metadata;         // keep the file's EXIF block and XMP packet (QUILTRA_METADATA_KEEP)
    int colour;           // QUILTRA_COLOUR_*: any but IGNORE keeps the file's ICC profile
                          // when Little CMS can use it; SRGB converts the pixels to sRGB
    int threads;          // the threads one image's conversion may use (the pipeline's
                          // loads already run side by side: 1 there)
    // Shrink on load: a JPEG that will be scaled for box_width x
    // box_height (0: a free side) by fit (FIT_*, with enlarge) to half its
    // upright size or less is decoded at the largest of 1/2, 1/4 and 1/8
    // that still covers that size (the header's rule).
    int shrink;
    int box_width, box_height, enlarge, fit;
};

// Loads input number index of operation op (a file, encoded bytes or raw
// pixels; the caller has seen that it has a path or data) into *out, as
// the request asks: pixels in a block of their own, the format (0 for raw
// pixels), the orientation the file states. On failure *out is untouched
// and nothing stays allocated. Messages as the header's table says.
int load_image(const char *op, const load_request *request, const quiltra_image *input, int index,
               loaded_image *out);
// Converts the image's pixels from the profile src to the profile dst
// (either NULL for sRGB) in bands on up to threads threads; returns as
// colour_open does (COLOUR_IGNORED: the pixels are as they were).
int convert_image(rgba_image *image, const unsigned char *src, size_t src_n, const unsigned char *dst,
                  size_t dst_n, int threads);
// The usable ICC profile of an input (a malloc block in *icc, or NULL),
// read from the file's first 256 KiB, or the whole file when the profile
// lies further in; raw pixels have none, and an input that cannot be read
// has none here (its load reports it). 0 only when out of memory.
int input_profile(const quiltra_image *input, unsigned char **icc, size_t *icc_n);
// Frees what a loaded image holds and empties it.
void release_loaded(loaded_image *image);
// The size, format and EXIF orientation of an input from its header after
// the guards (raw: its own sides, QUILTRA_RGBA and 1); the message names it
// as input #0.
int probe_input(const quiltra_image *input, int *width, int *height, int *format,
                int *orientation);
