// geometry.cpp: where boxes go. The fitting rule of grid and resize, and
// the anchors that place a box against another. Calls nothing.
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
