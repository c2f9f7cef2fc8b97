// The fitting rule and the anchors (rules in geometry.h and the public
// header's "Layout, scaling and orientation"). Calls nothing.

#include "geometry.h"

// For a square box without enlarge this is the grid's original rule, by the
// same double operations.
int fit_box(int w, int h, int bw, int bh, int enlarge, int *fw, int *fh) {
    if (!enlarge && (!bw || w <= bw) && (!bh || h <= bh)) {
        *fw = w, *fh = h;
        return 1;
    }
    double sw = bw ? (double)bw / w : 0.0, sh = bh ? (double)bh / h : 0.0;
    double s = !bw ? sh : !bh ? sw : sw < sh ? sw : sh;
    double pw = (double)w * s, ph = (double)h * s;
    if (pw + 0.5 >= 2147483648.0 || ph + 0.5 >= 2147483648.0) return 0;
    int a = (int)(pw + 0.5), b = (int)(ph + 0.5);
    if (a < 1) a = 1;
    if (b < 1) b = 1;
    if (bw && a > bw) a = bw;
    if (bh && b > bh) b = bh;
    *fw = a, *fh = b;
    return 1;
}

int64_t place_part(int part, int64_t outer, int64_t inner) {
    int64_t d = outer - inner;
    if (part == 0) return 0;
    if (part == 2) return d;
    return d >= 0 ? d / 2 : -((1 - d) / 2);
}
