// PNG row filtering for the writer: picks each row's filter and writes the
// filtered bytes exactly as the codec's PNG writer does, in one vector pass.
// Plain functions on plain memory; needs nothing else from the library.
#pragma once

// Filters rows [y0, y1) of a tightly packed 8-bit RGBA image of width x
// height pixels (width >= 1, 4 * width within int) into dst, where the row y
// goes to dst + (y - y0) * (4 * width + 1): one filter-type byte, then the
// 4 * width filtered bytes. Output row y is source row height - 1 - y when
// flip is non-zero (the codec's flip-on-write), row y otherwise; its
// neighbours are the output rows, and bytes outside the image count as 0.
//
// force 0..4 writes that filter on every row; any other value chooses per
// row as the codec does: the least sum of magnitudes of the filtered bytes
// taken as signed (0..128 each), summed without overflow, the first of
// equals. On row 0 "up" and "paeth" then equal "none" and "sub" and never
// win; forced, they are written as the codec writes them, which decodes the
// same since the row above counts as 0.
void png_filter_rows(const unsigned char *pixels, int width, int height, int y0, int y1,
                     int force, int flip, unsigned char *dst);

// png_filter_rows at a level of cpu.h (scalar, SSE2 and AVX2 have code of
// their own; every one writes the same bytes), for tests and benchmarks; 0
// (and nothing written) when this machine cannot run it. png_filter_rows
// is KERNEL_BEST.
int png_filter_rows_using(int kernel, const unsigned char *pixels, int width, int height,
                          int y0, int y1, int force, int flip, unsigned char *dst);
