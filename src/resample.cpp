// Image scaling: plans (per-axis boxes and Lanczos-3 weight tables) and the
// band kernels of nearest, area and lanczos3 (rules in resample.h). Calls
// only the C standard library.

#include "resample.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "cpu.h"

// On x86-64 the hot loops have AVX2 versions (cpu.h). All of it is integer
// arithmetic whose sums never overflow, so the order of additions is free
// and every version gives the same bytes.
#define HAVE_AVX2_KERNELS CPU_X86_64
#define AVX2_FN CPU_AVX2_FN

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

static resample_axis axis_view(const resample_axis *a, int from, int n) {
    resample_axis v = *a;
    v.dst = n;
    v.first = a->first + from, v.count = a->count + from;
    if (a->weights) v.weights = a->weights + (size_t)from * (size_t)a->stride;
    return v;
}

void resample_plan_view(const resample_plan *p, int x, int y, int w, int h, resample_plan *view) {
    *view = *p;
    view->width = w, view->height = h;
    view->x = axis_view(&p->x, x, w);
    view->y = axis_view(&p->y, y, h);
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
        // A row of unchanged width is the source row itself.
        if (p->width == p->src_width) {
            memcpy(d, s, (size_t)p->width * 4);
            continue;
        }
        for (int i = 0; i < p->width; i++) memcpy(d + (size_t)i * 4, s + (size_t)p->x.first[i] * 4, 4);
    }
}

// ---------------------------------------------------------------------------
// Area. Each output row first sums its box's source rows per column (plain
// byte sums), then each box adds up its columns. A box that is wholly
// opaque or wholly clear needs no products: with every a = 255,
// (2 * sum(c * a) + A) div (2 * A) equals (2 * sum(c) + n) div (2 * n).
// Only a box of mixed alpha goes back to its source pixels for sum(c * a).

// (2 * s + n) div (2 * n) for s <= 255 * n, as (N * m) >> 32 with N = 2s + n
// and m = 2^32 div (2n) + 1. The error N * (m * 2n - 2^32) / (2n * 2^32) is
// below 1 / 2n, which keeps the quotient, while N * 2n < 2^32: boxes of up
// to 2048 pixels (checked for every N and n). Larger boxes divide.
enum { AREA_RECIP_MAX = 2048 };

static inline uint64_t mean_recip(uint64_t n) {
    return n <= AREA_RECIP_MAX ? ((uint64_t)1 << 32) / (2 * n) + 1 : 0;
}

template <typename S>
static inline unsigned mean_of(S s, S n, uint64_t m) {
    if (m) return (unsigned)(((uint64_t)(2 * s + n) * m) >> 32);
    return (unsigned)((2 * s + n) / (2 * n));
}

// Sums and quotients in S: 32 bits while 511 * n fits (boxes of up to 2^23
// pixels, every photo-sized case), else 64. The products of a mixed box
// are always summed in 64. m: mean_recip(n).
template <typename S>
static void finish_box(unsigned char *d, const S s[4], S n, uint64_t m, const unsigned char *src,
                       size_t src_stride, int x0, int nx, int y0, int ny) {
    S A = s[3];
    if (A == 0 || A == 255 * n) {
        for (int c = 0; c < 3; c++) d[c] = (unsigned char)mean_of<S>(s[c], n, m);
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
    d[3] = (unsigned char)mean_of<S>(A, n, m);
}

// Column sums of rows y0 .. y0 + ny - 1 over m bytes.
template <typename T>
static void sum_columns(T *col, const unsigned char *s, size_t src_stride, int ny, size_t m) {
    for (size_t k = 0; k < m; k++) col[k] = s[k];
    for (int r = 1; r < ny; r++) {
        s += src_stride;
        for (size_t k = 0; k < m; k++) col[k] = (T)(col[k] + s[k]);
    }
}

#if HAVE_AVX2_KERNELS
// The same in 16-bit lanes (ny <= 257), 128 bytes at a time down eight
// rows in registers, so each sum is stored once per eight rows. (Far more
// rows at once are more streams than the prefetcher follows.)
AVX2_FN static void sum_columns_avx2(uint16_t *col, const unsigned char *s, size_t src_stride, int ny, size_t m) {
    size_t end = m / 128 * 128;
    for (int r0 = 0; r0 < ny; r0 += 8, s += 8 * src_stride) {
        int rows = ny - r0 < 8 ? ny - r0 : 8;
        for (size_t k = 0; k < end; k += 128) {
            __m256i a[8];
            for (int u = 0; u < 8; u++)
                a[u] = r0 ? _mm256_loadu_si256((const __m256i *)(col + k + 16 * u)) : _mm256_setzero_si256();
            const unsigned char *q = s + k;
            for (int r = 0; r < rows; r++, q += src_stride)
                for (int u = 0; u < 8; u++)
                    a[u] = _mm256_add_epi16(a[u], _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(q + 16 * u))));
            for (int u = 0; u < 8; u++) _mm256_storeu_si256((__m256i *)(col + k + 16 * u), a[u]);
        }
        for (size_t k = end; k < m; k++) {
            uint16_t v = r0 ? col[k] : 0;
            for (int r = 0; r < rows; r++) v = (uint16_t)(v + s[(size_t)r * src_stride + k]);
            col[k] = v;
        }
    }
}

// One output row: column sums, then each box's four sums widened to 32 bits.
AVX2_FN static void area_row_avx2(const resample_plan *p, const unsigned char *src, size_t src_stride, int j,
                                  unsigned char *d, uint16_t *col, const uint64_t *recip, int min_nx) {
    int y0 = p->y.first[j], ny = p->y.count[j];
    sum_columns_avx2(col, src + (size_t)y0 * src_stride, src_stride, ny, (size_t)p->src_width * 4);
    for (int i = 0; i < p->width; i++, d += 4) {
        int x0 = p->x.first[i], nx = p->x.count[i];
        const uint16_t *c = col + (size_t)x0 * 4;
        __m128i a = _mm_setzero_si128();
        for (int x = 0; x < nx; x++, c += 4) a = _mm_add_epi32(a, _mm_cvtepu16_epi32(_mm_loadl_epi64((const __m128i *)c)));
        uint32_t n = (uint32_t)nx * (uint32_t)ny, A = (uint32_t)_mm_extract_epi32(a, 3);
        uint64_t mr = recip[nx - min_nx];
        if (mr && (A == 0 || A == 255 * n)) {
            // All four channels (alpha too) are mean_of: (N * m) >> 32 per lane.
            __m128i N = _mm_add_epi32(_mm_add_epi32(a, a), _mm_set1_epi32((int)n)), M = _mm_set1_epi64x((int64_t)mr);
            __m128i q02 = _mm_srli_epi64(_mm_mul_epu32(N, M), 32), q13 = _mm_mul_epu32(_mm_srli_epi64(N, 32), M);
            __m128i q = _mm_blend_epi32(q02, q13, 0xA);
            q = _mm_packus_epi16(_mm_packus_epi32(q, q), q);
            int32_t px = _mm_cvtsi128_si32(q);
            memcpy(d, &px, 4);
            continue;
        }
        uint32_t sum[4];
        _mm_storeu_si128((__m128i *)sum, a);
        finish_box<uint32_t>(d, sum, (uint32_t)nx * (uint32_t)ny, recip[nx - min_nx], src, src_stride, x0, nx, y0, ny);
    }
}
#endif

// T holds the column sum of a box's rows: 16 bits for up to 257 rows,
// 32 bits up to 16843009, else 64. recip[nx - min_nx]: mean_recip(nx * ny)
// of the row (a row's boxes have at most two widths).
template <typename T, typename S>
static void area_rows(const resample_plan *p, const unsigned char *src, size_t src_stride,
                      unsigned char *dst, size_t dst_stride, int row0, int row1, T *col, uint64_t *recip,
                      int min_nx, int avx2) {
    size_t m = (size_t)p->src_width * 4;
    (void)avx2;
    for (int j = row0; j < row1; j++) {
        int y0 = p->y.first[j], ny = p->y.count[j];
        const unsigned char *s = src + (size_t)y0 * src_stride;
        for (int k = min_nx; k <= p->x.max_count; k++) recip[k - min_nx] = mean_recip((uint64_t)k * (uint64_t)ny);
        unsigned char *d = dst + (size_t)j * dst_stride;
#if HAVE_AVX2_KERNELS
        if (avx2 && sizeof(T) == 2 && sizeof(S) == 4) {
            area_row_avx2(p, src, src_stride, j, d, (uint16_t *)col, recip, min_nx);
            continue;
        }
#endif
        sum_columns<T>(col, s, src_stride, ny, m);
        for (int i = 0; i < p->width; i++, d += 4) {
            int x0 = p->x.first[i], nx = p->x.count[i];
            const T *c = col + (size_t)x0 * 4;
            S sum[4] = {0, 0, 0, 0};
            for (int x = 0; x < nx; x++, c += 4)
                sum[0] += c[0], sum[1] += c[1], sum[2] += c[2], sum[3] += c[3];
            finish_box<S>(d, sum, (S)nx * (S)ny, recip[nx - min_nx], src, src_stride, x0, nx, y0, ny);
        }
    }
}

template <typename T>
static int area_with(const resample_plan *p, const unsigned char *src, size_t src_stride,
                     unsigned char *dst, size_t dst_stride, int row0, int row1, int avx2) {
    int min_nx = p->x.max_count;
    for (int i = 0; i < p->width; i++) min_nx = p->x.count[i] < min_nx ? p->x.count[i] : min_nx;
    T *col = (T *)alloc_zeroed((int64_t)p->src_width * 4, sizeof(T));
    uint64_t *recip = (uint64_t *)alloc_zeroed((int64_t)p->x.max_count - min_nx + 1, sizeof(uint64_t));
    int ok = col && recip;
    if (ok && (uint64_t)p->x.max_count * (uint64_t)p->y.max_count <= (uint64_t)1 << 23)
        area_rows<T, uint32_t>(p, src, src_stride, dst, dst_stride, row0, row1, col, recip, min_nx, avx2);
    else if (ok)
        area_rows<T, uint64_t>(p, src, src_stride, dst, dst_stride, row0, row1, col, recip, min_nx, avx2);
    free(col), free(recip);
    return ok;
}

static int area_band(const resample_plan *p, const unsigned char *src, size_t src_stride,
                     unsigned char *dst, size_t dst_stride, int row0, int row1, int avx2) {
    if (p->y.max_count <= 257) return area_with<uint16_t>(p, src, src_stride, dst, dst_stride, row0, row1, avx2);
    if (p->y.max_count <= 16843009)
        return area_with<uint32_t>(p, src, src_stride, dst, dst_stride, row0, row1, avx2);
    return area_with<uint64_t>(p, src, src_stride, dst, dst_stride, row0, row1, avx2);
}

// ---------------------------------------------------------------------------
// Lanczos-3. Horizontal pass first, once per source row, into a ring of
// filtered rows the vertical pass reads. Values are premultiplied in 14
// bits (opaque 255 is 16256), and each channel is a plane of its own, so
// the horizontal taps are a plain dot product and the vertical pass runs
// along contiguous rows.
//
// Range: |weights| sum to at most 2^15 (checked by the plan), so a
// horizontal sum is below 2^15 * 16256 < 2^29, a filtered value below 2^15
// and a vertical sum below 2^30; no partial sum in any order overflows,
// and no 16-bit pair product sum (pmaddwd) saturates. Rounding adds a bias
// that makes the sum non-negative before the shift: floor((v + 2^13) /
// 2^14) in unsigned arithmetic.

enum { OPAQUE = 16256 };  // (255 * 255 + 2) >> 2

static inline int32_t round_q14(int32_t v) {
    return (int32_t)(((uint32_t)(v + (1 << 30)) + (1u << 13)) >> 14) - (1 << 16);
}

struct lanczos_scratch {
    int16_t *plane;   // 4 planes of src_width + x.stride (zero tail)
    int16_t *ring;    // y.max_count rows of 4 planes of width
    int *ring_row;    // source row each ring row holds, -1 none
    unsigned char *ring_opaque;
    int32_t *acc;     // 4 planes of width
    const int16_t **rows;  // y.max_count: the ring rows of one output row
    int avx2;
};

// Source row s premultiplied into the four planes; 1 when it is opaque.
static unsigned premultiply_row(const unsigned char *s, int w, int16_t *R, int16_t *G, int16_t *B, int16_t *A) {
    // With a = 255 this is (c * 255 + 2) >> 2, so opaque rows need no
    // separate path here; only their alpha filtering is skipped.
    unsigned all = 255;
    for (int x = 0; x < w; x++) {
        unsigned a = s[x * 4 + 3];
        R[x] = (int16_t)((s[x * 4] * a + 2) >> 2);
        G[x] = (int16_t)((s[x * 4 + 1] * a + 2) >> 2);
        B[x] = (int16_t)((s[x * 4 + 2] * a + 2) >> 2);
        A[x] = (int16_t)((a * 255 + 2) >> 2);
        all &= a;
    }
    return all == 255;
}

static inline int32_t dot(const int16_t *__restrict w, const int16_t *__restrict v, int n) {
    int32_t s = 0;
    for (int t = 0; t < n; t++) s += (int32_t)w[t] * (int32_t)v[t];
    return s;
}

// Source row s, premultiplied and filtered horizontally, into ring row k.
static void filter_row(const resample_plan *p, const unsigned char *s, lanczos_scratch *z, int k) {
    int w = p->src_width, tw = p->width, stride = p->x.stride;
    size_t pl = (size_t)w + (size_t)stride;
    int16_t *R = z->plane, *G = R + pl, *B = G + pl, *A = B + pl;
    unsigned opaque = premultiply_row(s, w, R, G, B, A);
    int16_t *o = z->ring + (size_t)k * 4 * (size_t)tw;
    const int16_t *wt = p->x.weights;
    for (int i = 0; i < tw; i++, wt += stride) {
        int f = p->x.first[i];
        o[i] = (int16_t)round_q14(dot(wt, R + f, stride));
        o[tw + i] = (int16_t)round_q14(dot(wt, G + f, stride));
        o[2 * tw + i] = (int16_t)round_q14(dot(wt, B + f, stride));
        // Opaque rows: alpha filters to exactly OPAQUE, as the weights sum to 2^14.
        o[3 * tw + i] = opaque ? (int16_t)OPAQUE : (int16_t)round_q14(dot(wt, A + f, stride));
    }
    z->ring_opaque[k] = (unsigned char)opaque;
}

// acc[q] = sum over taps t of k[t] * rows[t][q], q < n.
static void filter_column(int32_t *acc, const int16_t *const *rows, const int16_t *k, int taps, size_t n) {
    for (size_t q = 0; q < n; q++) acc[q] = 0;
    for (int t = 0; t < taps; t++) {
        const int16_t *v = rows[t];
        int32_t kt = k[t];
        for (size_t q = 0; q < n; q++) acc[q] += kt * (int32_t)v[q];
    }
}

#if HAVE_AVX2_KERNELS
// Eight pixels premultiplied into the planes: bytes gathered per channel,
// widened to 16 bits, multiplied by alpha (255 for alpha itself).
AVX2_FN static unsigned premultiply_row_avx2(const unsigned char *s, int w, int16_t *R, int16_t *G, int16_t *B,
                                             int16_t *A) {
    const __m256i gather = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1,
                                            5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i two = _mm256_set1_epi16(2), full = _mm256_set1_epi16(255);
    __m256i all = _mm256_set1_epi8(-1);
    int x = 0;
    for (; x + 8 <= w; x += 8) {
        __m256i v = _mm256_loadu_si256((const __m256i *)(s + (size_t)x * 4));
        all = _mm256_and_si256(all, v);
        v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, gather), order);  // R G | B A, 8 bytes each
        __m256i rg = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v));
        __m256i ba = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1));
        __m256i aa = _mm256_permute4x64_epi64(ba, 0xEE);
        __m256i a_full = _mm256_blend_epi32(aa, full, 0xF0);
        rg = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(rg, aa), two), 2);
        ba = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(ba, a_full), two), 2);
        _mm_storeu_si128((__m128i *)(R + x), _mm256_castsi256_si128(rg));
        _mm_storeu_si128((__m128i *)(G + x), _mm256_extracti128_si256(rg, 1));
        _mm_storeu_si128((__m128i *)(B + x), _mm256_castsi256_si128(ba));
        _mm_storeu_si128((__m128i *)(A + x), _mm256_extracti128_si256(ba, 1));
    }
    // Alpha bytes all 255: every fourth byte of the running AND.
    __m256i alpha = _mm256_and_si256(all, _mm256_set1_epi32((int)0xFF000000u));
    unsigned opaque = _mm256_movemask_epi8(_mm256_cmpeq_epi32(alpha, _mm256_set1_epi32((int)0xFF000000u))) == -1;
    if (x < w) opaque &= premultiply_row(s + (size_t)x * 4, w - x, R + x, G + x, B + x, A + x);
    return opaque;
}

// Sums of two outputs' taps with pmaddwd, 16 weights a step (8 for a last
// odd eight): four channel sums each (alpha's left zero when ALPHA is 0).
template <int ALPHA>
AVX2_FN static inline void taps_avx2(const int16_t *const c[4], const int16_t *wt, int f, int stride, __m256i s[4]) {
    s[0] = s[1] = s[2] = s[3] = _mm256_setzero_si256();
    int t = 0;
    for (; t + 16 <= stride; t += 16) {
        __m256i k16 = _mm256_loadu_si256((const __m256i *)(wt + t));
        for (int ch = 0; ch < 3 + ALPHA; ch++)
            s[ch] = _mm256_add_epi32(s[ch], _mm256_madd_epi16(k16, _mm256_loadu_si256((const __m256i *)(c[ch] + f + t))));
    }
    if (t < stride) {
        __m128i k8 = _mm_loadu_si128((const __m128i *)(wt + t));
        for (int ch = 0; ch < 3 + ALPHA; ch++) {
            __m128i m = _mm_madd_epi16(k8, _mm_loadu_si128((const __m128i *)(c[ch] + f + t)));
            s[ch] = _mm256_add_epi32(s[ch], _mm256_set_m128i(_mm_setzero_si128(), m));
        }
    }
}

// Horizontal taps, two outputs at a time: their eight sums folded into
// [R0 R1 G0 G1 B0 B1 A0 A1], rounded, and stored as pairs into the planes.
template <int ALPHA>
AVX2_FN static void filter_planes_avx2(const resample_plan *p, const int16_t *const c[4], int16_t *o) {
    int tw = p->width, stride = p->x.stride;
    const int16_t *wt = p->x.weights;
    const __m256i bias = _mm256_set1_epi32(1 << 13);
    int i = 0;
    for (; i + 2 <= tw; i += 2, wt += 2 * stride) {
        __m256i u[4], v[4];
        taps_avx2<ALPHA>(c, wt, p->x.first[i], stride, u);
        taps_avx2<ALPHA>(c, wt + stride, p->x.first[i + 1], stride, v);
        __m256i rg = _mm256_hadd_epi32(_mm256_hadd_epi32(u[0], v[0]), _mm256_hadd_epi32(u[1], v[1]));
        __m256i ba = _mm256_hadd_epi32(_mm256_hadd_epi32(u[2], v[2]), _mm256_hadd_epi32(u[3], v[3]));
        __m256i sum = _mm256_add_epi32(_mm256_permute2x128_si256(rg, ba, 0x20), _mm256_permute2x128_si256(rg, ba, 0x31));
        sum = _mm256_srai_epi32(_mm256_add_epi32(sum, bias), 14);  // round_q14: |sum| < 2^29
        __m256i pairs = _mm256_packs_epi32(sum, sum);  // exact: |values| < 2^15
        __m128i lo = _mm256_castsi256_si128(pairs), hi = _mm256_extracti128_si256(pairs, 1);
        int32_t rp = _mm_cvtsi128_si32(lo), gp = _mm_extract_epi32(lo, 1), bp = _mm_cvtsi128_si32(hi);
        memcpy(o + i, &rp, 4), memcpy(o + tw + i, &gp, 4), memcpy(o + 2 * tw + i, &bp, 4);
        if (ALPHA) {
            int32_t ap = _mm_extract_epi32(hi, 1);
            memcpy(o + 3 * tw + i, &ap, 4);
        } else {
            o[3 * tw + i] = o[3 * tw + i + 1] = (int16_t)OPAQUE;
        }
    }
    for (; i < tw; i++, wt += stride) {
        int f = p->x.first[i];
        for (int ch = 0; ch < 4; ch++)
            o[ch * tw + i] = ch < 3 || ALPHA ? (int16_t)round_q14(dot(wt, c[ch] + f, stride)) : (int16_t)OPAQUE;
    }
}

AVX2_FN static void filter_row_avx2(const resample_plan *p, const unsigned char *s, lanczos_scratch *z, int k) {
    int w = p->src_width, tw = p->width, stride = p->x.stride;
    size_t pl = (size_t)w + (size_t)stride;
    int16_t *R = z->plane, *G = R + pl, *B = G + pl, *A = B + pl;
    unsigned opaque = premultiply_row_avx2(s, w, R, G, B, A);
    const int16_t *c[4] = {R, G, B, A};
    int16_t *o = z->ring + (size_t)k * 4 * (size_t)tw;
    if (opaque) filter_planes_avx2<0>(p, c, o);
    else filter_planes_avx2<1>(p, c, o);
    z->ring_opaque[k] = (unsigned char)opaque;
}

// Vertical taps two rows at a time: the rows' values interleaved and
// pmaddwd with the weight pair; sums stay in registers over all taps.
AVX2_FN static void filter_column_avx2(int32_t *acc, const int16_t *const *rows, const int16_t *k, int taps,
                                       size_t n) {
    size_t q = 0;
    for (; q + 16 <= n; q += 16) {
        __m256i lo = _mm256_setzero_si256(), hi = lo;
        for (int t = 0; t < taps; t += 2) {
            __m256i v0 = _mm256_loadu_si256((const __m256i *)(rows[t] + q));
            __m256i v1 = _mm256_setzero_si256();
            int32_t k1 = 0;
            if (t + 1 < taps) v1 = _mm256_loadu_si256((const __m256i *)(rows[t + 1] + q)), k1 = k[t + 1];
            __m256i kk = _mm256_set1_epi32((int32_t)((uint32_t)(uint16_t)k[t] | (uint32_t)k1 << 16));
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(v0, v1), kk));  // q 0-3, 8-11
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(v0, v1), kk));  // q 4-7, 12-15
        }
        _mm256_storeu_si256((__m256i *)(acc + q), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256((__m256i *)(acc + q + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    for (; q < n; q++) {
        int32_t sum = 0;
        for (int t = 0; t < taps; t++) sum += (int32_t)k[t] * (int32_t)rows[t][q];
        acc[q] = sum;
    }
}
#endif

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
#if HAVE_AVX2_KERNELS
                if (z->avx2) filter_row_avx2(p, src + (size_t)r * src_stride, z, k);
                else
#endif
                    filter_row(p, src + (size_t)r * src_stride, z, k);
                z->ring_row[k] = r;
            }
            opaque &= z->ring_opaque[k];
            z->rows[t] = z->ring + (size_t)k * n4;
        }
        int32_t *acc = z->acc;
        size_t chans = opaque ? (size_t)tw * 3 : n4;
#if HAVE_AVX2_KERNELS
        if (z->avx2) filter_column_avx2(acc, z->rows, wt, n, chans);
        else
#endif
            filter_column(acc, z->rows, wt, n, chans);
        unsigned char *d = dst + (size_t)j * dst_stride;
        if (opaque) {
            // Alpha is exactly OPAQUE: a constant divisor.
            for (int i = 0; i < tw; i++, d += 4) {
                for (int c = 0; c < 3; c++) {
                    int32_t pc = clamp_to(round_q14(acc[c * tw + i]), 0, OPAQUE);
                    d[c] = (unsigned char)((510 * pc + OPAQUE) / (2 * OPAQUE));
                }
                d[3] = 255;  // (8 * OPAQUE + 255) div 510
            }
            continue;
        }
        // An edge may overshoot opaque; colour is divided by the alpha as
        // filtered, so it keeps its hue, and alpha is clamped after.
        for (int i = 0; i < tw; i++, d += 4) {
            int32_t pa = round_q14(acc[3 * tw + i]);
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
                        unsigned char *dst, size_t dst_stride, int row0, int row1, int avx2) {
    lanczos_scratch z;
    int64_t tw = p->width, cap = p->y.max_count;
    z.plane = (int16_t *)alloc_zeroed(4 * ((int64_t)p->src_width + p->x.stride), sizeof(int16_t));
    z.ring = (int16_t *)alloc_zeroed(cap * 4 * tw, sizeof(int16_t));
    z.ring_row = (int *)alloc_zeroed(cap, sizeof(int));
    z.ring_opaque = (unsigned char *)alloc_zeroed(cap, 1);
    z.acc = (int32_t *)alloc_zeroed(4 * tw, sizeof(int32_t));
    z.rows = (const int16_t **)alloc_zeroed(cap, sizeof(int16_t *));
    z.avx2 = avx2;
    int ok = z.plane && z.ring && z.ring_row && z.ring_opaque && z.acc && z.rows;
    if (ok) {
        for (int64_t k = 0; k < cap; k++) z.ring_row[k] = -1;
        lanczos_rows(p, src, src_stride, dst, dst_stride, row0, row1, &z);
    }
    free(z.plane), free(z.ring), free(z.ring_row), free(z.ring_opaque), free(z.acc), free(z.rows);
    return ok;
}

// ---------------------------------------------------------------------------
// Dispatch.

int resample_rows_using(int kernel, const resample_plan *p, const unsigned char *src, size_t src_stride,
                        unsigned char *dst, size_t dst_stride, int row0, int row1) {
    kernel = cpu_pick(kernel, 1u << KERNEL_SCALAR | 1u << KERNEL_AVX2);
    if (!kernel) return 0;
    if (!p || row0 < 0 || row0 > row1 || row1 > p->height) return 0;
    if (row0 == row1) return 1;
    int avx2 = kernel == KERNEL_AVX2;
    if (p->filter == RESAMPLE_AREA) return area_band(p, src, src_stride, dst, dst_stride, row0, row1, avx2);
    if (p->filter == RESAMPLE_LANCZOS3) return lanczos_band(p, src, src_stride, dst, dst_stride, row0, row1, avx2);
    nearest_rows(p, src, src_stride, dst, dst_stride, row0, row1);
    return 1;
}

int resample_rows(const resample_plan *p, const unsigned char *src, size_t src_stride,
                  unsigned char *dst, size_t dst_stride, int row0, int row1) {
    return resample_rows_using(KERNEL_BEST, p, src, src_stride, dst, dst_stride, row0, row1);
}
