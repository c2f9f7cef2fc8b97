// Image scaling: plans (per-axis boxes and Lanczos-3 weight tables) and the
// band kernels of nearest, area and lanczos3 (rules in resample.h). Calls
// only the C standard library.

#include "resample.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

// On x86-64 the hot loops are also compiled for AVX2 and picked when
// the processor has it: twice the lanes per instruction. All of it is
// integer arithmetic, so every version gives the same bytes.
// ThreadSanitizer builds go without: the clone's resolver runs while the
// library is relocated, before that runtime is ready, and crashes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define WIDE_VECTORS
#endif

// ---------------------------------------------------------------------------
// Plans.

static void free_axis(resample_axis *a) {
    free(a->first);
    free(a->count);
    free(a->weights);
}

// n elements of size bytes each, zero-filled; NULL when the count overflows.
static void *alloc_zeroed(int64_t n, size_t size) {
    if (n < 1 || (uint64_t)n > SIZE_MAX / size) return NULL;
    return calloc((size_t)n, size);
}

static int alloc_index(resample_axis *a) {
    a->first = (int *)alloc_zeroed(a->dst, sizeof(int));
    a->count = (int *)alloc_zeroed(a->dst, sizeof(int));
    return a->first && a->count;
}

// Boxes of the area rule (and single columns of the nearest one).
static int plan_boxes(resample_axis *a, int boxes) {
    if (!alloc_index(a)) return 0;
    a->max_count = 1;
    for (int i = 0; i < a->dst; i++) {
        int64_t x0 = (int64_t)i * a->src / a->dst, x1 = (int64_t)(i + 1) * a->src / a->dst;
        if (!boxes || x1 <= x0) x1 = x0 + 1;
        a->first[i] = (int)x0;
        a->count[i] = (int)(x1 - x0);
        if (a->count[i] > a->max_count) a->max_count = a->count[i];
    }
    return 1;
}

// sin(pi * u) for |u| <= 2 with +, -, *, / only: reduced to |t| <= 1/2
// around the nearest integer n, then the Taylor series of sin to the 15th
// power, whose error there is below 1e-11 (far below the weights' 2^-14).
static double sin_pi(double u) {
    static const double k[] = {-1.0 / 1307674368000.0, 1.0 / 6227020800.0, -1.0 / 39916800.0,
                               1.0 / 362880.0,         -1.0 / 5040.0,      1.0 / 120.0,
                               -1.0 / 6.0,             1.0};
    long n = (long)(u < 0 ? u - 0.5 : u + 0.5);
    double y = (u - (double)n) * 3.14159265358979323846, y2 = y * y, s = 0.0;
    for (double c : k) s = s * y2 + c;
    s *= y;
    return n & 1 ? -s : s;
}

// L(x) = sinc(x) sinc(x / 3); sin(pi x) comes from s = sin(pi x / 3) by
// the triple-angle identity sin 3a = 3 sin a - 4 sin^3 a, one series per tap.
static double lanczos3(double x) {
    if (x == 0.0) return 1.0;
    if (x <= -3.0 || x >= 3.0) return 0.0;
    const double pi = 3.14159265358979323846;
    double s = sin_pi(x / 3.0);
    return s * (3.0 * s - 4.0 * s * s * s) * 3.0 / (pi * pi * x * x);
}

// Rounds half away from zero; |v| is far below the int range here.
static int round_weight(double v) {
    return v < 0 ? -(int)(-v + 0.5) : (int)(v + 0.5);
}

static int64_t floor_div(int64_t a, int64_t b) {  // b > 0
    int64_t q = a / b;
    return q * b > a ? q - 1 : q;
}

// Lanczos-3 taps of every output index. In units of 1/D, with D = 2 * the
// larger length, tap k of output i sits at x = ((2k + 1) dst - (2i + 1) src)
// / D from the (scaled) centre: exact integers up to the last division.
static int plan_lanczos(resample_axis *a) {
    if (!alloc_index(a)) return 0;
    int64_t src = a->src, dst = a->dst, D = 2 * (src > dst ? src : dst);
    int64_t span = 6 * (src > dst ? src : dst) / dst + 2;  // taps any index can have
    int64_t stride = (span + 7) / 8 * 8;
    if (stride > INT_MAX / 2) return 0;
    a->stride = (int)stride;
    a->weights = (int16_t *)alloc_zeroed(dst * stride, sizeof(int16_t));
    double *raw = (double *)alloc_zeroed(stride, sizeof(double));
    if (!a->weights || !raw) return free(raw), 0;
    a->max_count = 1;
    for (int64_t i = 0; i < dst; i++) {
        int64_t base = (2 * i + 1) * src;
        int64_t k = floor_div(base - 3 * D - dst, 2 * dst);
        if (k < 0) k = 0;
        int64_t first = -1, n = 0;
        double sum = 0.0;
        for (; k < src; k++) {
            int64_t num = (2 * k + 1) * dst - base;
            if (num <= -3 * D) continue;
            if (num >= 3 * D || n == stride) break;
            if (first < 0) first = k;
            raw[n] = lanczos3((double)num / (double)D);
            sum += raw[n++];
        }
        int16_t *w = a->weights + i * stride;
        if (n == 0 || !(sum > 0.0)) {
            // Cannot happen for a centre inside the source; keep a pixel.
            first = first < 0 ? i * src / dst : first;
            n = 1, raw[0] = sum = 1.0;
        }
        // Rounded to 2^-14, then the largest takes up the difference so the
        // weights sum to exactly 2^14.
        int total = 0, big = 0;
        for (int64_t t = 0; t < n; t++) {
            int q = round_weight(raw[t] / sum * 16384.0);
            w[t] = (int16_t)q;
            total += q;
            if (q > w[big]) big = (int)t;
        }
        w[big] = (int16_t)(w[big] + 16384 - total);
        // Zero weights at either end are dropped.
        int64_t lo = 0, hi = n;
        while (hi > 1 && w[hi - 1] == 0) hi--;
        while (lo < hi - 1 && w[lo] == 0) lo++;
        if (lo > 0) memmove(w, w + lo, (size_t)(hi - lo) * sizeof *w);
        for (int64_t t = hi - lo; t < n; t++) w[t] = 0;
        // Every sum of the kernels stays in 32 bits while the absolute
        // weights sum to at most 2 (Lanczos-3 stays near 1.55).
        int64_t abs_sum = 0;
        for (int64_t t = 0; t < hi - lo; t++) abs_sum += w[t] < 0 ? -w[t] : w[t];
        if (abs_sum > 32768) return free(raw), 0;
        a->first[i] = (int)(first + lo);
        a->count[i] = (int)(hi - lo);
        if (a->count[i] > a->max_count) a->max_count = a->count[i];
    }
    free(raw);
    return 1;
}

resample_plan *resample_plan_make(int filter, int src_width, int src_height, int width, int height) {
    if (src_width < 1 || src_height < 1 || width < 1 || height < 1) return NULL;
    if (filter != RESAMPLE_NEAREST && filter != RESAMPLE_AREA && filter != RESAMPLE_LANCZOS3) return NULL;
    if ((uint64_t)src_width * (uint64_t)src_height > (uint64_t)1 << 53) return NULL;
    resample_plan *p = (resample_plan *)calloc(1, sizeof *p);
    if (!p) return NULL;
    p->filter = filter;
    p->src_width = src_width, p->src_height = src_height, p->width = width, p->height = height;
    p->x.src = src_width, p->x.dst = width;
    p->y.src = src_height, p->y.dst = height;
    int ok;
    if (filter == RESAMPLE_LANCZOS3) ok = plan_lanczos(&p->x) && plan_lanczos(&p->y);
    else ok = plan_boxes(&p->x, filter == RESAMPLE_AREA) && plan_boxes(&p->y, filter == RESAMPLE_AREA);
    if (ok && (uint64_t)p->x.max_count * (uint64_t)p->y.max_count > (uint64_t)1 << 44) ok = 0;
    if (!ok) return resample_plan_free(p), (resample_plan *)NULL;
    return p;
}

void resample_plan_free(resample_plan *plan) {
    if (!plan) return;
    free_axis(&plan->x);
    free_axis(&plan->y);
    free(plan);
}

// ---------------------------------------------------------------------------
// Nearest.

static void nearest_rows(const resample_plan *p, const unsigned char *src, size_t src_stride,
                         unsigned char *dst, size_t dst_stride, int row0, int row1) {
    for (int j = row0; j < row1; j++) {
        const unsigned char *s = src + (size_t)p->y.first[j] * src_stride;
        unsigned char *d = dst + (size_t)j * dst_stride;
        for (int i = 0; i < p->width; i++) memcpy(d + (size_t)i * 4, s + (size_t)p->x.first[i] * 4, 4);
    }
}

// ---------------------------------------------------------------------------
// Area. Each output row first sums its box's source rows per column (plain
// byte sums: a loop the compiler vectorises), then each box adds up its
// columns. A box that is wholly opaque or wholly clear needs no products:
// with every a = 255, (2 * sum(c * a) + A) div (2 * A) equals
// (2 * sum(c) + n) div (2 * n). Only a box of mixed alpha goes back to its
// source pixels for sum(c * a).

// Sums and quotients in S: 32 bits while 511 * n fits (boxes of up to 2^23
// pixels, every photo-sized case), else 64; a 32-bit division is several
// times cheaper. The products of a mixed box are always summed in 64.
template <typename S>
static void finish_box(unsigned char *d, const S s[4], S n, const unsigned char *src, size_t src_stride,
                       int x0, int nx, int y0, int ny) {
    S A = s[3];
    if (A == 0 || A == 255 * n) {
        for (int c = 0; c < 3; c++) d[c] = (unsigned char)((2 * s[c] + n) / (2 * n));
        d[3] = A ? 255 : 0;
        return;
    }
    uint64_t ca[3] = {0, 0, 0};
    for (int r = 0; r < ny; r++) {
        const unsigned char *q = src + (size_t)(y0 + r) * src_stride + (size_t)x0 * 4;
        for (int x = 0; x < nx; x++, q += 4) {
            unsigned a = q[3];
            ca[0] += q[0] * a, ca[1] += q[1] * a, ca[2] += q[2] * a;
        }
    }
    uint64_t A64 = A;
    for (int c = 0; c < 3; c++) d[c] = (unsigned char)((2 * ca[c] + A64) / (2 * A64));
    d[3] = (unsigned char)((2 * A + n) / (2 * n));
}

// T holds the column sum of a box's rows: 16 bits for up to 257 rows,
// 32 bits up to 16843009, else 64.
template <typename T, typename S>
static void area_rows(const resample_plan *p, const unsigned char *src, size_t src_stride,
                      unsigned char *dst, size_t dst_stride, int row0, int row1, T *col) {
    size_t m = (size_t)p->src_width * 4;
    for (int j = row0; j < row1; j++) {
        int y0 = p->y.first[j], ny = p->y.count[j];
        const unsigned char *s = src + (size_t)y0 * src_stride;
        for (size_t k = 0; k < m; k++) col[k] = s[k];
        for (int r = 1; r < ny; r++) {
            s = src + (size_t)(y0 + r) * src_stride;
            for (size_t k = 0; k < m; k++) col[k] = (T)(col[k] + s[k]);
        }
        unsigned char *d = dst + (size_t)j * dst_stride;
        for (int i = 0; i < p->width; i++, d += 4) {
            int x0 = p->x.first[i], nx = p->x.count[i];
            const T *c = col + (size_t)x0 * 4;
            S sum[4] = {0, 0, 0, 0};
            for (int x = 0; x < nx; x++, c += 4)
                sum[0] += c[0], sum[1] += c[1], sum[2] += c[2], sum[3] += c[3];
            finish_box<S>(d, sum, (S)nx * (S)ny, src, src_stride, x0, nx, y0, ny);
        }
    }
}

template <typename T>
static int area_with(const resample_plan *p, const unsigned char *src, size_t src_stride,
                     unsigned char *dst, size_t dst_stride, int row0, int row1) {
    T *col = (T *)alloc_zeroed((int64_t)p->src_width * 4, sizeof(T));
    if (!col) return 0;
    if ((uint64_t)p->x.max_count * (uint64_t)p->y.max_count <= (uint64_t)1 << 23)
        area_rows<T, uint32_t>(p, src, src_stride, dst, dst_stride, row0, row1, col);
    else
        area_rows<T, uint64_t>(p, src, src_stride, dst, dst_stride, row0, row1, col);
    free(col);
    return 1;
}

static int area_band(const resample_plan *p, const unsigned char *src, size_t src_stride,
                     unsigned char *dst, size_t dst_stride, int row0, int row1) {
    if (p->y.max_count <= 257) return area_with<uint16_t>(p, src, src_stride, dst, dst_stride, row0, row1);
    if (p->y.max_count <= 16843009) return area_with<uint32_t>(p, src, src_stride, dst, dst_stride, row0, row1);
    return area_with<uint64_t>(p, src, src_stride, dst, dst_stride, row0, row1);
}

// ---------------------------------------------------------------------------
// Lanczos-3. Horizontal pass first, once per source row, into a ring of
// filtered rows the vertical pass reads. Values are premultiplied in 14
// bits (opaque 255 is 16256), and each channel is a plane of its own, so
// the horizontal taps are a plain dot product (the compiler turns it into
// multiply-add pairs) and the vertical pass runs along contiguous rows.
//
// Range: |weights| sum to at most 2^15 (checked by the plan), so a
// horizontal sum is below 2^15 * 16256 < 2^29, a filtered value below 2^15
// and a vertical sum below 2^30. Rounding adds a bias that makes the sum
// non-negative before the shift: floor((v + 2^13) / 2^14) in unsigned
// arithmetic.

enum { OPAQUE = 16256 };  // (255 * 255 + 2) >> 2

static inline int32_t round_q14(int32_t v) {
    return (int32_t)(((uint32_t)(v + (1 << 30)) + (1u << 13)) >> 14) - (1 << 16);
}

// Three dot products of n weights (a multiple of 8) with three planes at
// once, so each weight is loaded once.
static inline void dot3(const int16_t *__restrict w, const int16_t *__restrict a,
                        const int16_t *__restrict b, const int16_t *__restrict c, int n, int32_t out[3]) {
    int32_t sa = 0, sb = 0, sc = 0;
    for (int t = 0; t < n; t++) {
        int32_t k = w[t];
        sa += k * a[t], sb += k * b[t], sc += k * c[t];
    }
    out[0] = sa, out[1] = sb, out[2] = sc;
}

static inline int32_t dot(const int16_t *__restrict w, const int16_t *__restrict v, int n) {
    int32_t s = 0;
    for (int t = 0; t < n; t++) s += (int32_t)w[t] * (int32_t)v[t];
    return s;
}

// acc += k * v over n values: one tap of the vertical pass.
WIDE_VECTORS static void add_row(int32_t *__restrict acc, const int16_t *__restrict v, int16_t k, size_t n) {
    for (size_t q = 0; q < n; q++) acc[q] += (int32_t)k * (int32_t)v[q];
}

struct lanczos_scratch {
    int16_t *plane;   // 4 planes of src_width + x.stride (zero tail)
    int16_t *ring;    // y.max_count rows of 4 planes of width
    int *ring_row;    // source row each ring row holds, -1 none
    unsigned char *ring_opaque;
    int32_t *acc;     // 4 planes of width
};

// Source row r, premultiplied and filtered horizontally, into ring row k.
WIDE_VECTORS static void filter_row(const resample_plan *p, const unsigned char *s, lanczos_scratch *z, int k) {
    int w = p->src_width, tw = p->width, stride = p->x.stride;
    size_t pl = (size_t)w + (size_t)stride;
    int16_t *R = z->plane, *G = R + pl, *B = G + pl, *A = B + pl;
    // With a = 255 this is (c * 255 + 2) >> 2, so opaque rows need no
    // separate path here; only their alpha filtering is skipped below.
    unsigned all = 255;
    for (int x = 0; x < w; x++) {
        unsigned a = s[x * 4 + 3];
        R[x] = (int16_t)((s[x * 4] * a + 2) >> 2);
        G[x] = (int16_t)((s[x * 4 + 1] * a + 2) >> 2);
        B[x] = (int16_t)((s[x * 4 + 2] * a + 2) >> 2);
        A[x] = (int16_t)((a * 255 + 2) >> 2);
        all &= a;
    }
    int16_t *o = z->ring + (size_t)k * 4 * (size_t)tw;
    const int16_t *wt = p->x.weights;
    for (int i = 0; i < tw; i++, wt += stride) {
        int f = p->x.first[i];
        int32_t sum[3];
        dot3(wt, R + f, G + f, B + f, stride, sum);
        o[i] = (int16_t)round_q14(sum[0]);
        o[tw + i] = (int16_t)round_q14(sum[1]);
        o[2 * tw + i] = (int16_t)round_q14(sum[2]);
    }
    // Opaque rows: alpha filters to exactly OPAQUE, as the weights sum to 2^14.
    wt = p->x.weights;
    for (int i = 0; i < tw; i++, wt += stride)
        o[3 * tw + i] = all == 255 ? (int16_t)OPAQUE : (int16_t)round_q14(dot(wt, A + p->x.first[i], stride));
    z->ring_opaque[k] = all == 255;
}

static inline int32_t clamp_to(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

static void lanczos_rows(const resample_plan *p, const unsigned char *src, size_t src_stride,
                         unsigned char *dst, size_t dst_stride, int row0, int row1, lanczos_scratch *z) {
    int tw = p->width, cap = p->y.max_count;
    size_t n4 = (size_t)tw * 4;
    for (int j = row0; j < row1; j++) {
        int lo = p->y.first[j], n = p->y.count[j];
        const int16_t *wt = p->y.weights + (size_t)j * p->y.stride;
        int opaque = 1;
        for (int t = 0; t < n; t++) {
            int r = lo + t, k = r % cap;
            if (z->ring_row[k] != r) {
                filter_row(p, src + (size_t)r * src_stride, z, k);
                z->ring_row[k] = r;
            }
            opaque &= z->ring_opaque[k];
        }
        int32_t *acc = z->acc;
        for (size_t q = 0; q < n4; q++) acc[q] = 0;
        size_t chans = opaque ? (size_t)tw * 3 : n4;
        for (int t = 0; t < n; t++) {
            add_row(acc, z->ring + (size_t)((lo + t) % cap) * n4, wt[t], chans);
        }
        unsigned char *d = dst + (size_t)j * dst_stride;
        // An edge may overshoot opaque; colour is divided by the alpha as
        // filtered, so it keeps its hue, and alpha is clamped after.
        for (int i = 0; i < tw; i++, d += 4) {
            int32_t pa = opaque ? OPAQUE : round_q14(acc[3 * tw + i]);
            int32_t a = pa > 0 ? (8 * pa + 255) / 510 : 0;
            if (a == 0) {
                d[0] = d[1] = d[2] = d[3] = 0;
                continue;
            }
            for (int c = 0; c < 3; c++) {
                int32_t pc = clamp_to(round_q14(acc[c * tw + i]), 0, pa);
                d[c] = (unsigned char)((510 * pc + pa) / (2 * pa));
            }
            d[3] = (unsigned char)(a < 255 ? a : 255);
        }
    }
}

static int lanczos_band(const resample_plan *p, const unsigned char *src, size_t src_stride,
                        unsigned char *dst, size_t dst_stride, int row0, int row1) {
    lanczos_scratch z;
    int64_t tw = p->width, cap = p->y.max_count;
    z.plane = (int16_t *)alloc_zeroed(4 * ((int64_t)p->src_width + p->x.stride), sizeof(int16_t));
    z.ring = (int16_t *)alloc_zeroed(cap * 4 * tw, sizeof(int16_t));
    z.ring_row = (int *)alloc_zeroed(cap, sizeof(int));
    z.ring_opaque = (unsigned char *)alloc_zeroed(cap, 1);
    z.acc = (int32_t *)alloc_zeroed(4 * tw, sizeof(int32_t));
    int ok = z.plane && z.ring && z.ring_row && z.ring_opaque && z.acc;
    if (ok) {
        for (int64_t k = 0; k < cap; k++) z.ring_row[k] = -1;
        lanczos_rows(p, src, src_stride, dst, dst_stride, row0, row1, &z);
    }
    free(z.plane), free(z.ring), free(z.ring_row), free(z.ring_opaque), free(z.acc);
    return ok;
}

int resample_rows(const resample_plan *p, const unsigned char *src, size_t src_stride,
                  unsigned char *dst, size_t dst_stride, int row0, int row1) {
    if (!p || row0 < 0 || row0 > row1 || row1 > p->height) return 0;
    if (row0 == row1) return 1;
    if (p->filter == RESAMPLE_AREA) return area_band(p, src, src_stride, dst, dst_stride, row0, row1);
    if (p->filter == RESAMPLE_LANCZOS3) return lanczos_band(p, src, src_stride, dst, dst_stride, row0, row1);
    nearest_rows(p, src, src_stride, dst, dst_stride, row0, row1);
    return 1;
}
