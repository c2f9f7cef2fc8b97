// PNG row filtering: each row's filter chosen from one pass that forms all
// five candidates' costs, then only the chosen bytes written (see
// png_filter.h). Calls nothing but the C library; the codec is not included.
//
// The codec's writer filters a row once per candidate and again for the
// winner. Its arithmetic, which this file reproduces byte for byte: x is the
// byte, a the byte 4 to the left, b the byte above, c the byte above a, each
// 0 outside the image; the residuals are x, x - a, x - b, x - floor((a + b)
// / 2) and x - paeth(a, b, c), all mod 256; a row's cost is the sum of the
// residuals read as signed bytes, in magnitude. (The codec's own first-row
// mapping of "up" to "none", "average" to x - a / 2 and "paeth" to "sub" is
// this rule with the row above 0.)

#include "png_filter.h"

#include <stdint.h>
#include <string.h>

#include "cpu.h"

static const unsigned char *source_row(const unsigned char *pixels, int width, int height, int y,
                                       int flip) {
    return pixels + (size_t)width * 4 * (size_t)(flip ? height - 1 - y : y);
}

// The codec's Paeth predictor.
static inline int paeth_predict(int a, int b, int c) {
    int p = a + b - c, pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p,
        pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// A residual byte read as signed, in magnitude.
static inline unsigned magnitude(unsigned r) {
    r &= 255;
    return r < 128 ? r : 256 - r;
}

// The first filter of least cost.
static int cheapest(const uint64_t cost[5]) {
    int best = 0;
    for (int f = 1; f < 5; f++)
        if (cost[f] < cost[best]) best = f;
    return best;
}

// Bytes [i0, i1) of a row: the five costs added to cost[], the Paeth bytes
// written to out. first: row 0, nothing above.
template <bool first>
static void costs_scalar(const unsigned char *cur, const unsigned char *prev, int i0, int i1,
                         uint64_t cost[5], unsigned char *out) {
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    for (int i = i0; i < i1; i++) {
        unsigned x = cur[i], a = i >= 4 ? cur[i - 4] : 0;
        unsigned b = first ? 0 : prev[i], c = first || i < 4 ? 0 : prev[i - 4];
        unsigned r4 = (x - (unsigned)paeth_predict((int)a, (int)b, (int)c)) & 255;
        out[i] = (unsigned char)r4;
        s0 += magnitude(x), s1 += magnitude(x - a), s2 += magnitude(x - b);
        s3 += magnitude(x - ((a + b) >> 1)), s4 += magnitude(r4);
    }
    cost[0] += s0, cost[1] += s1, cost[2] += s2, cost[3] += s3, cost[4] += s4;
}

// Bytes [i0, i1) of a row filtered with type 1..4.
template <bool first>
static void write_scalar(int type, const unsigned char *cur, const unsigned char *prev, int i0,
                         int i1, unsigned char *out) {
    for (int i = i0; i < i1; i++) {
        unsigned x = cur[i], a = i >= 4 ? cur[i - 4] : 0;
        unsigned b = first ? 0 : prev[i], c = first || i < 4 ? 0 : prev[i - 4];
        unsigned p = type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) >> 1
                                                               : (unsigned)paeth_predict((int)a, (int)b, (int)c);
        out[i] = (unsigned char)(x - p);
    }
}

// The plain C body, bytes [4, n) of a row, in the byte arithmetic of the
// vector code (png_filter_vec.inc has the reasoning) so that compilers
// vectorise it in byte lanes on any processor.
static inline uint8_t sub_sat(uint8_t a, uint8_t b) { return a > b ? (uint8_t)(a - b) : 0; }
static inline uint8_t min_byte(uint8_t a, uint8_t b) { return a < b ? a : b; }
static inline uint8_t magnitude_byte(uint8_t r) { return min_byte(r, (uint8_t)-r); }

static inline uint8_t paeth_byte(uint8_t a, uint8_t b, uint8_t c) {
    uint8_t dbc = sub_sat(b, c), dcb = sub_sat(c, b), dac = sub_sat(a, c), dca = sub_sat(c, a);
    uint8_t pa = dbc | dcb, pb = dac | dca;
    bool same = (min_byte(dbc, dca) | min_byte(dcb, dac)) == 0;
    uint8_t ab = sub_sat(pa, pb), ba = sub_sat(pb, pa);
    bool take_a = same ? ab == 0 : sub_sat(pa, ba) == 0;
    bool take_b = same || sub_sat(pb, ab) == 0;
    return take_a ? a : take_b ? b : c;
}

// The five costs of bytes [4, n), added to cost[] (sums of at most 2^16
// bytes in 32 bits), and their Paeth bytes written to out.
template <bool first>
static void costs_body(const uint8_t *__restrict cur, const uint8_t *__restrict prev, int n,
                       uint64_t cost[5], uint8_t *__restrict out) {
    for (int i0 = 4; i0 < n; i0 += 1 << 16) {
        int i1 = n - i0 > (1 << 16) ? i0 + (1 << 16) : n;
        uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
        for (int i = i0; i < i1; i++) {
            uint8_t x = cur[i], a = cur[i - 4], b = first ? 0 : prev[i], c = first ? 0 : prev[i - 4];
            uint8_t r4 = (uint8_t)(x - paeth_byte(a, b, c));
            out[i] = r4;
            s0 += magnitude_byte(x), s1 += magnitude_byte((uint8_t)(x - a));
            s2 += magnitude_byte((uint8_t)(x - b));
            s3 += magnitude_byte((uint8_t)(x - ((a + b) >> 1))), s4 += magnitude_byte(r4);
        }
        cost[0] += s0, cost[1] += s1, cost[2] += s2, cost[3] += s3, cost[4] += s4;
    }
}

// Bytes [4, n) filtered with type 1..4, one loop per type.
template <bool first>
static void write_body(int type, const uint8_t *__restrict cur, const uint8_t *__restrict prev,
                       int n, uint8_t *__restrict out) {
    if (type == 1)
        for (int i = 4; i < n; i++) out[i] = (uint8_t)(cur[i] - cur[i - 4]);
    else if (type == 2)
        for (int i = 4; i < n; i++) out[i] = (uint8_t)(cur[i] - (first ? 0 : prev[i]));
    else if (type == 3)
        for (int i = 4; i < n; i++) out[i] = (uint8_t)(cur[i] - ((cur[i - 4] + (first ? 0 : prev[i])) >> 1));
    else
        for (int i = 4; i < n; i++)
            out[i] = (uint8_t)(cur[i] - paeth_byte(cur[i - 4], first ? 0 : prev[i], first ? 0 : prev[i - 4]));
}

static void filter_rows_scalar(const unsigned char *pixels, int width, int height, int y0,
                               int y1, int force, int flip, unsigned char *dst) {
    int n = width * 4;
    for (int y = y0; y < y1; y++, dst += (size_t)n + 1) {
        const unsigned char *cur = source_row(pixels, width, height, y, flip);
        const unsigned char *prev = y > 0 ? source_row(pixels, width, height, y - 1, flip) : cur;
        int type = force;
        if (type < 0 || type > 4) {
            uint64_t cost[5] = {0, 0, 0, 0, 0};
            if (y == 0) costs_scalar<true>(cur, prev, 0, 4, cost, dst + 1), costs_body<true>(cur, prev, n, cost, dst + 1);
            else costs_scalar<false>(cur, prev, 0, 4, cost, dst + 1), costs_body<false>(cur, prev, n, cost, dst + 1);
            type = cheapest(cost);
            if (type == 4) {
                dst[0] = 4;
                continue;
            }
        }
        dst[0] = (unsigned char)type;
        if (type == 0) memcpy(dst + 1, cur, (size_t)n);
        else if (y == 0) write_scalar<true>(type, cur, prev, 0, 4, dst + 1), write_body<true>(type, cur, prev, n, dst + 1);
        else write_scalar<false>(type, cur, prev, 0, 4, dst + 1), write_body<false>(type, cur, prev, n, dst + 1);
    }
}

#if CPU_X86_64
// SSE2, part of every x86-64 processor.
namespace sse2 {
#define VEC_FN
typedef __m128i V;
enum { W = 16 };
static inline V v_zero() { return _mm_setzero_si128(); }
static inline V v_set1(int v) { return _mm_set1_epi8((char)v); }
static inline V v_load(const unsigned char *p) { return _mm_loadu_si128((const __m128i *)p); }
static inline void v_store(unsigned char *p, V x) { _mm_storeu_si128((__m128i *)p, x); }
static inline V v_sub(V a, V b) { return _mm_sub_epi8(a, b); }
static inline V v_subs(V a, V b) { return _mm_subs_epu8(a, b); }
static inline V v_min(V a, V b) { return _mm_min_epu8(a, b); }
static inline V v_eq(V a, V b) { return _mm_cmpeq_epi8(a, b); }
static inline V v_or(V a, V b) { return _mm_or_si128(a, b); }
static inline V v_and(V a, V b) { return _mm_and_si128(a, b); }
static inline V v_andnot(V m, V a) { return _mm_andnot_si128(m, a); }
static inline V v_xor(V a, V b) { return _mm_xor_si128(a, b); }
static inline V v_avg(V a, V b) { return _mm_avg_epu8(a, b); }
static inline V v_sad(V a) { return _mm_sad_epu8(a, _mm_setzero_si128()); }
static inline V v_add64(V a, V b) { return _mm_add_epi64(a, b); }
static inline uint64_t v_total(V s) {
    return (uint64_t)_mm_cvtsi128_si64(s) + (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s));
}
#include "png_filter_vec.inc"
#undef VEC_FN
}  // namespace sse2

// AVX2: the same operations on 32 bytes, all within 128-bit lanes, so the
// results are the SSE2 ones.
namespace avx2 {
#define VEC_FN CPU_AVX2_FN
typedef __m256i V;
enum { W = 32 };
VEC_FN static inline V v_zero() { return _mm256_setzero_si256(); }
VEC_FN static inline V v_set1(int v) { return _mm256_set1_epi8((char)v); }
VEC_FN static inline V v_load(const unsigned char *p) { return _mm256_loadu_si256((const __m256i *)p); }
VEC_FN static inline void v_store(unsigned char *p, V x) { _mm256_storeu_si256((__m256i *)p, x); }
VEC_FN static inline V v_sub(V a, V b) { return _mm256_sub_epi8(a, b); }
VEC_FN static inline V v_subs(V a, V b) { return _mm256_subs_epu8(a, b); }
VEC_FN static inline V v_min(V a, V b) { return _mm256_min_epu8(a, b); }
VEC_FN static inline V v_eq(V a, V b) { return _mm256_cmpeq_epi8(a, b); }
VEC_FN static inline V v_or(V a, V b) { return _mm256_or_si256(a, b); }
VEC_FN static inline V v_and(V a, V b) { return _mm256_and_si256(a, b); }
VEC_FN static inline V v_andnot(V m, V a) { return _mm256_andnot_si256(m, a); }
VEC_FN static inline V v_xor(V a, V b) { return _mm256_xor_si256(a, b); }
VEC_FN static inline V v_avg(V a, V b) { return _mm256_avg_epu8(a, b); }
VEC_FN static inline V v_sad(V a) { return _mm256_sad_epu8(a, _mm256_setzero_si256()); }
VEC_FN static inline V v_add64(V a, V b) { return _mm256_add_epi64(a, b); }
VEC_FN static inline uint64_t v_total(V s) {
    __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    return (uint64_t)_mm_cvtsi128_si64(t) + (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(t, t));
}
#include "png_filter_vec.inc"
#undef VEC_FN
}  // namespace avx2
#endif

int png_filter_rows_using(int kernel, const unsigned char *pixels, int width, int height,
                          int y0, int y1, int force, int flip, unsigned char *dst) {
    switch (cpu_pick(kernel, 1u << KERNEL_SCALAR | 1u << KERNEL_SSE2 | 1u << KERNEL_AVX2)) {
#if CPU_X86_64
    case KERNEL_AVX2: return avx2::filter_rows_vec(pixels, width, height, y0, y1, force, flip, dst), 1;
    case KERNEL_SSE2: return sse2::filter_rows_vec(pixels, width, height, y0, y1, force, flip, dst), 1;
#endif
    case KERNEL_SCALAR: return filter_rows_scalar(pixels, width, height, y0, y1, force, flip, dst), 1;
    default: return 0;
    }
}

void png_filter_rows(const unsigned char *pixels, int width, int height, int y0, int y1,
                     int force, int flip, unsigned char *dst) {
    png_filter_rows_using(KERNEL_BEST, pixels, width, height, y0, y1, force, flip, dst);
}
