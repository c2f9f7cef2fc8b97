// The records every layer of the library shares: a decoded image and the
// format codes. The calls between files are declared in one small header
// per source file (load.h for load.cpp, and so on), so each #include line
// is an arrow of the map; HACKING.md draws it, and tests/check_layers.py
// holds the objects to it.
#pragma once

#include "metadata.h"

// A decoded image: width x height pixels of 8-bit straight RGBA, rows packed.
struct rgba_image {
    int width;
    int height;
    unsigned char *pixels;
};

// Format codes, the header's QUILTRA_FORMAT_* values (4 is raw RGBA, which
// no file has).
enum {
    FORMAT_JPEG = 1,
    FORMAT_PNG = 2,
    FORMAT_BMP = 3,
    FORMAT_WEBP = 5,
    FORMAT_GIF = 6,
    FORMAT_HEIC = 7,
    FORMAT_AVIF = 8
};

// One input as the loader hands it to an operation (load.h): its pixels
// and what the file said about them. Released with release_loaded, which
// frees every block it holds.
struct loaded_image {
    rgba_image image;
    int format;       // FORMAT_*; 0 for raw pixels, which have none
    int orientation;  // the EXIF orientation the file states, 1..8 (1: none);
                      // the pixels are upright when the call asked for it
    meta_blocks meta; // the file's EXIF and XMP (when the call keeps metadata)
                      // and its usable ICC profile (when the call handles colour)
    int converted;    // the pixels were converted from the file's profile to sRGB
    int full_width, full_height;  // the sides before a shrink on load (oriented
                                  // as the pixels are): what the layout fits
};
