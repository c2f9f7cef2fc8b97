// Scaling of 8-bit straight-alpha RGBA pixels: nearest, area and lanczos3.
// A plan is made once per pair of sizes, then applied to any band of output
// rows; the bytes of a row never depend on how the rows are split into
// bands. Uses only the C and C++ standard libraries.
//
//     resample_plan *p = resample_plan_make(RESAMPLE_AREA, w, h, tw, th);
//     if (!p) ... out of memory, or sizes out of range
//     int ok = resample_rows(p, src, w * 4, dst, canvas_width * 4, 0, th);
//     resample_plan_free(p);
//
// Pixels are R, G, B, A bytes, alpha straight (not premultiplied); a row of
// the source is w * 4 bytes starting every src_stride bytes, a row of the
// output tw * 4 bytes every dst_stride bytes (so the output may be a window
// of a larger canvas). Every rule below is exact integer arithmetic (the
// lanczos3 weights come from double arithmetic using +, -, *, / only, which
// IEEE 754 rounds the same on every machine), so the bytes are the same on
// every machine, build and band split.
//
// RESAMPLE_NEAREST: output (i, j) is source pixel (i * w / tw, j * h / th),
// divisions truncating: the grid's nearest-neighbour rule.
//
// RESAMPLE_AREA: output (i, j) averages the n source pixels of the box of
// columns x0 = i * w / tw ... x1 - 1 and rows y0 = j * h / th ... y1 - 1,
// where x1 = max((i + 1) * w / tw, x0 + 1) and likewise y1 (divisions
// truncating). Shrinking (tw <= w), x1 is (i + 1) * w / tw, so the boxes
// tile the source exactly. Enlarging a side (tw > w), each box on that
// axis is the single column x0, so that axis is nearest-neighbour, exactly
// as RESAMPLE_NEAREST; the other axis still averages. Colour is weighted
// by alpha. With A = sum of alpha over the box:
//     alpha  = (2 * A + n) div (2 * n)
//     colour = (2 * sum(c * a) + A) div (2 * A)      when A > 0
//     colour = (2 * sum(c) + n) div (2 * n)          when A = 0
// (c and a the source bytes; div truncates; every quotient is at most 255).
//
// RESAMPLE_LANCZOS3: separable Lanczos-3, L(x) = sinc(x) sinc(x / 3) for
// |x| < 3, on premultiplied alpha. Output index i has its centre at source
// coordinate (i + 0.5) * w / tw - 0.5 (source pixel k at k); tap k weighs
// L((k - centre) / s) with s = max(w / tw, 1), so the support widens with
// the scale when shrinking. Taps outside the source are dropped and the
// rest renormalised; weights are rounded to multiples of 2^-14 summing to
// exactly 1. Each source row is premultiplied (c * a + 2) >> 2 per colour
// and (a * 255 + 2) >> 2 for alpha (opaque 255 is 16256), filtered
// horizontally, rounded to whole units, filtered vertically and rounded
// again to P (colour) and Pa (alpha). Then alpha = (8 * Pa + 255) div 510
// clamped to 255, and each colour = (510 * P + Pa) div (2 * Pa) with P
// first clamped to 0..Pa; Pa is used as filtered, before the clamp, so an
// edge whose alpha overshoots keeps its colour. Alpha 0 gives colour 0.
//
// Limits: all sides at least 1; the source at most 2^53 pixels; an area box
// at most 2^44 pixels (resample_plan_make refuses larger, returning NULL).
#pragma once

#include <stddef.h>
#include <stdint.h>

enum { RESAMPLE_NEAREST = 0, RESAMPLE_AREA = 1, RESAMPLE_LANCZOS3 = 2 };

// One axis of a plan: for each output index, the first source index it
// reads and how many (the box, or the taps with non-zero weight).
struct resample_axis {
    int src, dst;
    int *first;         // dst entries
    int *count;         // dst entries, each >= 1
    int max_count;
    int stride;         // lanczos3: weights per output index, a multiple of 8
    int16_t *weights;   // lanczos3: dst * stride, 2^-14 units, zero past count
};

struct resample_plan {
    int filter;
    int src_width, src_height, width, height;
    resample_axis x, y;
};

// A plan for scaling src_width x src_height to width x height with the
// filter; NULL when out of memory or a size is out of range (a side below
// 1, an unknown filter, or the limits above).
resample_plan *resample_plan_make(int filter, int src_width, int src_height, int width, int height);
void resample_plan_free(resample_plan *plan);

// A window of a plan's output: columns x .. x + w - 1 and rows
// y .. y + h - 1 (inside the plan's width x height, w and h >= 1). The
// view's output (i, j) is the plan's (x + i, y + j), byte for byte: it is
// the same plan with its per-index tables entered further in, so it shares
// them (valid while the plan lives; never freed itself) and scales only
// the window's rows and columns.
void resample_plan_view(const resample_plan *plan, int x, int y, int w, int h, resample_plan *view);

// Writes output rows row0 <= j < row1 (0 <= row0 <= row1 <= height) of the
// scaled image: row j at dst + j * dst_stride, tw * 4 bytes. src is the
// whole source image. Returns 1, or 0 when scratch memory cannot be had, in
// which case nothing has been written. Calls on disjoint bands may run at
// once on different threads with the same plan.
int resample_rows(const resample_plan *plan, const unsigned char *src, size_t src_stride,
                  unsigned char *dst, size_t dst_stride, int row0, int row1);

// resample_rows at a level of cpu.h (scalar and AVX2 have code of their
// own; every one writes the same bytes), for tests and benchmarks; 0 (and
// nothing written) when this machine cannot run it. resample_rows is
// KERNEL_BEST.
int resample_rows_using(int kernel, const resample_plan *plan, const unsigned char *src, size_t src_stride,
                        unsigned char *dst, size_t dst_stride, int row0, int row1);
