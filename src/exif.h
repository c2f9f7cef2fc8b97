// EXIF: the orientation read from a JPEG or PNG file's bytes and applied to
// RGBA pixels, and the EXIF block rewritten for a new picture. One TIFF
// walker serves both. Calls the C standard library and, to find the block
// in a file, metadata.h; nothing else of the library.
//
// The readers take hostile input: every offset is checked in 64 bits
// against the bytes there are, every loop is bounded by the input's size,
// and any malformation gives orientation 1 (as stored), or a block left
// out, never a failure.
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
// The same reading of a TIFF block itself (from "II" or "MM" on).
int exif_block_orientation(const unsigned char *tiff, size_t n);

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

// How exif_rewrite changes a block for the picture it is written with.
struct exif_edit {
    int upright;        // non-zero: the pixels were turned upright, so
                        // Orientation becomes 1
    int width, height;  // > 0: the size of the written pixels; 0: the tags
                        // that give the size are taken out
    int srgb;           // non-zero: the pixels were converted to sRGB, so
                        // ColorSpace says sRGB
};

// What exif_rewrite returns.
enum { EXIF_REWRITE_NOMEM = -1, EXIF_REWRITE_DROPPED = 0, EXIF_REWRITE_OK = 1 };

// A new TIFF block made from the n bytes at tiff (as meta_read copies them),
// in the same byte order, with every offset laid out anew:
//   kept       IFD0, the Exif IFD (tag 0x8769 in IFD0), the GPS IFD (0x8825
//              in IFD0) and the Interoperability IFD (0xA005 in the Exif
//              IFD), each entry with its value bytes as stored; the entries
//              of each IFD sorted by tag, a repeated tag kept once (its
//              first entry). A maker note is kept as its bytes: offsets
//              inside one are not rewritten.
//   dropped    IFD1 (the thumbnail: IFD0's next-IFD offset becomes 0), and
//              in every IFD the entries that point at data which is not
//              copied (0x0111, 0x0117, 0x0144, 0x0145, 0x014A, 0x0201,
//              0x0202), a pointer tag anywhere but its own IFD, entries of
//              a type other than 1..13, of count 0, or whose value lies
//              outside the block; a pointer whose IFD does not lie wholly
//              inside the block is dropped with its IFD.
//   changed    with edit->upright, Orientation (0x0112) in IFD0 becomes
//              SHORT 1 (an absent one stays absent, which reads as 1); else
//              it is kept as stored. PixelXDimension and PixelYDimension
//              (0xA002, 0xA003 in the Exif IFD) and ImageWidth and
//              ImageLength (0x0100, 0x0101 in IFD0) become edit->width and
//              ->height (SHORT when stored as SHORT and the value fits,
//              else LONG), or are taken out when those are 0. With
//              edit->srgb, ColorSpace (0xA001 in the Exif IFD) becomes
//              SHORT 1 (sRGB) when present.
// Each IFD is followed at most once and no other offset is, so loops in
// the input cannot repeat anything. IFD0 must lie wholly inside the block
// (as for the orientation); a block whose IFD0 does not, or whose rewrite
// would have no entry left or exceed META_EXIF_MAX bytes, is dropped.
// Returns EXIF_REWRITE_OK with the block in *out (malloc'd, *out_size
// bytes), EXIF_REWRITE_DROPPED or EXIF_REWRITE_NOMEM (*out NULL).
int exif_rewrite(const unsigned char *tiff, size_t n, const exif_edit *edit, unsigned char **out,
                 size_t *out_size);
