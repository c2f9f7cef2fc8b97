// geometry.cpp: where boxes go. The fitting rules of grid and resize
// (contain, cover, fill), the anchors that place a box against another,
// the part of a placed image that lands on a canvas, crop rectangles,
// tiling and the layers of a composite. Sizes and
// positions only, integer arithmetic in 64 bits except the scale factors
// of the fitting rules. Calls nothing.
#pragma once

#include <stdint.h>

// Fitted size of a w x h image (sides >= 1) in a box of bw x bh, a side of
// 0 being free: as it is when it fits and enlarge is 0, else scaled by the
// smaller ratio of the bounded sides, each side rounded, at least 1 and at
// most its bound. 0 when a side would leave the int range.
int fit_box(int w, int h, int bw, int bh, int enlarge, int *fw, int *fh);

// Where a box of inner pixels sits in one of outer along one axis: part 0
// at the start, 1 centred (rounded down, also when inner > outer), 2 at
// the end.
int64_t place_part(int part, int64_t outer, int64_t inner);

// The column part (0 left, 1 centre, 2 right) and row part of an anchor
// 1..9, a 0 standing for fallback.
static inline int anchor_column(int anchor, int fallback) { return ((anchor ? anchor : fallback) - 1) % 3; }
static inline int anchor_row(int anchor, int fallback) { return ((anchor ? anchor : fallback) - 1) / 3; }

enum { FIT_CONTAIN = 0, FIT_COVER = 1, FIT_FILL = 2 };

// a mod m for m >= 1, in 0..m - 1 also for negative a.
int64_t floor_mod(int64_t a, int64_t m);

// The size a w x h image (sides >= 1) is scaled to for a box of bw x bh:
//   contain  today's fitting rule: as it is when w <= bw and h <= bh and
//            enlarge is 0 (a side of 0 is free: no bound); otherwise, with
//            s = min(bw / w, bh / h) over the bounded sides, fw x fh =
//            (int)(w s + 0.5) x (int)(h s + 0.5), each at least 1 and at
//            most its bound
//   cover    s = max(bw / w, bh / h) (both sides bounded), fw x fh =
//            (int)(w s + 0.5) x (int)(h s + 0.5), each at least its bound:
//            the box is filled and one side overhangs; enlarge plays no part
//   fill     bw x bh (both sides bounded): stretched to the box
// The quotients are double divisions of the sides, the products double
// multiplications. Returns 0 when a side would leave the int range, the
// fit is unknown, or cover or fill has a free side.
int fit_size(int fit, int w, int h, int bw, int bh, int enlarge, int *fw, int *fh);

// The part of a span of len pixels starting at pos that lies in 0..limit - 1:
// its first pixel's offset in the span, *from, and one past its last,
// *to (from == to when nothing lies inside). pos may be any 64-bit value
// within +-2^62, len and limit >= 0.
void clip_span(int64_t pos, int64_t len, int64_t limit, int64_t *from, int64_t *to);

// A w x h image scaled to fw x fh by fit_size and placed in a box of
// bw x bh (sides >= 1) by the anchor's parts (place_part), cut to the box:
// the drawn part is columns x .. x + width - 1 and rows y .. y + height - 1
// of the scaled image, landing at left, top in the box. For cover this is
// the crop at the anchor: the overhanging side is cut evenly (centre,
// rounding toward the top-left) or from the far or near end.
struct fit_view {
    int scaled_width, scaled_height;
    int x, y;
    int left, top;
    int width, height;
};
// Returns 0 as fit_size does.
int fit_place(int fit, int w, int h, int bw, int bh, int enlarge, int column_part, int row_part,
              fit_view *view);

// Whether the rectangle of w x h pixels at x, y lies wholly in an image of
// iw x ih: x, y >= 0, w, h >= 1, x + w <= iw and y + h <= ih (in 64 bits).
int crop_inside(int iw, int ih, int x, int y, int w, int h);

// Tiling along one axis: copies of a side of size pixels at origin + k size
// for every integer k. The first copy that reaches pixel 0 starts at
// tile_first(origin, size) = -floor_mod(-origin, size), in -(size - 1)..0,
// and the copy covering pixel p starts at p - floor_mod(p - origin, size).
int64_t tile_first(int64_t origin, int64_t size);

// One layer of a composite: its size, offsets, anchor and tiling in; where
// its top-left lands on the canvas out.
struct layer_box {
    int width, height;  // >= 0
    int x, y;           // measured inward from the anchored edges, as overlay's
    int anchor;         // 0..9, 0 the top-left
    int tile;           // repeated across the canvas: takes no room of its own
    int64_t left, top;  // out: the top-left on the canvas
    int area_width, area_height;  // out: the canvas as it stands before the layer
};

// Places count layers in order on a canvas that starts as the base's
// base_width x base_height and, unless clip, grows right and down to hold
// each untiled layer in turn, never left or up: overlay's rule applied
// layer after layer, each anchored against the canvas as it stands before
// it is drawn. So layer i's top-left is (X + x, Y + y), or X - x (Y - y)
// on a right (bottom) anchor, X and Y by the anchor rule (place_part) of
// its size against that canvas. Sets the final canvas size in 64 bits,
// each side at least 1 (a base may have a side of 0) and possibly beyond
// the int range, which no canvas can hold: the caller refuses that. Layers
// may have sides of 0 here: they take no room. Returns 1.
int layers_canvas(int base_width, int base_height, layer_box *layers, int count, int clip, int64_t *width,
                  int64_t *height);
