// The JPEG encoder. Baseline JPEG exactly as the codec's writer
// (stb_image_write) makes it, in vector code with whole-byte output. Calls only
// the C library and the compiler's intrinsics; includes no codec header.
//
// The codec's arithmetic is single-precision float in a fixed order: colour
// conversion, the 2 x 2 chroma mean (quality <= 90), the AAN DCT over rows
// then columns, a multiply by the scaled quantiser and rounding half away
// from zero, then Huffman coding with the standard tables. Every step below
// keeps each operation and its order, and the build allows no fused
// multiply-add (-ffp-contract=off), so a vector lane computes the very float a
// scalar register does: every path writes the same bytes.

#include "jpeg_encode.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cpu.h"
#include "jpeg_tables.h"

#define JPEG_HAVE_SSE2 CPU_X86_64
#define JPEG_HAVE_AVX2 CPU_X86_64

#define JPEG_INLINE inline __attribute__((always_inline))

// ---------------------------------------------------------------------------
// Tables, as the codec has them.

// Zigzag position -> natural (row-major) index, and the reverse.
static constexpr unsigned char kNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
static const unsigned char kZigZag[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
    41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
    46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

static const int kYQT[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                             14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                             18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                             49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
static const int kUVQT[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                              24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// The DCT's output scale per row and column, as float products.
static const float kAasf[8] = {1.0f * 2.828427125f,         1.387039845f * 2.828427125f,
                               1.306562965f * 2.828427125f, 1.175875602f * 2.828427125f,
                               1.0f * 2.828427125f,         0.785694958f * 2.828427125f,
                               0.541196100f * 2.828427125f, 0.275899379f * 2.828427125f};

// A code per symbol; symbols a table leaves out have length 0 and write
// nothing, as the codec's zero entries do.
struct huff_table {
    uint16_t code[256];
    uint8_t len[256];
};

// The canonical codes of a table's counts and values: the codec's fixed
// tables are exactly these.
static constexpr huff_table make_table(const unsigned char *counts, const unsigned char *values) {
    huff_table t{};
    int code = 0, k = 0;
    for (int len = 1; len <= 16; len++) {
        for (int i = 0; i < counts[len - 1]; i++, k++) {
            t.code[values[k]] = (uint16_t)code++;
            t.len[values[k]] = (uint8_t)len;
        }
        code <<= 1;
    }
    return t;
}

static constexpr huff_table kDcLum = make_table(kDcLumCounts, kDcLumValues);
static constexpr huff_table kAcLum = make_table(kAcLumCounts, kAcLumValues);
static constexpr huff_table kDcChrom = make_table(kDcChromCounts, kDcChromValues);
static constexpr huff_table kAcChrom = make_table(kAcChromCounts, kAcChromValues);

// ---------------------------------------------------------------------------
// The arithmetic, written once for a scalar and for vectors (GCC and Clang
// vector types take scalars as splats).

template <class V>
static JPEG_INLINE void convert_ycc(const V &r, const V &g, const V &b, V *y, V *u, V *v) {
    *y = +0.29900f * r + 0.58700f * g + 0.11400f * b - 128.0f;
    *u = -0.16874f * r - 0.33126f * g + 0.50000f * b;
    *v = +0.50000f * r - 0.41869f * g - 0.08131f * b;
}

// The codec's 8-point AAN DCT on d[0..7], in place.
template <class V>
static JPEG_INLINE void dct8(V *d) {
    V tmp0 = d[0] + d[7], tmp7 = d[0] - d[7];
    V tmp1 = d[1] + d[6], tmp6 = d[1] - d[6];
    V tmp2 = d[2] + d[5], tmp5 = d[2] - d[5];
    V tmp3 = d[3] + d[4], tmp4 = d[3] - d[4];

    V tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    V tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    d[0] = tmp10 + tmp11;
    d[4] = tmp10 - tmp11;
    V z1 = (tmp12 + tmp13) * 0.707106781f;
    d[2] = tmp13 + z1;
    d[6] = tmp13 - z1;

    tmp10 = tmp4 + tmp5;
    tmp11 = tmp5 + tmp6;
    tmp12 = tmp6 + tmp7;
    V z5 = (tmp10 - tmp12) * 0.382683433f;
    V z2 = tmp10 * 0.541196100f + z5;
    V z4 = tmp12 * 1.306562965f + z5;
    V z3 = tmp11 * 0.707106781f;
    V z11 = tmp7 + z3, z13 = tmp7 - z3;
    d[5] = z13 + z2;
    d[3] = z13 - z2;
    d[1] = z11 + z4;
    d[7] = z11 - z4;
}

// ---------------------------------------------------------------------------
// Kernels of one path. convert turns n rows of n pixels (n = 16 or 8; rows[i]
// points at the first) into Y, U and V planes of n x n floats; subsample
// makes the 8 x 8 mean of a 16 x 16 plane; dct_quant transforms and
// quantises the 8 x 8 block at p (rows stride floats apart) into 64
// coefficients in natural order.

struct jpeg_kernels {
    void (*convert)(const unsigned char *const *rows, int n, float *y, float *u, float *v);
    void (*subsample)(const float *plane, float *out);
    void (*dct_quant)(const float *p, int stride, const float *fdtbl, int16_t *out);
};

static void convert_scalar(const unsigned char *const *rows, int n, float *y, float *u, float *v) {
    for (int i = 0, pos = 0; i < n; i++) {
        const unsigned char *s = rows[i];
        for (int c = 0; c < n; c++, pos++, s += 4) {
            float r = s[0], g = s[1], b = s[2];
            convert_ycc(r, g, b, y + pos, u + pos, v + pos);
        }
    }
}

static void subsample_scalar(const float *plane, float *out) {
    for (int yy = 0, pos = 0; yy < 8; yy++) {
        for (int xx = 0; xx < 8; xx++, pos++) {
            int j = yy * 32 + xx * 2;
            out[pos] = (plane[j + 0] + plane[j + 1] + plane[j + 16] + plane[j + 17]) * 0.25f;
        }
    }
}

static void dct_quant_scalar(const float *p, int stride, const float *fdtbl, int16_t *out) {
    float b[64];
    for (int r = 0; r < 8; r++) memcpy(b + r * 8, p + r * stride, 8 * sizeof(float));
    for (int r = 0; r < 8; r++) dct8(b + r * 8);
    for (int c = 0; c < 8; c++) {
        float col[8];
        for (int r = 0; r < 8; r++) col[r] = b[r * 8 + c];
        dct8(col);
        for (int r = 0; r < 8; r++) b[r * 8 + c] = col[r];
    }
    for (int j = 0; j < 64; j++) {
        float v = b[j] * fdtbl[j];
        out[j] = (int16_t)(int)(v < 0 ? v - 0.5f : v + 0.5f);
    }
}

static const jpeg_kernels kScalar = {convert_scalar, subsample_scalar, dct_quant_scalar};

#if JPEG_HAVE_SSE2
// Rounding half away from zero as v + copysign(0.5, v), then truncation: for
// v < 0, v + -0.5 is v - 0.5 exactly; v = -0 gives -0.5, which truncates to
// the same 0 as the codec's 0.5.
static JPEG_INLINE __m128i round_sse2(__m128 v) {
    __m128 half = _mm_or_ps(_mm_set1_ps(0.5f), _mm_and_ps(v, _mm_set1_ps(-0.0f)));
    return _mm_cvttps_epi32(_mm_add_ps(v, half));
}

static JPEG_INLINE void convert4_sse2(const unsigned char *s, float *y, float *u, float *v) {
    __m128i px = _mm_loadu_si128((const __m128i *)s), m = _mm_set1_epi32(0xFF);
    __m128 r = _mm_cvtepi32_ps(_mm_and_si128(px, m));
    __m128 g = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, 8), m));
    __m128 b = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, 16), m));
    __m128 cy, cu, cv;
    convert_ycc(r, g, b, &cy, &cu, &cv);
    _mm_storeu_ps(y, cy), _mm_storeu_ps(u, cu), _mm_storeu_ps(v, cv);
}

static void convert_sse2(const unsigned char *const *rows, int n, float *y, float *u, float *v) {
    for (int i = 0, pos = 0; i < n; i++)
        for (int c = 0; c < n; c += 4, pos += 4) convert4_sse2(rows[i] + c * 4, y + pos, u + pos, v + pos);
}

static void subsample_sse2(const float *plane, float *out) {
    for (int yy = 0; yy < 8; yy++) {
        const float *r0 = plane + yy * 32, *r1 = r0 + 16;
        for (int h = 0; h < 16; h += 8) {
            __m128 a0 = _mm_loadu_ps(r0 + h), b0 = _mm_loadu_ps(r0 + h + 4);
            __m128 a1 = _mm_loadu_ps(r1 + h), b1 = _mm_loadu_ps(r1 + h + 4);
            __m128 e0 = _mm_shuffle_ps(a0, b0, _MM_SHUFFLE(2, 0, 2, 0));
            __m128 o0 = _mm_shuffle_ps(a0, b0, _MM_SHUFFLE(3, 1, 3, 1));
            __m128 e1 = _mm_shuffle_ps(a1, b1, _MM_SHUFFLE(2, 0, 2, 0));
            __m128 o1 = _mm_shuffle_ps(a1, b1, _MM_SHUFFLE(3, 1, 3, 1));
            _mm_storeu_ps(out + yy * 8 + h / 2, (((e0 + o0) + e1) + o1) * 0.25f);
        }
    }
}

static JPEG_INLINE void transpose4(const __m128 *in, __m128 *out) {
    __m128 t0 = _mm_unpacklo_ps(in[0], in[1]), t1 = _mm_unpacklo_ps(in[2], in[3]);
    __m128 t2 = _mm_unpackhi_ps(in[0], in[1]), t3 = _mm_unpackhi_ps(in[2], in[3]);
    out[0] = _mm_movelh_ps(t0, t1), out[1] = _mm_movehl_ps(t1, t0);
    out[2] = _mm_movelh_ps(t2, t3), out[3] = _mm_movehl_ps(t3, t2);
}

// An 8 x 8 block as left halves l[r] (columns 0..3) and right halves h[r].
// The row pass works on the transpose (a lane per row), the column pass on
// the block itself (a lane per column), as the codec's two passes do.
static void dct_quant_sse2(const float *p, int stride, const float *fdtbl, int16_t *out) {
    __m128 l[8], h[8], tl[8], th[8];
    for (int r = 0; r < 8; r++) l[r] = _mm_loadu_ps(p + r * stride), h[r] = _mm_loadu_ps(p + r * stride + 4);
    transpose4(l, tl), transpose4(h, tl + 4), transpose4(l + 4, th), transpose4(h + 4, th + 4);
    dct8(tl), dct8(th);
    transpose4(tl, l), transpose4(tl + 4, h), transpose4(th, l + 4), transpose4(th + 4, h + 4);
    dct8(l), dct8(h);
    for (int r = 0; r < 8; r++) {
        __m128i a = round_sse2(_mm_mul_ps(l[r], _mm_loadu_ps(fdtbl + r * 8)));
        __m128i b = round_sse2(_mm_mul_ps(h[r], _mm_loadu_ps(fdtbl + r * 8 + 4)));
        _mm_storeu_si128((__m128i *)(out + r * 8), _mm_packs_epi32(a, b));
    }
}

static const jpeg_kernels kSse2 = {convert_sse2, subsample_sse2, dct_quant_sse2};
#endif

#if JPEG_HAVE_AVX2
#define JPEG_AVX2 CPU_AVX2_FN

JPEG_AVX2 static JPEG_INLINE void convert8_avx2(const unsigned char *s, float *y, float *u, float *v) {
    __m256i px = _mm256_loadu_si256((const __m256i *)s), m = _mm256_set1_epi32(0xFF);
    __m256 r = _mm256_cvtepi32_ps(_mm256_and_si256(px, m));
    __m256 g = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, 8), m));
    __m256 b = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, 16), m));
    __m256 cy, cu, cv;
    convert_ycc(r, g, b, &cy, &cu, &cv);
    _mm256_storeu_ps(y, cy), _mm256_storeu_ps(u, cu), _mm256_storeu_ps(v, cv);
}

JPEG_AVX2 static void convert_avx2(const unsigned char *const *rows, int n, float *y, float *u, float *v) {
    for (int i = 0, pos = 0; i < n; i++)
        for (int c = 0; c < n; c += 8, pos += 8) convert8_avx2(rows[i] + c * 4, y + pos, u + pos, v + pos);
}

JPEG_AVX2 static JPEG_INLINE void transpose8(__m256 *r) {
    __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r[0] = _mm256_permute2f128_ps(s0, s4, 0x20), r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    r[1] = _mm256_permute2f128_ps(s1, s5, 0x20), r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    r[2] = _mm256_permute2f128_ps(s2, s6, 0x20), r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    r[3] = _mm256_permute2f128_ps(s3, s7, 0x20), r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

JPEG_AVX2 static void dct_quant_avx2(const float *p, int stride, const float *fdtbl, int16_t *out) {
    __m256 r[8];
    for (int i = 0; i < 8; i++) r[i] = _mm256_loadu_ps(p + i * stride);
    transpose8(r);
    dct8(r);
    transpose8(r);
    dct8(r);
    for (int i = 0; i < 8; i += 2) {
        __m256i q[2];
        for (int k = 0; k < 2; k++) {
            __m256 v = _mm256_mul_ps(r[i + k], _mm256_loadu_ps(fdtbl + (i + k) * 8));
            __m256 half = _mm256_or_ps(_mm256_set1_ps(0.5f), _mm256_and_ps(v, _mm256_set1_ps(-0.0f)));
            q[k] = _mm256_cvttps_epi32(_mm256_add_ps(v, half));
        }
        // packs works within 128-bit lanes: rows i and i+1 come out as
        // i.lo, (i+1).lo, i.hi, (i+1).hi; the permute restores row order.
        __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(q[0], q[1]), _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256((__m256i *)(out + i * 8), w);
    }
}

static const jpeg_kernels kAvx2 = {convert_avx2, subsample_sse2, dct_quant_avx2};
#endif

// ---------------------------------------------------------------------------
// Output: bits gather at the top of a 64-bit word, which leaves whole, as
// eight bytes into a buffer that is handed on in large pieces. A 0xFF byte
// is followed by a 0 byte, as in every entropy-coded JPEG segment.

enum {
    OUT_CAPACITY = 1 << 18,
    // More than one macroblock can write: six blocks of at most 68 codes
    // (DC, 63 values, three runs of 16 zeros, end of block) of at most 32
    // bits, every byte possibly doubled by stuffing, and a pending word.
    MACROBLOCK_ROOM = 4096,
    PREFETCH_AHEAD = 128,  // pixels
};

struct bit_writer {
    uint64_t acc;       // pending bits at the top, the rest 0
    int free;           // 1..64: bits still free below them
    unsigned char *at;  // next output byte
};

static JPEG_INLINE void put_word(bit_writer *w, uint64_t x) {
    unsigned char *p = w->at;
    uint64_t inv = ~x;
    if (((inv - 0x0101010101010101u) & ~inv & 0x8080808080808080u) == 0) {  // no 0xFF byte
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        x = __builtin_bswap64(x);
        memcpy(p, &x, 8);
#else
        for (int i = 0; i < 8; i++) p[i] = (unsigned char)(x >> (56 - 8 * i));
#endif
        w->at = p + 8;
        return;
    }
    for (int s = 56; s >= 0; s -= 8) {
        unsigned char c = (unsigned char)(x >> s);
        *p++ = c;
        if (c == 0xFF) *p++ = 0;
    }
    w->at = p;
}

// 1 <= len <= 32; code holds no bits above len.
static JPEG_INLINE void put_bits(bit_writer *w, uint32_t code, int len) {
    if (len < w->free) {
        w->free -= len;
        w->acc |= (uint64_t)code << w->free;
        return;
    }
    int over = len - w->free;  // the bits that go into the next word
    put_word(w, w->acc | (uint64_t)code >> over);
    w->free = 64 - over;
    w->acc = (uint64_t)code << (w->free - 1) << 1;  // 0 when nothing is over
}

// The codec's end of scan: seven 1 bits, then the whole bytes among what is
// pending; the bits of a last partial byte are dropped.
static void finish_bits(bit_writer *w) {
    put_bits(w, 0x7F, 7);
    for (int s = 56; s >= w->free; s -= 8) {
        unsigned char c = (unsigned char)(w->acc >> s);
        *w->at++ = c;
        if (c == 0xFF) *w->at++ = 0;
    }
}

// Bit i set where zz[i] is not 0.
static JPEG_INLINE uint64_t nonzero_mask(const int16_t *zz) {
#if JPEG_HAVE_SSE2
    uint64_t zero = 0;
    for (int k = 0; k < 64; k += 16) {
        __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128((const __m128i *)(zz + k)), _mm_setzero_si128());
        __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128((const __m128i *)(zz + k + 8)), _mm_setzero_si128());
        zero |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_packs_epi16(a, b)) << k;
    }
    return ~zero;
#else
    uint64_t m = 0;
    for (int i = 0; i < 64; i++) m |= (uint64_t)(zz[i] != 0) << i;
    return m;
#endif
}

// The codec's size category (bits of |v|) and its low bits of v, v - 1 if
// negative; for v != 0.
static JPEG_INLINE int value_size(int v) {
    unsigned a = (unsigned)(v < 0 ? -v : v);
    return 32 - __builtin_clz(a);
}

// One block: DC difference, then runs of zeros and values, as the codec
// codes them (a 16-zero code for each whole 16 of a run, an end-of-block
// code unless the last coefficient is nonzero). Returns the new DC.
static JPEG_INLINE int encode_block(bit_writer *w, const int16_t *q, int dc, const huff_table *hdc,
                                    const huff_table *hac) {
    // Unrolled with constant indices: a load and a store per coefficient.
    alignas(16) int16_t zz[64];
#pragma GCC unroll 64
    for (int i = 0; i < 64; i++) zz[i] = q[kNatural[i]];

    int diff = zz[0] - dc;
    if (diff == 0) {
        put_bits(w, hdc->code[0], hdc->len[0]);
    } else {
        int n = value_size(diff);
        uint32_t low = (uint32_t)(diff < 0 ? diff - 1 : diff) & ((1u << n) - 1);
        put_bits(w, ((uint32_t)hdc->code[n] << n) | low, hdc->len[n] + n);
    }

    uint64_t m = nonzero_mask(zz) & ~(uint64_t)1;
    int last = 0;
    while (m) {
        int i = __builtin_ctzll(m);
        m &= m - 1;
        int run = i - last - 1;
        last = i;
        for (; run >= 16; run -= 16) put_bits(w, hac->code[0xF0], hac->len[0xF0]);
        int v = zz[i], n = value_size(v), s = (run << 4) + n;
        uint32_t low = (uint32_t)(v < 0 ? v - 1 : v) & ((1u << n) - 1);
        put_bits(w, ((uint32_t)hac->code[s] << n) | low, hac->len[s] + n);
    }
    if (last != 63) put_bits(w, hac->code[0], hac->len[0]);
    return zz[0];
}

// ---------------------------------------------------------------------------
// The file.

typedef void (*put_fn)(void *context, const unsigned char *data, size_t size);

static unsigned char *put_bytes(unsigned char *at, const void *data, size_t n) {
    memcpy(at, data, n);
    return at + n;
}

// Headers as the codec writes them: JFIF, both quantisation tables in zigzag
// order, the frame (sizes as 16-bit fields), the four Huffman tables, the scan.
static unsigned char *put_headers(unsigned char *at, int width, int height, int subsample,
                                  const unsigned char *ytable, const unsigned char *uvtable) {
    static const unsigned char head0[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1,
                                          0,    0,    1,    0,    1, 0,    0,   0xFF, 0xDB, 0, 0x84, 0};
    static const unsigned char head2[] = {0xFF, 0xDA, 0, 0xC, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0};
    const unsigned char head1[] = {0xFF, 0xC0, 0, 0x11, 8, (unsigned char)(height >> 8), (unsigned char)height,
                                   (unsigned char)(width >> 8), (unsigned char)width, 3, 1,
                                   (unsigned char)(subsample ? 0x22 : 0x11), 0, 2, 0x11, 1, 3, 0x11, 1,
                                   0xFF, 0xC4, 0x01, 0xA2, 0};
    at = put_bytes(at, head0, sizeof head0);
    at = put_bytes(at, ytable, 64);
    *at++ = 1;
    at = put_bytes(at, uvtable, 64);
    at = put_bytes(at, head1, sizeof head1);
    at = put_bytes(at, kDcLumCounts, 16);
    at = put_bytes(at, kDcLumValues, sizeof kDcLumValues);
    *at++ = 0x10;
    at = put_bytes(at, kAcLumCounts, 16);
    at = put_bytes(at, kAcLumValues, sizeof kAcLumValues);
    *at++ = 1;
    at = put_bytes(at, kDcChromCounts, 16);
    at = put_bytes(at, kDcChromValues, sizeof kDcChromValues);
    *at++ = 0x11;
    at = put_bytes(at, kAcChromCounts, 16);
    at = put_bytes(at, kAcChromValues, sizeof kAcChromValues);
    return put_bytes(at, head2, sizeof head2);
}

static int encode_with(const jpeg_kernels *k, int width, int height, const unsigned char *pixels,
                       int quality, int flip, put_fn put, void *context) {
    if (!pixels || width <= 0 || height <= 0) return 0;

    // The codec's quality rule: 0 means 90, the chroma is halved at 90 or
    // less (judged before clamping), and the standard tables are scaled.
    quality = quality ? quality : 90;
    int subsample = quality <= 90;
    quality = quality < 1 ? 1 : quality > 100 ? 100 : quality;
    quality = quality < 50 ? 5000 / quality : 200 - quality * 2;

    unsigned char ytable[64], uvtable[64];
    for (int i = 0; i < 64; i++) {
        int yti = (kYQT[i] * quality + 50) / 100, uvti = (kUVQT[i] * quality + 50) / 100;
        ytable[kZigZag[i]] = (unsigned char)(yti < 1 ? 1 : yti > 255 ? 255 : yti);
        uvtable[kZigZag[i]] = (unsigned char)(uvti < 1 ? 1 : uvti > 255 ? 255 : uvti);
    }
    alignas(32) float fdtbl_y[64], fdtbl_uv[64];
    for (int row = 0, i = 0; row < 8; row++)
        for (int col = 0; col < 8; col++, i++) {
            fdtbl_y[i] = 1 / ((float)ytable[kZigZag[i]] * kAasf[row] * kAasf[col]);
            fdtbl_uv[i] = 1 / ((float)uvtable[kZigZag[i]] * kAasf[row] * kAasf[col]);
        }

    unsigned char *buffer = (unsigned char *)malloc(OUT_CAPACITY);
    if (!buffer) return 0;
    bit_writer w = {0, 64, put_headers(buffer, width, height, subsample, ytable, uvtable)};

    const int n = subsample ? 16 : 8;
    const size_t row_bytes = (size_t)width * 4;
    alignas(32) float Y[256], U[256], V[256], subU[64], subV[64];
    alignas(32) int16_t q[64];
    alignas(16) unsigned char edge[16][16 * 4];  // a last macroblock column, its pixels repeated
    const unsigned char *rows[16], *cols[16];
    int dcy = 0, dcu = 0, dcv = 0;

    for (int y = 0; y < height; y += n) {
        // Rows past the bottom repeat the last one; flipping reads bottom up.
        for (int i = 0; i < n; i++) {
            int row = y + i < height ? y + i : height - 1;
            if (flip) row = height - 1 - row;
            rows[i] = pixels + (size_t)row * row_bytes;
        }
        for (int x = 0; x < width; x += n) {
            if ((size_t)(w.at - buffer) > OUT_CAPACITY - MACROBLOCK_ROOM) {
                put(context, buffer, (size_t)(w.at - buffer));
                w.at = buffer;
            }
            if (x + n <= width) {
                for (int i = 0; i < n; i++) cols[i] = rows[i] + (size_t)x * 4;
                // The pixels come from memory, a line per row per
                // macroblock: ask for them a few macroblocks ahead.
                if (x + PREFETCH_AHEAD + n <= width)
                    for (int i = 0; i < n; i++) __builtin_prefetch(cols[i] + PREFETCH_AHEAD * 4);
            } else {
                for (int i = 0; i < n; i++) {
                    for (int c = 0; c < n; c++) {
                        int col = x + c < width ? x + c : width - 1;
                        memcpy(edge[i] + c * 4, rows[i] + (size_t)col * 4, 4);
                    }
                    cols[i] = edge[i];
                }
            }
            k->convert(cols, n, Y, U, V);
            if (subsample) {
                static const int offsets[4] = {0, 8, 128, 136};
                for (int b = 0; b < 4; b++) {
                    k->dct_quant(Y + offsets[b], 16, fdtbl_y, q);
                    dcy = encode_block(&w, q, dcy, &kDcLum, &kAcLum);
                }
                k->subsample(U, subU);
                k->subsample(V, subV);
                k->dct_quant(subU, 8, fdtbl_uv, q);
                dcu = encode_block(&w, q, dcu, &kDcChrom, &kAcChrom);
                k->dct_quant(subV, 8, fdtbl_uv, q);
                dcv = encode_block(&w, q, dcv, &kDcChrom, &kAcChrom);
            } else {
                k->dct_quant(Y, 8, fdtbl_y, q);
                dcy = encode_block(&w, q, dcy, &kDcLum, &kAcLum);
                k->dct_quant(U, 8, fdtbl_uv, q);
                dcu = encode_block(&w, q, dcu, &kDcChrom, &kAcChrom);
                k->dct_quant(V, 8, fdtbl_uv, q);
                dcv = encode_block(&w, q, dcv, &kDcChrom, &kAcChrom);
            }
        }
    }
    finish_bits(&w);
    *w.at++ = 0xFF;
    *w.at++ = 0xD9;
    put(context, buffer, (size_t)(w.at - buffer));
    free(buffer);
    return 1;
}

int jpeg_encode_using(int kernel, int width, int height, const unsigned char *pixels, int quality,
                      int flip, put_fn put, void *context) {
    const jpeg_kernels *k = NULL;
    switch (cpu_pick(kernel, 1u << KERNEL_SCALAR | 1u << KERNEL_SSE2 | 1u << KERNEL_AVX2)) {
#if CPU_X86_64
    case KERNEL_AVX2: k = &kAvx2; break;
    case KERNEL_SSE2: k = &kSse2; break;
#endif
    case KERNEL_SCALAR: k = &kScalar; break;
    default: return 0;
    }
    return encode_with(k, width, height, pixels, quality, flip, put, context);
}

int jpeg_encode(int width, int height, const unsigned char *pixels, int quality, int flip,
                put_fn put, void *context) {
    return jpeg_encode_using(KERNEL_BEST, width, height, pixels, quality, flip, put, context);
}
