// gif_guard.h: the structure check of a GIF file before the stb codec's
// GIF reader sees it, in the manner of the other formats' guards. Uses
// only bytes.h.
//
// The codec decodes the first image of a GIF: the logical screen starts
// transparent black (0, 0, 0, 0); the image's pixels are drawn at its
// place, except those of the transparent index that the graphic control
// extension before it names, which stay as they were; when the screen's
// background index is not 0, every pixel the image does not cover becomes
// that palette colour, opaque. Interlaced images are drawn in their four
// passes. Later images of an animation are never read.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Walks the blocks as the codec reads them, up to and including the first
// image's data, and refuses, with a short reason:
//   "bad signature"          no "GIF87a" or "GIF89a" at the start
//   "truncated"              the file ends before the first image's data
//                            does (header, colour tables, any block or
//                            sub-block chain cut short)
//   "bad logical screen"     a screen side of 0
//   "too large"              4 bytes a pixel of the screen past 2^31 - 1
//   "bad extension"          a graphic control extension whose size is not 4
//   "unknown block"          a block that is no extension, image or trailer
//   "no frames"              the trailer before any image
//   "bad image descriptor"   an image reaching past the screen
//   "missing colour table"   neither a local nor a global colour table
//   "bad LZW code size"      a minimum code size outside 2..8
//   "too little data"        more pixels than the image's data could code
//                            (4096 a 12-bit code: at most 2731 a byte,
//                            plus 4096), or a screen larger than 2731
//                            pixels a byte of the whole file plus 2^24
// Returns NULL when the codec may decode the file, with the screen's sides
// in *width and *height (for the decode's memory budget).
const char *guard_gif(const unsigned char *bytes, size_t size, uint64_t *width, uint64_t *height);
