// EXIF orientation: read from a JPEG or PNG file's bytes, and applied to
// RGBA pixels. Uses only the C standard library.
//
// The reader takes hostile input: every offset is checked in 64 bits
// against the bytes there are, every loop is bounded by the input's size,
// and any malformation gives orientation 1 (as stored), never a failure.
#pragma once

#include <stddef.h>

// The orientation (1..8) of a file's EXIF block, else 1. Looks in a JPEG's
// first APP1 segment that starts "Exif\0\0" (markers walked from SOI up to
// SOS), or a PNG's eXIf chunk (chunks walked from the signature up to IDAT;
// the chunk's CRC must match; a leading "Exif\0\0" there is tolerated). In
// the TIFF block: byte order "II" or "MM", the number 42, then IFD0, which
// must lie wholly inside the block; its first entry of tag 0x0112 must have
// type SHORT (3) or LONG (4), count 1 and a value 1..8. Later IFDs are never
// followed. Anything else (no block, a cut or damaged one, value 0 or 9)
// gives 1.
int exif_orientation(const unsigned char *file, size_t size);

// Pixels as they are to be displayed: the w x h RGBA image (rows of w * 4
// bytes, tightly packed) transformed by orientation 1..8, the EXIF meaning
// of each value being how the stored image must be turned to show upright:
//   1 as stored              5 transposed (mirrored about the main diagonal)
//   2 mirrored horizontally  6 rotated 90 degrees clockwise
//   3 rotated 180 degrees    7 transversed (mirrored about the other diagonal)
//   4 mirrored vertically    8 rotated 90 degrees counter-clockwise
// Output pixel (X, Y) is source pixel (x, y) with, for 5..8 (sides swapped,
// the result h wide and w tall):
//   5: x = Y, y = X              6: x = Y, y = h - 1 - X
//   7: x = w - 1 - Y, y = h - 1 - X   8: x = w - 1 - Y, y = X
// Returns a new malloc'd buffer (a copy for 1 or any value outside 1..8)
// and its size in *out_width, *out_height; NULL when out of memory or a
// side is below 1.
unsigned char *orient_pixels(const unsigned char *pixels, int width, int height, int orientation,
                             int *out_width, int *out_height);
