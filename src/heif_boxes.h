// heif_boxes.h: a check of a HEIF file's item boxes before libheif reads
// it, for the sizes libheif 1.15 would allocate without checking them.
// heif_boxes.cpp calls nothing of the library (it allocates one list of
// the file's items, freed before it returns).
//
// libheif allocates a derived image's canvas at the size the item's own
// data declares: an overlay ("iovl") canvas, and a grid's output, neither
// held to the image's ispe box or to its security limits. So before
// libheif sees the file, the boxes are walked here (meta, iinf/infe, iloc,
// idat, iref; every size checked against the bytes there are):
//   - a file with an overlay item is refused ("unsupported feature");
//   - every grid item's declared output must have sides of 1..max_side and
//     4 bytes a pixel of at most max_bytes (0: 2^31 - 1), else "too large";
//     a grid item whose data cannot be found or read is "invalid file";
//   - every "dimg" reference (the tiles of a grid, the source of an iden)
//     must name an item of an image type libheif reads (hvc1, av01, grid,
//     iden), else "invalid file": libheif 1.15 asserts on such a file,
//     which aborts the process;
//   - more than 65536 items or references is "unsupported feature".
// A file whose boxes cannot be walked is left to libheif, which refuses it.
#pragma once

#include <stddef.h>

// NULL when libheif may read the file, else the short reason.
const char *heif_boxes_check(const unsigned char *bytes, size_t size, unsigned max_side,
                             size_t max_bytes);
