// Drawing one layer onto a canvas: a decoded image at any position, alone
// or repeated as tiles, composited by a blend mode. Defined in layers.cpp,
// a kernel file: it calls the overlay kernel (kernels.h) for over and the
// blend-mode kernels (blend_modes.h) for every other mode, with the tile
// and span arithmetic of geometry.h.
//
// Which canvas pixels a layer touches: those its image covers with its
// top-left at (x, y), or, tiled, every canvas pixel, canvas pixel (X, Y)
// then taking the layer's pixel (floor_mod(X - x, w), floor_mod(Y - y, h)):
// copies of the image at x + i w, y + j h for all integers i, j. Every
// other pixel is left as it is, whatever the mode (so clear, source, in and
// the like act only where the layer lies).
#pragma once

#include <stdint.h>

#include "blend_modes.h"
#include "kernels.h"

struct layer_draw {
    const unsigned char *pixels;  // the layer's RGBA, rows of 4 * width bytes
    int width, height;            // >= 1
    int64_t x, y;                 // its top-left on the canvas, within +-2^62
    int tile;                     // non-zero: repeated across the whole canvas
    int mode;                     // BLEND_*: over by the overlay kernel, the rest by theirs
    const overlay_weights *over;  // mode over: the overlay weights of the opacity
    const blend_mode_weights *blend;  // other modes: their weights
};

// Draws the layer into canvas rows row0 <= Y < row1 (of a canvas of
// width x height pixels). Each row depends on nothing but its own, so
// disjoint row ranges may run at once.
void draw_layer_rows(unsigned char *canvas, int width, int height, const layer_draw *layer, int row0,
                     int row1);

// The canvas rows the layer touches: from *row0 to *row1 (empty when equal).
void layer_rows(int width, int height, const layer_draw *layer, int *row0, int *row1);
