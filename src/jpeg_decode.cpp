// jpeg_decode.cpp: the JPEG decoder (baseline and progressive Huffman, 8-bit).
// Calls only the C library, the compiler's intrinsics and cpu.h; includes
// no codec header.
//
// At full size every step reproduces the codec's arithmetic (stb_image with
// its SSE2 kernels, which is what codec.cpp compiles on this target): the
// marker walk and its refusals, Huffman and progressive decoding with the
// codec's 16-bit coefficient wrap, dequantisation, the SSE2 integer IDCT
// with its 16-bit sums and saturating packs, the upsamplers (fancy 2 x 1,
// 1 x 2 and 2 x 2, nearest for other factors, with the codec's edge rows),
// and the YCbCr, CMYK and YCCK conversions. Where the codec's result depends
// on something this file does not follow exactly, it declines instead, so
// the caller hands the file to the codec and the bytes or the failure text
// stay the codec's own. It declines when:
//   - the codec would fail: any header or table it refuses, an invalid
//     Huffman code, a DC magnitude above 15, a progressive scan mixing DC
//     and AC, sizes beyond its int arithmetic, no EOI;
//   - a scan needs more bits than its data holds (a truncated or damaged
//     stream, which the codec fills with zero bits), or a coefficient run
//     leaves the block or the scan's band;
//   - a scan or restart interval leaves a whole byte unread before the next
//     marker, a restart marker is missing where one is due, or the marker
//     that ends a scan is preceded by fill bytes (the codec then sees
//     different markers depending on how far it had read ahead);
//   - a scan names one component twice, or uses a Huffman table no DHT
//     defined.
// None of these occurs in a file a conforming encoder writes.
//
// A baseline file whose one scan holds every component (nearly all of
// them) is decoded one MCU row at a time: each row goes through the IDCT
// into a ring of three MCU rows of samples per component, from which output
// rows are upsampled and converted as soon as their rows are there. Other
// files keep their coefficients (only the DC terms for a 1/8 progressive
// decode, which skips AC scans) and run the same output stage at the end.

#include "jpeg_decode.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cpu.h"

#if CPU_X86_64
#define JD_HAVE_SSE2 1
#define JD_HAVE_AVX2 1
#define JD_AVX2 CPU_AVX2_FN
#endif

#define JD_INLINE inline __attribute__((always_inline))
#define JD_LIKELY(x) __builtin_expect(!!(x), 1)
#define JD_UNLIKELY(x) __builtin_expect(!!(x), 0)

// ---------------------------------------------------------------------------
// Tables.

// Zigzag position -> natural (row-major) index.
static const unsigned char kNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

enum { MARKER_NONE = 0xFF };
enum { HUFF_BITS = 10 };

// A Huffman table as the codec builds it (canonical codes from the 16
// counts), with lookup tables of HUFF_BITS bits: fast gives a short code's
// length and symbol, fast_ac a short AC code with its magnitude bits already
// decoded (value, run and the bits both take).
struct huff_table {
    uint16_t fast[1 << HUFF_BITS];   // (length << 8) | symbol; 0: longer, or no code
    int32_t fast_ac[1 << HUFF_BITS]; // (value << 16) | (run << 8) | bits; 0: none
    uint32_t maxcode[18];            // largest code + 1 of each length, << (16 - length)
    int delta[17];                   // first symbol index - first code, by length
    uint8_t values[256];
    uint8_t size[257];
    uint16_t code[256];
    int defined;
};

// ---------------------------------------------------------------------------
// The bit reader: 64 bits, most significant first. Bytes are taken eight at
// a time where none of them is 0xFF; otherwise one at a time, undoing the
// stuffing as the codec does (0xFF, any 0xFF fill bytes, then 0x00 is a data
// byte 0xFF; any other code is a marker, after which zero bits are fed).
// The zero bits fed are counted, so a scan that used any of them is known.
struct bit_reader {
    uint64_t buf;
    int bits;                // valid bits in buf (the real ones and the fed zeros)
    int phantom;             // of those, zero bits fed after the data ended
    const uint8_t *p;        // next byte to take
    const uint8_t *end;      // end of the file
    int marker;              // marker code met, or -1
    int fill;                // the marker came after 0xFF fill bytes
    const uint8_t *at;       // the marker's first 0xFF
    const uint8_t *after;    // the byte after the marker code
    const uint8_t *start;    // where the scan's data began
};

static void start_reader(bit_reader *br, const uint8_t *p, const uint8_t *end) {
    br->buf = 0, br->bits = 0, br->phantom = 0;
    br->p = p, br->end = end;
    br->marker = -1, br->fill = 0, br->at = br->after = NULL;
    br->start = p;
}

// By value, so that a reader kept in a local never has its address taken
// and stays in registers around the transforms' calls.
__attribute__((noinline)) static bit_reader refill_slow(bit_reader r) {
    bit_reader *br = &r;
    while (br->bits <= 56) {
        if (br->marker < 0 && br->p < br->end) {
            unsigned b = *br->p;
            if (b != 0xFF) {
                br->p++;
                br->buf |= (uint64_t)b << (56 - br->bits);
                br->bits += 8;
                continue;
            }
            const uint8_t *q = br->p + 1;
            while (q < br->end && *q == 0xFF) q++;
            if (q < br->end && *q == 0) {
                br->p = q + 1;
                br->buf |= (uint64_t)0xFF << (56 - br->bits);
                br->bits += 8;
                continue;
            }
            // A marker (or the file's end inside one, which the codec reads
            // as a stuffed byte; either way the data ends here and a scan
            // that goes on declines).
            br->marker = q < br->end ? *q : 0x100;
            br->fill = q > br->p + 1;
            br->at = br->p;
            br->after = q < br->end ? q + 1 : br->end;
        }
        // Past the data: zero bits, counted.
        br->bits += 8;
        br->phantom += 8;
    }
    return r;
}

static JD_INLINE void refill(bit_reader *br) {
    if (JD_LIKELY(br->end - br->p >= 8)) {
        uint64_t w;
        memcpy(&w, br->p, 8);
        // Any 0xFF byte among the eight: take the slow path.
        uint64_t x = ~w;
        if (JD_LIKELY(((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) == 0)) {
            w = __builtin_bswap64(w);
            br->buf |= w >> br->bits;
            br->p += (63 - br->bits) >> 3;
            br->bits |= 56;
            return;
        }
    }
    *br = refill_slow(*br);
}

static JD_INLINE void drop_bits(bit_reader *br, int n) {
    br->buf <<= n;
    br->bits -= n;
}

// The next Huffman symbol, or -1 for a code the table does not hold (the
// codec fails there). Needs at least 16 bits in the buffer.
static JD_INLINE int decode_symbol(bit_reader *br, const huff_table *h) {
    unsigned e = h->fast[br->buf >> (64 - HUFF_BITS)];
    if (JD_LIKELY(e)) {
        drop_bits(br, (int)(e >> 8));
        return (int)(e & 0xFF);
    }
    uint32_t top = (uint32_t)(br->buf >> 48);
    int k = HUFF_BITS + 1;
    while (k <= 16 && top >= h->maxcode[k]) k++;
    if (k > 16) return -1;
    int c = (int)(top >> (16 - k)) + h->delta[k];
    if (c < 0 || c > 255) return -1;
    drop_bits(br, k);
    return h->values[c];
}

// n (1..16) bits as the codec's extend step reads a magnitude.
static JD_INLINE int receive_extend(bit_reader *br, int n) {
    uint32_t k = (uint32_t)(br->buf >> (64 - n));
    int negative = !(br->buf >> 63);
    drop_bits(br, n);
    return (int)k - (negative ? (int)((1u << n) - 1) : 0);
}

static JD_INLINE int get_bits(bit_reader *br, int n) {
    if (n == 0) return 0;
    int k = (int)(br->buf >> (64 - n));
    drop_bits(br, n);
    return k;
}

static JD_INLINE int get_bit(bit_reader *br) {
    int k = (int)(br->buf >> 63);
    drop_bits(br, 1);
    return k;
}

// ---------------------------------------------------------------------------
// Huffman tables.

// Builds h from the 16 counts as the codec does, and the lookup tables from
// its values. 0 where the codec refuses the counts.
static int build_codes(huff_table *h, const int *count) {
    int k = 0;
    for (int i = 0; i < 16; i++)
        for (int j = 0; j < count[i]; j++) h->size[k++] = (uint8_t)(i + 1);
    h->size[k] = 0;
    unsigned code = 0;
    k = 0;
    int j;
    for (j = 1; j <= 16; j++) {
        h->delta[j] = k - (int)code;
        if (h->size[k] == j) {
            while (h->size[k] == j) h->code[k++] = (uint16_t)(code++);
            if (code - 1 >= (1u << j)) return 0;
        }
        h->maxcode[j] = code << (16 - j);
        code <<= 1;
    }
    h->maxcode[j] = 0xffffffff;
    return 1;
}

static void build_lookup(huff_table *h, int ac) {
    memset(h->fast, 0, sizeof h->fast);
    memset(h->fast_ac, 0, sizeof h->fast_ac);
    for (int i = 0; i < 256 && h->size[i]; i++) {
        int s = h->size[i];
        if (s > HUFF_BITS) continue;
        int first = h->code[i] << (HUFF_BITS - s), m = 1 << (HUFF_BITS - s);
        for (int j = 0; j < m; j++) h->fast[first + j] = (uint16_t)((s << 8) | h->values[i]);
        if (!ac) continue;
        int rs = h->values[i], run = rs >> 4, mag = rs & 15;
        if (!mag || s + mag > HUFF_BITS) continue;
        for (int j = 0; j < m; j++) {
            int idx = first + j;
            int v = (idx >> (HUFF_BITS - s - mag)) & ((1 << mag) - 1);
            if (v < (1 << (mag - 1))) v -= (1 << mag) - 1;
            h->fast_ac[idx] = (int32_t)(((uint32_t)v << 16) | (uint32_t)(run << 8) | (uint32_t)(s + mag));
        }
    }
}

// ---------------------------------------------------------------------------
// The inverse transforms. idct_block is the codec's SSE2 transform, lane for
// lane: 16-bit sums of coefficient pairs, 32-bit products and butterflies,
// results of each pass saturated to 16 bits.

static JD_INLINE int16_t sat16(int32_t x) {
    return (int16_t)(x < -32768 ? -32768 : x > 32767 ? 32767 : x);
}
static JD_INLINE int32_t wrap16(int32_t x) { return (int16_t)(uint16_t)(uint32_t)x; }
static JD_INLINE uint8_t clamp8(int32_t x) { return (uint8_t)(x < 0 ? 0 : x > 255 ? 255 : x); }

// One pass over eight inputs s[0], s[step], ..., s[7 step], results at
// out[0], out[ostep], ... saturated.
static JD_INLINE void idct_pass_scalar(const int16_t *s, int step, int32_t bias, int shift,
                                       int16_t *out, int ostep) {
    int32_t r0 = s[0], r1 = s[step], r2 = s[2 * step], r3 = s[3 * step], r4 = s[4 * step],
            r5 = s[5 * step], r6 = s[6 * step], r7 = s[7 * step];
    int32_t t2 = r2 * 2217 + r6 * -5350, t3 = r2 * 5352 + r6 * 2217;
    int32_t t0 = wrap16(r0 + r4) * 4096, t1 = wrap16(r0 - r4) * 4096;
    int32_t x0 = t0 + t3, x3 = t0 - t3, x1 = t1 + t2, x2 = t1 - t2;
    int32_t y0 = r7 * -6811 + r3 * -8034, y2 = r7 * -8034 + r3 * 4552;
    int32_t y1 = r5 * 6813 + r1 * -1597, y3 = r5 * -1597 + r1 * 4552;
    int32_t s17 = wrap16(r1 + r7), s35 = wrap16(r3 + r5);
    int32_t y4 = s17 * 1131 + s35 * 4816, y5 = s17 * 4816 + s35 * -5681;
    int32_t x4 = y0 + y4, x5 = y1 + y5, x6 = y2 + y5, x7 = y3 + y4;
    out[0] = sat16((x0 + bias + x7) >> shift);
    out[7 * ostep] = sat16((x0 + bias - x7) >> shift);
    out[1 * ostep] = sat16((x1 + bias + x6) >> shift);
    out[6 * ostep] = sat16((x1 + bias - x6) >> shift);
    out[2 * ostep] = sat16((x2 + bias + x5) >> shift);
    out[5 * ostep] = sat16((x2 + bias - x5) >> shift);
    out[3 * ostep] = sat16((x3 + bias + x4) >> shift);
    out[4 * ostep] = sat16((x3 + bias - x4) >> shift);
}

static void idct_block_scalar(uint8_t *out, int stride, const int16_t *data) {
    int16_t tmp[64], row[8];
    for (int c = 0; c < 8; c++) idct_pass_scalar(data + c, 8, 512, 10, tmp + c, 8);
    for (int r = 0; r < 8; r++) {
        idct_pass_scalar(tmp + 8 * r, 1, 65536 + (128 << 17), 17, row, 1);
        for (int x = 0; x < 8; x++) out[r * stride + x] = clamp8(row[x]);
    }
}

// A block whose only nonzero coefficient is the DC term: the same result,
// one value.
static JD_INLINE void idct_dc(uint8_t *out, int stride, int dc) {
    uint8_t v = clamp8((sat16(4 * dc) + 4112) >> 5);
    uint64_t w = 0x0101010101010101ull * v;
    for (int r = 0; r < 8; r++) memcpy(out + r * stride, &w, 8);
}

#if JD_HAVE_SSE2
namespace idct_sse2 {
#define V __m128i
#define VEC_FN
#define V_SETR16(x, y) _mm_setr_epi16((x), (y), (x), (y), (x), (y), (x), (y))
#define V_SET1_32 _mm_set1_epi32
#define V_ZERO _mm_setzero_si128
#define V_UNPACKLO8 _mm_unpacklo_epi8
#define V_UNPACKHI8 _mm_unpackhi_epi8
#define V_UNPACKLO16 _mm_unpacklo_epi16
#define V_UNPACKHI16 _mm_unpackhi_epi16
#define V_MADD16 _mm_madd_epi16
#define V_ADD16 _mm_add_epi16
#define V_SUB16 _mm_sub_epi16
#define V_ADD32 _mm_add_epi32
#define V_SUB32 _mm_sub_epi32
#define V_SRAI32 _mm_srai_epi32
#define V_PACKS32 _mm_packs_epi32
#define V_PACKUS16 _mm_packus_epi16
#include "jpeg_idct_vec.inc"
}  // namespace idct_sse2

static void idct_block_sse2(uint8_t *out, int stride, const int16_t *data) {
#define JD_LOAD(r) _mm_load_si128((const __m128i *)(data + 8 * (r)))
    __m128i p[4];
    idct_sse2::idct_rows(JD_LOAD(0), JD_LOAD(1), JD_LOAD(2), JD_LOAD(3), JD_LOAD(4), JD_LOAD(5), JD_LOAD(6),
                         JD_LOAD(7), p);
#undef JD_LOAD
    for (int k = 0; k < 4; k++) {
        _mm_storel_epi64((__m128i *)(out + (2 * k) * stride), p[k]);
        _mm_storel_epi64((__m128i *)(out + (2 * k + 1) * stride), _mm_shuffle_epi32(p[k], 0x4e));
    }
}
#endif

#if JD_HAVE_AVX2
namespace idct_avx2 {
#define V __m256i
#define VEC_FN JD_AVX2
#define V_SETR16(x, y) \
    _mm256_setr_epi16((x), (y), (x), (y), (x), (y), (x), (y), (x), (y), (x), (y), (x), (y), (x), (y))
#define V_SET1_32 _mm256_set1_epi32
#define V_ZERO _mm256_setzero_si256
#define V_UNPACKLO8 _mm256_unpacklo_epi8
#define V_UNPACKHI8 _mm256_unpackhi_epi8
#define V_UNPACKLO16 _mm256_unpacklo_epi16
#define V_UNPACKHI16 _mm256_unpackhi_epi16
#define V_MADD16 _mm256_madd_epi16
#define V_ADD16 _mm256_add_epi16
#define V_SUB16 _mm256_sub_epi16
#define V_ADD32 _mm256_add_epi32
#define V_SUB32 _mm256_sub_epi32
#define V_SRAI32 _mm256_srai_epi32
#define V_PACKS32 _mm256_packs_epi32
#define V_PACKUS16 _mm256_packus_epi16
#include "jpeg_idct_vec.inc"
}  // namespace idct_avx2

// Two blocks at once, one in each 128-bit half: each half computes exactly
// what idct_block_sse2 does for its block.
JD_AVX2 static void idct_pair_avx2(uint8_t *out0, int stride0, uint8_t *out1, int stride1,
                                   const int16_t *d0, const int16_t *d1) {
#define JD_LOAD(r)                                                                                      \
    _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_load_si128((const __m128i *)(d0 + 8 * (r)))), \
                            _mm_load_si128((const __m128i *)(d1 + 8 * (r))), 1)
    __m256i q[4];
    idct_avx2::idct_rows(JD_LOAD(0), JD_LOAD(1), JD_LOAD(2), JD_LOAD(3), JD_LOAD(4), JD_LOAD(5), JD_LOAD(6),
                         JD_LOAD(7), q);
#undef JD_LOAD
    for (int k = 0; k < 4; k++) {
        __m128i a = _mm256_castsi256_si128(q[k]), b = _mm256_extracti128_si256(q[k], 1);
        _mm_storel_epi64((__m128i *)(out0 + (2 * k) * stride0), a);
        _mm_storel_epi64((__m128i *)(out0 + (2 * k + 1) * stride0), _mm_unpackhi_epi64(a, a));
        _mm_storel_epi64((__m128i *)(out1 + (2 * k) * stride1), b);
        _mm_storel_epi64((__m128i *)(out1 + (2 * k + 1) * stride1), _mm_unpackhi_epi64(b, b));
    }
}
#endif

// The reduced transforms of the header's rule: n x n samples from the
// top-left n x n coefficients (n = 4, 2, 1).
static JD_INLINE void idct_n_pass(int n, const int32_t *s, int32_t *t) {
    if (n == 1) {
        t[0] = s[0] * 4096;
    } else if (n == 2) {
        t[0] = (s[0] + s[1]) * 4096;
        t[1] = (s[0] - s[1]) * 4096;
    } else {
        int32_t e0 = (s[0] + s[2]) * 4096, e1 = (s[0] - s[2]) * 4096;
        int32_t o0 = 5352 * s[1] + 2217 * s[3], o1 = 2217 * s[1] - 5352 * s[3];
        t[0] = e0 + o0, t[1] = e1 + o1, t[2] = e1 - o1, t[3] = e0 - o0;
    }
}

// The same arithmetic written out for n = 4 and n = 2.
static JD_INLINE void pass4(int32_t s0, int32_t s1, int32_t s2, int32_t s3, int32_t *t) {
    int32_t e0 = (s0 + s2) * 4096, e1 = (s0 - s2) * 4096;
    int32_t o0 = 5352 * s1 + 2217 * s3, o1 = 2217 * s1 - 5352 * s3;
    t[0] = e0 + o0, t[1] = e1 + o1, t[2] = e1 - o1, t[3] = e0 - o0;
}

static void idct_4x4(uint8_t *out, int stride, const int16_t *d) {
    int32_t tmp[4][4], t[4];
    for (int u = 0; u < 4; u++) {
        pass4(d[u], d[8 + u], d[16 + u], d[24 + u], t);
        for (int y = 0; y < 4; y++) tmp[y][u] = sat16((t[y] + 512) >> 10);
    }
    for (int y = 0; y < 4; y++) {
        pass4(tmp[y][0], tmp[y][1], tmp[y][2], tmp[y][3], t);
        uint8_t *o = out + y * stride;
        for (int x = 0; x < 4; x++) o[x] = clamp8((t[x] + 65536 + (128 << 17)) >> 17);
    }
}

#if JD_HAVE_SSE2
// idct_4x4 with the four columns (then the four rows) in 32-bit lanes: the
// same sums and products, the pack of pass 1 the rule's saturation, the
// packs of pass 2 its clamp.
static JD_INLINE void pass4_sse2(__m128i s0, __m128i s2, __m128i x13, __m128i *t) {
    const __m128i c0 = _mm_setr_epi16(5352, 2217, 5352, 2217, 5352, 2217, 5352, 2217);
    const __m128i c1 = _mm_setr_epi16(2217, -5352, 2217, -5352, 2217, -5352, 2217, -5352);
    __m128i e0 = _mm_slli_epi32(_mm_add_epi32(s0, s2), 12), e1 = _mm_slli_epi32(_mm_sub_epi32(s0, s2), 12);
    __m128i o0 = _mm_madd_epi16(x13, c0), o1 = _mm_madd_epi16(x13, c1);
    t[0] = _mm_add_epi32(e0, o0), t[1] = _mm_add_epi32(e1, o1);
    t[2] = _mm_sub_epi32(e1, o1), t[3] = _mm_sub_epi32(e0, o0);
}

static JD_INLINE __m128i widen_lo(__m128i x) { return _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16); }

static void idct_4x4_sse2(uint8_t *out, int stride, const int16_t *d) {
    __m128i r0 = _mm_loadl_epi64((const __m128i *)d), r1 = _mm_loadl_epi64((const __m128i *)(d + 8));
    __m128i r2 = _mm_loadl_epi64((const __m128i *)(d + 16)), r3 = _mm_loadl_epi64((const __m128i *)(d + 24));
    __m128i t[4];
    pass4_sse2(widen_lo(r0), widen_lo(r2), _mm_unpacklo_epi16(r1, r3), t);
    const __m128i b0 = _mm_set1_epi32(512), b1 = _mm_set1_epi32(65536 + (128 << 17));
    __m128i y01 = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(t[0], b0), 10), _mm_srai_epi32(_mm_add_epi32(t[1], b0), 10));
    __m128i y23 = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(t[2], b0), 10), _mm_srai_epi32(_mm_add_epi32(t[3], b0), 10));
    // Columns of the first pass's rows: n0 holds column 0 then 1 (each over
    // rows 0..3), n1 columns 2 and 3.
    __m128i m0 = _mm_unpacklo_epi16(y01, y23), m1 = _mm_unpackhi_epi16(y01, y23);
    __m128i n0 = _mm_unpacklo_epi16(m0, m1), n1 = _mm_unpackhi_epi16(m0, m1);
    pass4_sse2(widen_lo(n0), widen_lo(n1), _mm_unpackhi_epi16(n0, n1), t);
    __m128i x01 = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(t[0], b1), 17), _mm_srai_epi32(_mm_add_epi32(t[1], b1), 17));
    __m128i x23 = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(t[2], b1), 17), _mm_srai_epi32(_mm_add_epi32(t[3], b1), 17));
    // Bytes column by column (x0 over rows 0..3, x1, ...), to rows.
    __m128i p = _mm_packus_epi16(x01, x23);
    __m128i a = _mm_unpacklo_epi8(p, _mm_srli_si128(p, 4));
    __m128i b = _mm_unpacklo_epi8(_mm_srli_si128(p, 8), _mm_srli_si128(p, 12));
    __m128i rows = _mm_unpacklo_epi16(a, b);
    for (int y = 0; y < 4; y++) {
        uint32_t v = (uint32_t)_mm_cvtsi128_si32(rows);
        memcpy(out + y * stride, &v, 4);
        rows = _mm_srli_si128(rows, 4);
    }
}
#endif

static void idct_2x2(uint8_t *out, int stride, const int16_t *d) {
    int32_t a = sat16(((d[0] + d[8]) * 4096 + 512) >> 10), b = sat16(((d[1] + d[9]) * 4096 + 512) >> 10);
    int32_t c = sat16(((d[0] - d[8]) * 4096 + 512) >> 10), e = sat16(((d[1] - d[9]) * 4096 + 512) >> 10);
    const int32_t bias = 65536 + (128 << 17);
    out[0] = clamp8(((a + b) * 4096 + bias) >> 17), out[1] = clamp8(((a - b) * 4096 + bias) >> 17);
    out[stride] = clamp8(((c + e) * 4096 + bias) >> 17), out[stride + 1] = clamp8(((c - e) * 4096 + bias) >> 17);
}

static void idct_reduced(int n, uint8_t *out, int stride, const int16_t *data) {
    int32_t col[4], t[4], tmp[4][4];
    for (int u = 0; u < n; u++) {
        for (int v = 0; v < n; v++) col[v] = data[v * 8 + u];
        idct_n_pass(n, col, t);
        for (int y = 0; y < n; y++) tmp[y][u] = sat16((t[y] + 512) >> 10);
    }
    for (int y = 0; y < n; y++) {
        idct_n_pass(n, tmp[y], t);
        for (int x = 0; x < n; x++) out[y * stride + x] = clamp8((t[x] + 65536 + (128 << 17)) >> 17);
    }
}

// ---------------------------------------------------------------------------
// Upsampling and colour conversion, as the codec does them.

// Vertical 1 x 2: 3 near + far.
static void upsample_v2(uint8_t *out, const uint8_t *near, const uint8_t *far, int w) {
    for (int i = 0; i < w; i++) out[i] = (uint8_t)((3 * near[i] + far[i] + 2) >> 2);
}

static void upsample_h2(uint8_t *out, const uint8_t *in, int w) {
    if (w == 1) {
        out[0] = out[1] = in[0];
        return;
    }
    out[0] = in[0];
    out[1] = (uint8_t)((in[0] * 3 + in[1] + 2) >> 2);
    int i;
    for (i = 1; i < w - 1; i++) {
        int n = 3 * in[i] + 2;
        out[i * 2 + 0] = (uint8_t)((n + in[i - 1]) >> 2);
        out[i * 2 + 1] = (uint8_t)((n + in[i + 1]) >> 2);
    }
    out[i * 2 + 0] = (uint8_t)((in[w - 2] * 3 + in[w - 1] + 2) >> 2);
    out[i * 2 + 1] = in[w - 1];
}

// Output pixels 2i - 1 .. 2w - 1 from inputs i - 1 .. w - 1 (i >= 1): the
// pairs between neighbours and the last pixel, which the vector forms
// leave to it too.
static JD_INLINE void upsample_hv2_rest(uint8_t *out, const uint8_t *near, const uint8_t *far, int i, int w) {
    int t1 = 3 * near[i - 1] + far[i - 1];
    for (; i < w; i++) {
        int t0 = t1;
        t1 = 3 * near[i] + far[i];
        out[i * 2 - 1] = (uint8_t)((3 * t0 + t1 + 8) >> 4);
        out[i * 2] = (uint8_t)((3 * t1 + t0 + 8) >> 4);
    }
    out[w * 2 - 1] = (uint8_t)((t1 + 2) >> 2);
}

static void upsample_hv2_scalar(uint8_t *out, const uint8_t *near, const uint8_t *far, int w) {
    if (w == 1) {
        out[0] = out[1] = (uint8_t)((3 * near[0] + far[0] + 2) >> 2);
        return;
    }
    out[0] = (uint8_t)((3 * near[0] + far[0] + 2) >> 2);
    upsample_hv2_rest(out, near, far, 1, w);
}

#if JD_HAVE_SSE2
// The same values, eight input samples at a time.
static void upsample_hv2_sse2(uint8_t *out, const uint8_t *near, const uint8_t *far, int w) {
    if (w < 10) return upsample_hv2_scalar(out, near, far, w);
    int i = 0;
    out[0] = (uint8_t)((3 * near[0] + far[0] + 2) >> 2);
    // Output pixels 2i+1 .. 2i+16 from inputs i .. i+8.
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(8);
    for (; i + 9 <= w; i += 8) {
        __m128i n0 = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(near + i)), zero);
        __m128i f0 = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(far + i)), zero);
        __m128i n1 = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(near + i + 1)), zero);
        __m128i f1 = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(far + i + 1)), zero);
        __m128i a = _mm_add_epi16(_mm_add_epi16(n0, _mm_slli_epi16(n0, 1)), f0);  // t at i
        __m128i b = _mm_add_epi16(_mm_add_epi16(n1, _mm_slli_epi16(n1, 1)), f1);  // t at i+1
        __m128i a3 = _mm_add_epi16(a, _mm_slli_epi16(a, 1));
        __m128i b3 = _mm_add_epi16(b, _mm_slli_epi16(b, 1));
        __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(a3, b), bias), 4);   // out 2i+1
        __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(b3, a), bias), 4);  // out 2i+2
        __m128i lo = _mm_unpacklo_epi16(odd, even), hi = _mm_unpackhi_epi16(odd, even);
        _mm_storeu_si128((__m128i *)(out + 2 * i + 1), _mm_packus_epi16(lo, hi));
    }
    upsample_hv2_rest(out, near, far, i + 1, w);
}
#endif

#if JD_HAVE_AVX2
// The same values, sixteen input samples at a time.
JD_AVX2 static void upsample_hv2_avx2(uint8_t *out, const uint8_t *near, const uint8_t *far, int w) {
    if (w < 18) return upsample_hv2_sse2(out, near, far, w);
    int i = 0;
    out[0] = (uint8_t)((3 * near[0] + far[0] + 2) >> 2);
    const __m256i bias = _mm256_set1_epi16(8);
    for (; i + 17 <= w; i += 16) {
        __m256i n0 = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(near + i)));
        __m256i f0 = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(far + i)));
        __m256i n1 = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(near + i + 1)));
        __m256i f1 = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(far + i + 1)));
        __m256i a = _mm256_add_epi16(_mm256_add_epi16(n0, _mm256_slli_epi16(n0, 1)), f0);
        __m256i b = _mm256_add_epi16(_mm256_add_epi16(n1, _mm256_slli_epi16(n1, 1)), f1);
        __m256i a3 = _mm256_add_epi16(a, _mm256_slli_epi16(a, 1));
        __m256i b3 = _mm256_add_epi16(b, _mm256_slli_epi16(b, 1));
        __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(a3, b), bias), 4);
        __m256i even = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(b3, a), bias), 4);
        // Within each 128-bit lane the pairs of eight samples, in order.
        __m256i lo = _mm256_unpacklo_epi16(odd, even), hi = _mm256_unpackhi_epi16(odd, even);
        _mm256_storeu_si256((__m256i *)(out + 2 * i + 1), _mm256_packus_epi16(lo, hi));
    }
    upsample_hv2_rest(out, near, far, i + 1, w);
}
#endif

static void upsample_generic(uint8_t *out, const uint8_t *in, int w, int hs) {
    for (int i = 0; i < w; i++)
        for (int j = 0; j < hs; j++) out[i * hs + j] = in[i];
}

// YCbCr to RGBA, the codec's fixed point (its SSE2 and scalar forms agree).
static void ycc_rgba_scalar(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr,
                            int count) {
    for (int i = 0; i < count; i++) {
        int yf = (y[i] << 20) + (1 << 19);
        int r_ = cr[i] - 128, b_ = cb[i] - 128;
        int r = yf + r_ * (5743 << 8);
        int g = yf + r_ * -(2925 << 8) + (int)((unsigned)(b_ * -(1410 << 8)) & 0xffff0000u);
        int b = yf + b_ * (7258 << 8);
        out[4 * i + 0] = clamp8(r >> 20);
        out[4 * i + 1] = clamp8(g >> 20);
        out[4 * i + 2] = clamp8(b >> 20);
        out[4 * i + 3] = 255;
    }
}

#if JD_HAVE_SSE2
static void ycc_rgba_sse2(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr,
                          int count) {
    const __m128i signflip = _mm_set1_epi8(-0x80);
    const __m128i cr0c = _mm_set1_epi16(5743), cr1c = _mm_set1_epi16(-2925);
    const __m128i cb0c = _mm_set1_epi16(-1410), cb1c = _mm_set1_epi16(7258);
    const __m128i ybias = _mm_set1_epi8((char)128), xw = _mm_set1_epi16(255);
    int i = 0;
    for (; i + 7 < count; i += 8) {
        __m128i yb = _mm_loadl_epi64((const __m128i *)(y + i));
        __m128i crb = _mm_xor_si128(_mm_loadl_epi64((const __m128i *)(cr + i)), signflip);
        __m128i cbb = _mm_xor_si128(_mm_loadl_epi64((const __m128i *)(cb + i)), signflip);
        __m128i yw = _mm_unpacklo_epi8(ybias, yb);
        __m128i crw = _mm_unpacklo_epi8(_mm_setzero_si128(), crb);
        __m128i cbw = _mm_unpacklo_epi8(_mm_setzero_si128(), cbb);
        __m128i yws = _mm_srli_epi16(yw, 4);
        __m128i rws = _mm_add_epi16(_mm_mulhi_epi16(cr0c, crw), yws);
        __m128i gwt = _mm_add_epi16(_mm_mulhi_epi16(cb0c, cbw), yws);
        __m128i bws = _mm_add_epi16(yws, _mm_mulhi_epi16(cbw, cb1c));
        __m128i gws = _mm_add_epi16(gwt, _mm_mulhi_epi16(crw, cr1c));
        __m128i rw = _mm_srai_epi16(rws, 4), bw = _mm_srai_epi16(bws, 4), gw = _mm_srai_epi16(gws, 4);
        __m128i brb = _mm_packus_epi16(rw, bw), gxb = _mm_packus_epi16(gw, xw);
        __m128i t0 = _mm_unpacklo_epi8(brb, gxb), t1 = _mm_unpackhi_epi8(brb, gxb);
        _mm_storeu_si128((__m128i *)(out + 4 * i), _mm_unpacklo_epi16(t0, t1));
        _mm_storeu_si128((__m128i *)(out + 4 * i + 16), _mm_unpackhi_epi16(t0, t1));
    }
    ycc_rgba_scalar(out + 4 * i, y + i, cb + i, cr + i, count - i);
}
#endif

#if JD_HAVE_AVX2
JD_AVX2 static void ycc_rgba_avx2(uint8_t *out, const uint8_t *y, const uint8_t *cb,
                                  const uint8_t *cr, int count) {
    const __m256i c128 = _mm256_set1_epi16(128), c8 = _mm256_set1_epi16(8);
    const __m256i cr0c = _mm256_set1_epi16(5743), cr1c = _mm256_set1_epi16(-2925);
    const __m256i cb0c = _mm256_set1_epi16(-1410), cb1c = _mm256_set1_epi16(7258);
    const __m256i xw = _mm256_set1_epi16(255);
    int i = 0;
    for (; i + 15 < count; i += 16) {
        __m256i yw = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(y + i)));
        __m256i crw = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(cr + i)));
        __m256i cbw = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(cb + i)));
        // As the SSE2 form: y * 16 + 8, and the chroma less 128 in the high byte.
        __m256i yws = _mm256_add_epi16(_mm256_slli_epi16(yw, 4), c8);
        crw = _mm256_slli_epi16(_mm256_sub_epi16(crw, c128), 8);
        cbw = _mm256_slli_epi16(_mm256_sub_epi16(cbw, c128), 8);
        __m256i rws = _mm256_add_epi16(_mm256_mulhi_epi16(cr0c, crw), yws);
        __m256i gwt = _mm256_add_epi16(_mm256_mulhi_epi16(cb0c, cbw), yws);
        __m256i bws = _mm256_add_epi16(yws, _mm256_mulhi_epi16(cbw, cb1c));
        __m256i gws = _mm256_add_epi16(gwt, _mm256_mulhi_epi16(crw, cr1c));
        __m256i rw = _mm256_srai_epi16(rws, 4), bw = _mm256_srai_epi16(bws, 4),
                gw = _mm256_srai_epi16(gws, 4);
        __m256i brb = _mm256_packus_epi16(rw, bw), gxb = _mm256_packus_epi16(gw, xw);
        __m256i t0 = _mm256_unpacklo_epi8(brb, gxb), t1 = _mm256_unpackhi_epi8(brb, gxb);
        __m256i o0 = _mm256_unpacklo_epi16(t0, t1), o1 = _mm256_unpackhi_epi16(t0, t1);
        _mm256_storeu_si256((__m256i *)(out + 4 * i), _mm256_permute2x128_si256(o0, o1, 0x20));
        _mm256_storeu_si256((__m256i *)(out + 4 * i + 32), _mm256_permute2x128_si256(o0, o1, 0x31));
    }
    ycc_rgba_sse2(out + 4 * i, y + i, cb + i, cr + i, count - i);
}
#endif

// The codec's rounded 8-bit product.
static JD_INLINE uint8_t blinn(unsigned x, unsigned y) {
    unsigned t = x * y + 128;
    return (uint8_t)((t + (t >> 8)) >> 8);
}

// ---------------------------------------------------------------------------
// The decoder.

struct component {
    int id, h, v, tq, hd, ha;
    int x, y;         // samples at full size (the codec's)
    int bw, bh;       // blocks per row and column, MCU padding included
    int hs, vs;       // upsampling factors
    int sx, sy;       // samples at the decode's scale
    int dc_pred;
    int covered;      // a scan coded it (baseline: else its samples are 0)
    int16_t *coef;    // coefficient mode: bw * bh blocks of ncoef values
    uint64_t *nz;     // progressive, 64 values: each block's nonzero terms, bit k = zigzag k
    uint8_t *ring;    // three strips of samples
    int stride;       // bytes per sample row of the ring
    int strip_rows;   // sample rows per strip
    uint8_t *line;    // upsampled row
    int ystep, ypos, line0, line1;  // the codec's vertical upsampling state
};

enum { MODE_STREAM = 1, MODE_COEF = 2 };
enum { RESULT_OK = 0, RESULT_DECLINE = 1, RESULT_NOMEM = 2, RESULT_RETRY = 3 };

struct decoder {
    const uint8_t *b;
    size_t n, pos;
    int marker;
    int mode, scale, bs, path, ncoef;
    huff_table dc[4], ac[4];
    alignas(16) uint16_t dequant[4][64];  // natural order
    int img_x, img_y, ncomp, progressive;
    component comp[4];
    int hmax, vmax, mcu_x, mcu_y;
    int restart_interval, todo, eob_run;
    int jfif, app14, rgb;
    int scan_n, order[4], ss, se, ah, al;
    int scans;
    uint64_t nz_scratch;
    bit_reader br;
    // Output.
    void *(*alloc)(size_t);
    uint8_t *out;
    int W, H, next_y;
    void (*ycc)(uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *, int);
    void (*hv2)(uint8_t *, const uint8_t *, const uint8_t *, int);
    void (*idct)(uint8_t *, int, const int16_t *);
    void (*idct4)(uint8_t *, int, const int16_t *);
    // Two full transforms at once, or NULL.
    void (*idct_pair)(uint8_t *, int, uint8_t *, int, const int16_t *, const int16_t *);
};

// The file as the codec's byte reader sees it: 0 past the end.
static JD_INLINE int get8(decoder *d) { return d->pos < d->n ? d->b[d->pos++] : 0; }
static JD_INLINE int get16(decoder *d) {
    int z = get8(d);
    return (z << 8) + get8(d);
}
static void skip_bytes(decoder *d, int n) {
    if (n == 0) return;
    if (n < 0) {
        d->pos = d->n;
        return;
    }
    d->pos += (size_t)n;
}
static JD_INLINE int at_eof(decoder *d) { return d->pos >= d->n; }

static int get_marker(decoder *d) {
    if (d->marker != MARKER_NONE) {
        int x = d->marker;
        d->marker = MARKER_NONE;
        return x;
    }
    int x = get8(d);
    if (x != 0xff) return MARKER_NONE;
    while (x == 0xff) x = get8(d);
    return x;
}

// DQT, DHT, DRI, APPn and COM as the codec reads them; 0 where it fails.
static int process_marker(decoder *d, int m) {
    int L;
    switch (m) {
    case MARKER_NONE: return 0;
    case 0xDD:
        if (get16(d) != 4) return 0;
        d->restart_interval = get16(d);
        return 1;
    case 0xDB:
        L = get16(d) - 2;
        while (L > 0) {
            int q = get8(d), p = q >> 4, sixteen = p != 0, t = q & 15;
            if (p != 0 && p != 1) return 0;
            if (t > 3) return 0;
            for (int i = 0; i < 64; i++)
                d->dequant[t][kNatural[i]] = (uint16_t)(sixteen ? get16(d) : get8(d));
            L -= sixteen ? 129 : 65;
        }
        return L == 0;
    case 0xC4:
        L = get16(d) - 2;
        while (L > 0) {
            int sizes[16], n = 0;
            int q = get8(d), tc = q >> 4, th = q & 15;
            if (tc > 1 || th > 3) return 0;
            for (int i = 0; i < 16; i++) sizes[i] = get8(d), n += sizes[i];
            // The codec's tables hold 256 codes; the guard refuses more.
            if (n > 256) return 0;
            L -= 17;
            huff_table *h = tc == 0 ? &d->dc[th] : &d->ac[th];
            if (!build_codes(h, sizes)) return 0;
            for (int i = 0; i < n; i++) h->values[i] = (uint8_t)get8(d);
            build_lookup(h, tc != 0);
            h->defined = 1;
            L -= n;
        }
        return L == 0;
    }
    if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
        L = get16(d);
        if (L < 2) return 0;
        L -= 2;
        if (m == 0xE0 && L >= 5) {
            static const unsigned char tag[5] = {'J', 'F', 'I', 'F', '\0'};
            int ok = 1;
            for (int i = 0; i < 5; i++)
                if (get8(d) != tag[i]) ok = 0;
            L -= 5;
            if (ok) d->jfif = 1;
        } else if (m == 0xEE && L >= 12) {
            static const unsigned char tag[6] = {'A', 'd', 'o', 'b', 'e', '\0'};
            int ok = 1;
            for (int i = 0; i < 6; i++)
                if (get8(d) != tag[i]) ok = 0;
            L -= 6;
            if (ok) {
                get8(d);
                get16(d);
                get16(d);
                d->app14 = get8(d);
                L -= 6;
            }
        }
        skip_bytes(d, L);
        return 1;
    }
    return 0;
}

// a * b + add within int, as the codec's size checks.
static int mad_ok(int64_t a, int64_t b, int64_t c, int64_t add) {
    return a >= 0 && b >= 0 && c >= 0 && a * b * c + add <= 0x7fffffff;
}

static int process_frame_header(decoder *d) {
    int Lf = get16(d);
    if (Lf < 11) return 0;
    if (get8(d) != 8) return 0;
    d->img_y = get16(d);
    if (d->img_y == 0) return 0;
    d->img_x = get16(d);
    if (d->img_x == 0) return 0;
    int c = get8(d);
    if (c != 3 && c != 1 && c != 4) return 0;
    d->ncomp = c;
    if (Lf != 8 + 3 * c) return 0;
    d->rgb = 0;
    for (int i = 0; i < c; i++) {
        static const unsigned char rgb[3] = {'R', 'G', 'B'};
        component *k = &d->comp[i];
        k->id = get8(d);
        if (c == 3 && k->id == rgb[i]) d->rgb++;
        int q = get8(d);
        k->h = q >> 4;
        if (!k->h || k->h > 4) return 0;
        k->v = q & 15;
        if (!k->v || k->v > 4) return 0;
        k->tq = get8(d);
        if (k->tq > 3) return 0;
    }
    if (!mad_ok(d->img_x, d->img_y, c, 0)) return 0;
    d->hmax = d->vmax = 1;
    for (int i = 0; i < c; i++) {
        if (d->comp[i].h > d->hmax) d->hmax = d->comp[i].h;
        if (d->comp[i].v > d->vmax) d->vmax = d->comp[i].v;
    }
    for (int i = 0; i < c; i++)
        if (d->hmax % d->comp[i].h || d->vmax % d->comp[i].v) return 0;
    d->mcu_x = (d->img_x + d->hmax * 8 - 1) / (d->hmax * 8);
    d->mcu_y = (d->img_y + d->vmax * 8 - 1) / (d->vmax * 8);
    // The output size at the scale, and the blocks the codec allocates
    // (it fails where they pass its int arithmetic).
    d->W = (d->img_x + d->scale - 1) / d->scale;
    d->H = (d->img_y + d->scale - 1) / d->scale;
    if (!mad_ok(4, d->img_x, d->img_y, 1)) return 0;
    for (int i = 0; i < c; i++) {
        component *k = &d->comp[i];
        k->x = (d->img_x * k->h + d->hmax - 1) / d->hmax;
        k->y = (d->img_y * k->v + d->vmax - 1) / d->vmax;
        int w2 = d->mcu_x * k->h * 8, h2 = d->mcu_y * k->v * 8;
        if (!mad_ok(w2, h2, 1, 15)) return 0;
        if (d->progressive && !mad_ok(w2, h2, 2, 15)) return 0;
        k->bw = w2 / 8, k->bh = h2 / 8;
        k->hs = d->hmax / k->h, k->vs = d->vmax / k->v;
        k->sx = (int)(((int64_t)d->W * k->h + d->hmax - 1) / d->hmax);
        k->sy = (int)(((int64_t)d->H * k->v + d->vmax - 1) / d->vmax);
    }
    return 1;
}

static int process_scan_header(decoder *d) {
    int Ls = get16(d);
    d->scan_n = get8(d);
    if (d->scan_n < 1 || d->scan_n > 4 || d->scan_n > d->ncomp) return 0;
    if (Ls != 6 + 2 * d->scan_n) return 0;
    for (int i = 0; i < d->scan_n; i++) {
        int id = get8(d), q = get8(d), which;
        for (which = 0; which < d->ncomp; which++)
            if (d->comp[which].id == id) break;
        if (which == d->ncomp) return 0;
        d->comp[which].hd = q >> 4;
        if (d->comp[which].hd > 3) return 0;
        d->comp[which].ha = q & 15;
        if (d->comp[which].ha > 3) return 0;
        for (int j = 0; j < i; j++)
            if (d->order[j] == which) return 0;  // named twice: declined
        d->order[i] = which;
    }
    d->ss = get8(d);
    d->se = get8(d);
    int aa = get8(d);
    d->ah = aa >> 4, d->al = aa & 15;
    if (d->progressive) {
        if (d->ss > 63 || d->se > 63 || d->ss > d->se || d->ah > 13 || d->al > 13) return 0;
    } else {
        if (d->ss != 0 || d->ah != 0 || d->al != 0) return 0;
        d->se = 63;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Entropy-coded data.

static void reset_scan_state(decoder *d) {
    for (int i = 0; i < 4; i++) d->comp[i].dc_pred = 0;
    d->todo = d->restart_interval ? d->restart_interval : 0x7fffffff;
    d->eob_run = 0;
}

// The marker after the consumed data. *unread is the number of data bits
// left unread before it, *ff_left whether a 0xFF data byte may be among
// them. 0 when the data ran out (or used bits it did not hold), or the
// marker is too far on to matter.
struct next_marker {
    int code, fill, unread, ff_left;
    const uint8_t *at, *after;  // its first 0xFF, and the byte after its code
};

static int find_next_marker(bit_reader *br, next_marker *m) {
    if (br->bits < br->phantom) return 0;
    int unread = br->bits - br->phantom;
    if (br->marker < 0) {
        // Not met yet: the bytes up to it are data still to come.
        const uint8_t *p = br->p;
        for (int count = 0;; count++) {
            if (p >= br->end || count > 64) return 0;
            if (*p != 0xFF) {
                p++;
                unread += 8;
                continue;
            }
            const uint8_t *q = p + 1;
            while (q < br->end && *q == 0xFF) q++;
            if (q >= br->end) return 0;
            if (*q == 0) {
                p = q + 1;
                unread += 8;
                continue;
            }
            m->code = *q, m->fill = q > p + 1, m->at = p, m->after = q + 1;
            break;
        }
    } else {
        if (br->marker > 0xFF) return 0;
        m->code = br->marker, m->fill = br->fill, m->after = br->after;
        m->at = br->at;
    }
    m->unread = unread;
    // Whole bytes unread: each is at most two file bytes (0xFF 0x00), so a
    // 0xFF among the last 2 * bytes before the marker covers them all.
    m->ff_left = 0;
    size_t span = (size_t)(unread / 8) * 2;
    const uint8_t *lo = (size_t)(m->at - br->start) < span ? br->start : m->at - span;
    for (const uint8_t *p = lo; p < m->at; p++)
        if (*p == 0xFF) m->ff_left = 1;
    return 1;
}

// After an MCU: the codec's restart countdown. Returns 1 to go on, 0 to
// decline. *done is set when the codec would end the scan here.
static int count_restart(decoder *d, int last) {
    if (--d->todo > 0) return 1;
    // The codec tops up its 32-bit buffer when it holds under 24 bits, which
    // reads on to the marker when fewer than 24 data bits are left.
    next_marker m;
    if (!find_next_marker(&d->br, &m) || m.unread >= 24) return 0;
    if (m.code < 0xD0 || m.code > 0xD7) {
        // The codec ends the scan here: fine only after its last MCU, with
        // the marker left for the marker walk.
        if (!last) return 0;
        d->marker = m.code;
        d->pos = (size_t)(m.after - d->b);
        d->br.marker = -2;  // the scan's end is settled
        return 1;
    }
    reset_scan_state(d);
    start_reader(&d->br, m.after, d->b + d->n);
    if (last) {
        // Reset after the last MCU: the codec then skips to the next 0xFF
        // and takes the byte after it as the marker.
        d->pos = (size_t)(m.after - d->b);
        while (!at_eof(d)) {
            if (get8(d) == 255) {
                d->marker = get8(d);
                break;
            }
        }
        d->br.marker = -2;
    }
    return 1;
}

// At the end of a scan: the codec's state for the marker walk. The codec
// has either met the marker while reading ahead, or it skips from where it
// stopped to the next 0xFF and takes the byte after it: the same marker
// unless fill bytes precede it or a 0xFF data byte is still unread. 0:
// decline.
static int finish_scan(decoder *d) {
    if (d->br.marker == -2) return 1;  // settled by the last restart
    next_marker m;
    if (!find_next_marker(&d->br, &m) || m.fill || (m.unread >= 8 && m.ff_left)) return 0;
    d->marker = m.code;
    d->pos = (size_t)(m.after - d->b);
    return 1;
}

// count_restart on a reader kept in a local: the countdown inline, the
// rest with the reader handed over and back.
static JD_INLINE int restart_step(decoder *d, bit_reader *br, int last) {
    if (d->todo > 1) {
        d->todo--;
        return 1;
    }
    d->br = *br;
    int ok = count_restart(d, last);
    *br = d->br;
    return ok;
}

// Decodes one baseline block into blk (zeroed), dequantised, natural order,
// keeping only the top-left N x N terms (all for N = 8, which a decode at
// 8 / N reads). Returns 0 when no AC term was kept (for N = 8: else the
// zigzag position after the last one written), or -1 on a code the codec
// fails on or a run past the block.
template <int N>
static JD_INLINE int decode_block_n(bit_reader *br, const huff_table *hdc, const huff_table *hac,
                                    const uint16_t *q, int *pred, int16_t *blk) {
    if (br->bits < 32) refill(br);
    int t = decode_symbol(br, hdc);
    if (JD_UNLIKELY(t < 0 || t > 15)) return -1;
    int diff = t ? receive_extend(br, t) : 0;
    unsigned dc = (unsigned)*pred + (unsigned)diff;
    *pred = (int)dc;
    blk[0] = (int16_t)(uint16_t)(dc * q[0]);
    int k = 1, any = 0;
    while (k < 64) {
        if (br->bits < 32) refill(br);
        int32_t e = hac->fast_ac[br->buf >> (64 - HUFF_BITS)];
        if (JD_LIKELY(e)) {
            k += (e >> 8) & 0xFF;
            drop_bits(br, e & 0xFF);
            if (JD_UNLIKELY(k > 63)) return -1;
            if (N == 1) {  // no AC term kept
                k++;
                continue;
            }
            int z = kNatural[k++];
            if (N == 8 || ((z >> 3) < N && (z & 7) < N)) {
                blk[z] = (int16_t)(uint16_t)((unsigned)(e >> 16) * q[z]);
                any = k;
            }
            continue;
        }
        int rs = decode_symbol(br, hac);
        if (JD_UNLIKELY(rs < 0)) return -1;
        int s = rs & 15, r = rs >> 4;
        if (s == 0) {
            if (rs != 0xF0) break;
            k += 16;
            continue;
        }
        k += r;
        if (JD_UNLIKELY(k > 63)) return -1;
        int v = receive_extend(br, s);
        if (N == 1) {
            k++;
            continue;
        }
        int z = kNatural[k++];
        if (N == 8 || ((z >> 3) < N && (z & 7) < N)) {
            blk[z] = (int16_t)(uint16_t)((unsigned)v * q[z]);
            any = k;
        }
    }
    return any;
}

static JD_INLINE int decode_block(bit_reader *br, const huff_table *hdc, const huff_table *hac,
                                  const uint16_t *q, int *pred, int16_t *blk) {
    return decode_block_n<8>(br, hdc, hac, q, pred, blk);
}

// The one sample of a block at 1/8: the rule's n = 1 transform, which is
// also the full transform of a block with only its DC term.
static JD_INLINE uint8_t dc_sample(int dc) { return clamp8((sat16(4 * dc) + 4112) >> 5); }

static JD_INLINE void transform_block(decoder *d, uint8_t *out, int stride, int16_t *blk, int ac) {
    if (d->bs == 8) {
        if (!ac) idct_dc(out, stride, blk[0]);
        else d->idct(out, stride, blk);
    } else if (!ac) {
        // Only the DC term: every sample of the rule's transform is the same.
        uint8_t v = dc_sample(blk[0]);
        for (int y = 0; y < d->bs; y++) memset(out + y * stride, v, (size_t)d->bs);
    } else if (d->bs == 4) {
        d->idct4(out, stride, blk);
    } else if (d->bs == 2) {
        idct_2x2(out, stride, blk);
    } else {
        idct_reduced(d->bs, out, stride, blk);
    }
}

// Blocks waiting for a full transform, two at a time where the processor
// has a paired one (the bytes are the same either way).
struct block_queue {
    alignas(32) int16_t blk[2][64];
    int cur, pending;
    uint8_t *out;
    int stride;
};

static void start_queue(block_queue *q) {
    memset(q->blk, 0, sizeof q->blk);
    q->cur = 0, q->pending = 0;
}

// The block just decoded into q->blk[q->cur] goes to out.
static JD_INLINE void queue_block(decoder *d, block_queue *q, uint8_t *out, int stride, int ac) {
    int16_t *blk = q->blk[q->cur];
    if (d->bs == 8 && ac && d->idct_pair) {
        if (!q->pending) {
            q->pending = 1, q->out = out, q->stride = stride;
            q->cur ^= 1;
            return;
        }
        int16_t *first = q->blk[q->cur ^ 1];
        d->idct_pair(q->out, q->stride, out, stride, first, blk);
        memset(first, 0, 128), memset(blk, 0, 128);
        q->pending = 0;
        return;
    }
    transform_block(d, out, stride, blk, ac);
    memset(blk, 0, 128);
}

static void flush_queue(decoder *d, block_queue *q) {
    if (!q->pending) return;
    int16_t *first = q->blk[q->cur ^ 1];
    d->idct(q->out, q->stride, first);
    memset(first, 0, 128);
    q->pending = 0;
}

// Progressive decoding, as the codec does it.
static JD_INLINE int decode_prog_dc(decoder *d, bit_reader *br, int16_t *data, uint64_t *nz,
                                    const huff_table *hdc, component *c) {
    if (d->se != 0) return 0;
    if (br->bits < 32) refill(br);
    if (d->ah == 0) {
        // The codec clears the whole block here.
        if (d->ncoef == 64) memset(data, 0, 64 * sizeof *data), *nz = 0;
        if (!hdc->defined) return 0;
        int t = decode_symbol(br, hdc);
        if (t < 0 || t > 15) return 0;
        int diff = t ? receive_extend(br, t) : 0;
        unsigned dc = (unsigned)c->dc_pred + (unsigned)diff;
        c->dc_pred = (int)dc;
        data[0] = (int16_t)(uint16_t)(dc << d->al);
    } else {
        if (get_bit(br)) data[0] = (int16_t)(uint16_t)(data[0] + (1 << d->al));
    }
    return 1;
}

static JD_INLINE void refine_term(bit_reader *br, int16_t *p, int16_t bit) {
    if (br->bits < 32) refill(br);
    if (get_bit(br))
        if ((*p & bit) == 0) *p = (int16_t)(*p > 0 ? *p + bit : *p - bit);
}

// The codec's AC scans. nz tracks which terms are nonzero, so that a
// refinement visits only those instead of walking the whole band; the
// order of the bits it reads, and what it does with them, are the codec's.
static JD_INLINE int decode_prog_ac(decoder *d, bit_reader *br, int16_t *data, uint64_t *nz,
                                    const huff_table *hac) {
    if (d->ss == 0) return 0;
    if (!hac->defined) return 0;
    if (d->ah == 0) {
        int shift = d->al;
        if (d->eob_run) {
            d->eob_run--;
            return 1;
        }
        int k = d->ss;
        do {
            if (br->bits < 32) refill(br);
            int32_t e = hac->fast_ac[br->buf >> (64 - HUFF_BITS)];
            int16_t v;
            if (e) {
                k += (e >> 8) & 0xFF;
                drop_bits(br, e & 0xFF);
                if (k > d->se) return 0;
                v = (int16_t)(uint16_t)((unsigned)(e >> 16) << shift);
            } else {
                int rs = decode_symbol(br, hac);
                if (rs < 0) return 0;
                int s = rs & 15, r = rs >> 4;
                if (s == 0) {
                    if (r < 15) {
                        d->eob_run = (1 << r);
                        if (r) d->eob_run += get_bits(br, r);
                        d->eob_run--;
                        break;
                    }
                    k += 16;
                    continue;
                }
                k += r;
                if (k > d->se) return 0;
                v = (int16_t)(uint16_t)((unsigned)receive_extend(br, s) << shift);
            }
            data[kNatural[k]] = v;
            *nz = (*nz & ~(1ull << k)) | ((uint64_t)(v != 0) << k);
            k++;
        } while (k <= d->se);
        return 1;
    }
    // Refinement.
    int16_t bit = (int16_t)(1 << d->al);
    uint64_t band = (~0ull >> (63 - d->se)) & (~0ull << d->ss);
    if (d->eob_run) {
        d->eob_run--;
        for (uint64_t m = *nz & band; m; m &= m - 1) refine_term(br, &data[kNatural[__builtin_ctzll(m)]], bit);
        return 1;
    }
    int k = d->ss;
    do {
        int r, s;
        if (br->bits < 32) refill(br);
        int rs = decode_symbol(br, hac);
        if (rs < 0) return 0;
        s = rs & 15, r = rs >> 4;
        if (s == 0) {
            if (r < 15) {
                d->eob_run = (1 << r) - 1;
                if (r) d->eob_run += get_bits(br, r);
                r = 64;
            }
        } else {
            if (s != 1) return 0;
            s = get_bit(br) ? bit : -bit;
        }
        // The codec walks on from k: each nonzero term takes a correction
        // bit, and s goes to the (r + 1)-th zero term, if the band has one.
        uint64_t ahead = band & (~0ull << k);
        int target = d->se + 1;
        if (r < 64) {
            uint64_t z = ~*nz & ahead;
            for (int i = 0; i < r && z; i++) z &= z - 1;
            if (z) target = __builtin_ctzll(z);
        }
        uint64_t before = target >= 64 ? ~0ull : (1ull << target) - 1;
        for (uint64_t m = *nz & ahead & before; m; m &= m - 1)
            refine_term(br, &data[kNatural[__builtin_ctzll(m)]], bit);
        if (target <= d->se) {
            data[kNatural[target]] = (int16_t)s;
            if (s) *nz |= 1ull << target;
            k = target + 1;
        } else {
            k = d->se + 1;
        }
    } while (k <= d->se);
    return 1;
}

// ---------------------------------------------------------------------------
// Output: rows upsampled and converted as soon as the samples they need are
// in the rings.

static JD_INLINE uint8_t *ring_row(component *c, int row) {
    return c->ring + (size_t)(row % (3 * c->strip_rows)) * (size_t)c->stride;
}

static void start_output_state(decoder *d) {
    for (int i = 0; i < d->ncomp; i++) {
        component *c = &d->comp[i];
        c->ystep = c->vs >> 1;
        c->ypos = 0;
        c->line0 = c->line1 = 0;
    }
    d->next_y = 0;
}

static JD_INLINE int is_fancy_v(const component *c) { return c->vs == 2 && c->hs <= 2; }

// Emits every output row whose samples are there: avail[i] rows of
// component i.
static void emit_rows(decoder *d, const int *avail) {
    const int W = d->W;
    while (d->next_y < d->H) {
        const uint8_t *rows[4];
        for (int i = 0; i < d->ncomp; i++) {
            component *c = &d->comp[i];
            int y_bot = c->ystep >= (c->vs >> 1);
            int near = y_bot ? c->line1 : c->line0, far = y_bot ? c->line0 : c->line1;
            int need = near;
            if (is_fancy_v(c) && far > need) need = far;
            if (need >= avail[i]) return;
        }
        for (int i = 0; i < d->ncomp; i++) {
            component *c = &d->comp[i];
            int y_bot = c->ystep >= (c->vs >> 1);
            const uint8_t *near = ring_row(c, y_bot ? c->line1 : c->line0);
            const uint8_t *far = ring_row(c, y_bot ? c->line0 : c->line1);
            int w = (W + c->hs - 1) / c->hs;
            if (c->hs == 1 && c->vs == 1) rows[i] = near;
            else if (c->hs == 1 && c->vs == 2) upsample_v2(c->line, near, far, w), rows[i] = c->line;
            else if (c->hs == 2 && c->vs == 1) upsample_h2(c->line, near, w), rows[i] = c->line;
            else if (c->hs == 2 && c->vs == 2) d->hv2(c->line, near, far, w), rows[i] = c->line;
            else upsample_generic(c->line, near, w, c->hs), rows[i] = c->line;
            if (++c->ystep >= c->vs) {
                c->ystep = 0;
                c->line0 = c->line1;
                if (++c->ypos < c->sy) c->line1++;
            }
        }
        uint8_t *out = d->out + (size_t)d->next_y * (size_t)W * 4;
        if (d->ncomp == 3) {
            int is_rgb = d->rgb == 3 || (d->app14 == 0 && !d->jfif);
            if (is_rgb) {
                for (int x = 0; x < W; x++) {
                    out[4 * x] = rows[0][x], out[4 * x + 1] = rows[1][x], out[4 * x + 2] = rows[2][x];
                    out[4 * x + 3] = 255;
                }
            } else {
                d->ycc(out, rows[0], rows[1], rows[2], W);
            }
        } else if (d->ncomp == 4) {
            if (d->app14 == 0) {
                for (int x = 0; x < W; x++) {
                    unsigned m = rows[3][x];
                    out[4 * x] = blinn(rows[0][x], m), out[4 * x + 1] = blinn(rows[1][x], m);
                    out[4 * x + 2] = blinn(rows[2][x], m), out[4 * x + 3] = 255;
                }
            } else if (d->app14 == 2) {
                d->ycc(out, rows[0], rows[1], rows[2], W);
                for (int x = 0; x < W; x++) {
                    unsigned m = rows[3][x];
                    out[4 * x] = blinn(255 - out[4 * x], m);
                    out[4 * x + 1] = blinn(255 - out[4 * x + 1], m);
                    out[4 * x + 2] = blinn(255 - out[4 * x + 2], m);
                }
            } else {
                d->ycc(out, rows[0], rows[1], rows[2], W);
            }
        } else {
            for (int x = 0; x < W; x++) {
                uint8_t v = rows[0][x];
                out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = v, out[4 * x + 3] = 255;
            }
        }
        d->next_y++;
    }
}

// Emits the rows whose samples every component's strips 0..j hold, with
// avail the caller's count per component.
static void emit_through_strip(decoder *d, int j, int *avail) {
    for (int k = 0; k < d->ncomp; k++) {
        const component *c = &d->comp[k];
        int rows = (j + 1) * c->strip_rows;
        avail[k] = rows < c->sy ? rows : c->sy;
    }
    emit_rows(d, avail);
}

// The rings and line buffers; strip_blocks block rows a strip.
static int alloc_rings(decoder *d, int interleaved) {
    for (int i = 0; i < d->ncomp; i++) {
        component *c = &d->comp[i];
        c->stride = c->bw * d->bs;
        c->strip_rows = (interleaved ? c->v : 1) * d->bs;
        c->ring = (uint8_t *)malloc((size_t)c->stride * (size_t)c->strip_rows * 3);
        c->line = (uint8_t *)malloc((size_t)d->W + 3 + 32);
        if (!c->ring || !c->line) return 0;
    }
    return 1;
}

static void free_all(decoder *d) {
    for (int i = 0; i < 4; i++) {
        component *c = &d->comp[i];
        free(c->ring), free(c->line), free(c->coef), free(c->nz);
        c->ring = c->line = NULL, c->coef = NULL, c->nz = NULL;
    }
}

// A decoded block of a scan at 8 / N to its samples at out: full blocks
// through the queue, reduced ones at once, clearing what they used.
template <int N>
static JD_INLINE void place_block(decoder *d, block_queue *bq, uint8_t *out, int stride, int ac) {
    int16_t *blk = bq->blk[bq->cur];
    if (N == 8) return queue_block(d, bq, out, stride, ac);
    if (N == 1) {
        *out = dc_sample(blk[0]);
        return;
    }
    if (!ac) {
        uint8_t v = dc_sample(blk[0]);
        for (int y = 0; y < N; y++) memset(out + y * stride, v, N);
    } else if (N == 4) {
        d->idct4(out, stride, blk);
    } else {
        idct_2x2(out, stride, blk);
    }
    for (int y = 0; y < N; y++) memset(blk + 8 * y, 0, 2 * N);
}

template <int N>
static int stream_scan_n(decoder *d) {
    int interleaved = d->scan_n > 1;
    if (!alloc_rings(d, interleaved)) return RESULT_NOMEM;
    start_output_state(d);
    reset_scan_state(d);
    start_reader(&d->br, d->b + d->pos, d->b + d->n);
    bit_reader br = d->br;
    block_queue bq;
    start_queue(&bq);
    int avail[4] = {0, 0, 0, 0};
    if (interleaved) {
        for (int j = 0; j < d->mcu_y; j++) {
            // This MCU row's first sample row of each component and block
            // row, and its step from one MCU to the next.
            uint8_t *rows[4][4];
            for (int k = 0; k < d->scan_n; k++) {
                component *c = &d->comp[d->order[k]];
                for (int y = 0; y < c->v; y++) rows[k][y] = ring_row(c, (j * c->v + y) * d->bs);
            }
            for (int i = 0; i < d->mcu_x; i++) {
                for (int k = 0; k < d->scan_n; k++) {
                    component *c = &d->comp[d->order[k]];
                    const huff_table *hdc = &d->dc[c->hd], *hac = &d->ac[c->ha];
                    const uint16_t *q = d->dequant[c->tq];
                    int step = c->h * d->bs;
                    for (int y = 0; y < c->v; y++) {
                        uint8_t *row = rows[k][y] + i * step;
                        for (int x = 0; x < c->h; x++) {
                            int ac = decode_block_n<N>(&br, hdc, hac, q, &c->dc_pred, bq.blk[bq.cur]);
                            if (ac < 0) return RESULT_DECLINE;
                            place_block<N>(d, &bq, row + x * N, c->stride, ac);
                        }
                    }
                }
                if (!restart_step(d, &br, j == d->mcu_y - 1 && i == d->mcu_x - 1)) return RESULT_DECLINE;
            }
            if (br.phantom > br.bits) return RESULT_DECLINE;
            flush_queue(d, &bq);
            emit_through_strip(d, j, avail);
        }
    } else {
        component *c = &d->comp[d->order[0]];
        const huff_table *hdc = &d->dc[c->hd], *hac = &d->ac[c->ha];
        const uint16_t *q = d->dequant[c->tq];
        int w = (c->x + 7) >> 3, h = (c->y + 7) >> 3;
        for (int j = 0; j < h; j++) {
            uint8_t *row = ring_row(c, j * d->bs);
            for (int i = 0; i < w; i++) {
                int ac = decode_block_n<N>(&br, hdc, hac, q, &c->dc_pred, bq.blk[bq.cur]);
                if (ac < 0) return RESULT_DECLINE;
                place_block<N>(d, &bq, row + i * N, c->stride, ac);
                if (!restart_step(d, &br, j == h - 1 && i == w - 1)) return RESULT_DECLINE;
            }
            if (br.phantom > br.bits) return RESULT_DECLINE;
            flush_queue(d, &bq);
            int rows = (j + 1) * c->strip_rows;
            avail[0] = rows < c->sy ? rows : c->sy;
            emit_rows(d, avail);
        }
    }
    d->br = br;
    if (!finish_scan(d)) return RESULT_DECLINE;
    return RESULT_OK;
}

// Streaming decode of the baseline scan now starting at d->pos. Returns a
// RESULT_*.
static int decode_stream_scan(decoder *d) {
    switch (d->bs) {
    case 8: return stream_scan_n<8>(d);
    case 4: return stream_scan_n<4>(d);
    case 2: return stream_scan_n<2>(d);
    default: return stream_scan_n<1>(d);
    }
}

// Coefficient mode: a scan decoded into the kept coefficients.
static int16_t *block_coef(decoder *d, component *c, int bx, int by) {
    return c->coef + ((size_t)by * (size_t)c->bw + (size_t)bx) * (size_t)d->ncoef;
}

// The block's nonzero mask, or a scratch word where none are kept.
static JD_INLINE uint64_t *block_nz(decoder *d, component *c, int bx, int by) {
    return c->nz ? c->nz + (size_t)by * (size_t)c->bw + (size_t)bx : &d->nz_scratch;
}

static int skip_scan_data(decoder *d) {
    // A 1/8 progressive decode needs no AC scan: its data is passed over to
    // the first marker that is not a restart.
    const uint8_t *p = d->b + d->pos, *end = d->b + d->n;
    for (;;) {
        while (p < end && *p != 0xFF) p++;
        if (p >= end) return 0;
        const uint8_t *q = p + 1;
        while (q < end && *q == 0xFF) q++;
        if (q >= end) return 0;
        if (*q == 0 || (*q >= 0xD0 && *q <= 0xD7)) {
            p = q + 1;
            continue;
        }
        d->marker = *q;
        d->pos = (size_t)(q + 1 - d->b);
        return 1;
    }
}

static int decode_coef_scan(decoder *d) {
    if (d->progressive && d->ncoef == 1 && d->ss != 0) return skip_scan_data(d) ? RESULT_OK : RESULT_DECLINE;
    reset_scan_state(d);
    start_reader(&d->br, d->b + d->pos, d->b + d->n);
    bit_reader br = d->br;
    alignas(32) int16_t blk[64];
    if (d->scan_n == 1) {
        component *c = &d->comp[d->order[0]];
        c->covered = 1;
        int w = (c->x + 7) >> 3, h = (c->y + 7) >> 3;
        for (int j = 0; j < h; j++) {
            for (int i = 0; i < w; i++) {
                int16_t *data = block_coef(d, c, i, j);
                if (!d->progressive) {
                    if (!d->dc[c->hd].defined || !d->ac[c->ha].defined) return RESULT_DECLINE;
                    memset(blk, 0, sizeof blk);
                    if (decode_block(&br, &d->dc[c->hd], &d->ac[c->ha], d->dequant[c->tq],
                                     &c->dc_pred, blk) < 0)
                        return RESULT_DECLINE;
                    memcpy(data, blk, sizeof blk);
                } else if (d->ss == 0) {
                    if (!decode_prog_dc(d, &br, data, block_nz(d, c, i, j), &d->dc[c->hd], c))
                        return RESULT_DECLINE;
                } else {
                    if (!decode_prog_ac(d, &br, data, block_nz(d, c, i, j), &d->ac[c->ha]))
                        return RESULT_DECLINE;
                }
                if (!restart_step(d, &br, j == h - 1 && i == w - 1)) return RESULT_DECLINE;
            }
            if (br.phantom > br.bits) return RESULT_DECLINE;
        }
    } else {
        for (int k = 0; k < d->scan_n; k++) {
            component *c = &d->comp[d->order[k]];
            c->covered = 1;
            if (!d->progressive && (!d->dc[c->hd].defined || !d->ac[c->ha].defined)) return RESULT_DECLINE;
        }
        for (int j = 0; j < d->mcu_y; j++) {
            for (int i = 0; i < d->mcu_x; i++) {
                for (int k = 0; k < d->scan_n; k++) {
                    component *c = &d->comp[d->order[k]];
                    for (int y = 0; y < c->v; y++) {
                        for (int x = 0; x < c->h; x++) {
                            int16_t *data = block_coef(d, c, i * c->h + x, j * c->v + y);
                            if (!d->progressive) {
                                memset(blk, 0, sizeof blk);
                                if (decode_block(&br, &d->dc[c->hd], &d->ac[c->ha],
                                                 d->dequant[c->tq], &c->dc_pred, blk) < 0)
                                    return RESULT_DECLINE;
                                memcpy(data, blk, sizeof blk);
                            } else if (!decode_prog_dc(d, &br, data,
                                                       block_nz(d, c, i * c->h + x, j * c->v + y),
                                                       &d->dc[c->hd], c)) {
                                return RESULT_DECLINE;
                            }
                        }
                    }
                }
                if (!restart_step(d, &br, j == d->mcu_y - 1 && i == d->mcu_x - 1)) return RESULT_DECLINE;
            }
            if (br.phantom > br.bits) return RESULT_DECLINE;
        }
    }
    d->br = br;
    return finish_scan(d) ? RESULT_OK : RESULT_DECLINE;
}

// Coefficient mode, after the last scan: each MCU row of blocks through the
// transforms (progressive: dequantised first, with the tables in force at
// the end, as the codec does) into the rings, then out.
// Dequantises a kept block into blk (the codec's 16-bit product); 1 when
// any AC term is nonzero.
static JD_INLINE int dequantise(const int16_t *data, const uint16_t *q, int16_t *blk) {
#if JD_HAVE_SSE2
    __m128i any = _mm_setzero_si128();
    for (int z = 0; z < 64; z += 8) {
        __m128i v = _mm_mullo_epi16(_mm_loadu_si128((const __m128i *)(data + z)),
                                    _mm_load_si128((const __m128i *)(q + z)));
        _mm_store_si128((__m128i *)(blk + z), v);
        any = _mm_or_si128(any, z ? v : _mm_srli_si128(v, 2));
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF;
#else
    int ac = 0;
    for (int z = 0; z < 64; z++) {
        blk[z] = (int16_t)(uint16_t)((unsigned)data[z] * q[z]);
        if (z && blk[z]) ac = 1;
    }
    return ac;
#endif
}

static int finish_coef(decoder *d) {
    if (!alloc_rings(d, 1)) return RESULT_NOMEM;
    start_output_state(d);
    block_queue bq;
    start_queue(&bq);
    int avail[4];
    for (int j = 0; j < d->mcu_y; j++) {
        for (int k = 0; k < d->ncomp; k++) {
            component *c = &d->comp[k];
            const uint16_t *q = d->dequant[c->tq];
            int w = (c->x + 7) >> 3, h = (c->y + 7) >> 3;
            for (int y = 0; y < c->v; y++) {
                int by = j * c->v + y;
                uint8_t *row = ring_row(c, by * d->bs);
                if (by >= h) continue;  // never read
                if (!d->progressive && !c->covered) {
                    for (int r = 0; r < d->bs; r++) memset(row + r * c->stride, 0, (size_t)c->stride);
                    continue;
                }
                for (int bx = 0; bx < w; bx++) {
                    const int16_t *data = block_coef(d, c, bx, by);
                    int16_t *blk = bq.blk[bq.cur];
                    int ac;
                    if (d->ncoef == 1) {
                        row[bx] = dc_sample((int16_t)(uint16_t)((unsigned)data[0] * q[0]));
                        continue;
                    } else if (d->progressive) {
                        ac = dequantise(data, q, blk);
                    } else {
                        memcpy(blk, data, 128);
                        ac = 1;
                    }
                    queue_block(d, &bq, row + bx * d->bs, c->stride, ac);
                }
            }
        }
        flush_queue(d, &bq);
        emit_through_strip(d, j, avail);
    }
    return RESULT_OK;
}

static int alloc_coef(decoder *d) {
    for (int i = 0; i < d->ncomp; i++) {
        component *c = &d->comp[i];
        size_t count = (size_t)c->bw * (size_t)c->bh * (size_t)d->ncoef;
        c->coef = (int16_t *)calloc(count, sizeof *c->coef);
        if (!c->coef) return 0;
        if (d->progressive && d->ncoef == 64) {
            c->nz = (uint64_t *)calloc((size_t)c->bw * (size_t)c->bh, sizeof *c->nz);
            if (!c->nz) return 0;
        }
    }
    return 1;
}

// The whole decode in one mode. RESULT_RETRY: a streaming decode met a
// second scan and must start again in coefficient mode.
static int run_decode(decoder *d) {
    d->pos = 0;
    d->marker = MARKER_NONE;
    d->jfif = 0;
    d->app14 = -1;
    d->restart_interval = 0;
    d->scans = 0;
    int m = get_marker(d);
    if (m != 0xD8) return RESULT_DECLINE;
    m = get_marker(d);
    while (!(m == 0xC0 || m == 0xC1 || m == 0xC2)) {
        if (!process_marker(d, m)) return RESULT_DECLINE;
        m = get_marker(d);
        while (m == MARKER_NONE) {
            if (at_eof(d)) return RESULT_DECLINE;
            m = get_marker(d);
        }
    }
    d->progressive = m == 0xC2;
    if (!process_frame_header(d)) return RESULT_DECLINE;
    if (d->progressive && d->mode == MODE_STREAM) return RESULT_RETRY;
    size_t bytes = (size_t)d->W * (size_t)d->H * 4;
    if (d->mode == MODE_COEF) {
        d->ncoef = d->progressive && d->bs == 1 ? 1 : 64;
        if (!alloc_coef(d)) return RESULT_NOMEM;
    }
    d->out = (uint8_t *)d->alloc(bytes ? bytes : 1);
    if (!d->out) return RESULT_NOMEM;
    m = get_marker(d);
    while (m != 0xD9) {
        if (m == 0xDA) {
            if (!process_scan_header(d)) return RESULT_DECLINE;
            if (d->mode == MODE_STREAM) {
                if (d->scans || d->scan_n != d->ncomp) return RESULT_RETRY;
                for (int k = 0; k < d->scan_n; k++) {
                    component *c = &d->comp[d->order[k]];
                    if (!d->dc[c->hd].defined || !d->ac[c->ha].defined) return RESULT_DECLINE;
                }
                int r = decode_stream_scan(d);
                if (r != RESULT_OK) return r;
            } else {
                int r = decode_coef_scan(d);
                if (r != RESULT_OK) return r;
            }
            d->scans++;
            if (d->marker == MARKER_NONE) {
                // Settled by finish_scan: never reached, kept for clarity.
                while (!at_eof(d)) {
                    if (get8(d) == 255) {
                        d->marker = get8(d);
                        break;
                    }
                }
            }
        } else if (m == 0xDC) {
            int Ld = get16(d);
            int NL = get16(d);
            if (Ld != 4 || NL != d->img_y) return RESULT_DECLINE;
        } else {
            if (!process_marker(d, m)) return RESULT_DECLINE;
        }
        m = get_marker(d);
    }
    if (d->mode == MODE_STREAM) {
        // Every component must have been coded for the rows to be complete.
        if (d->scans != 1 || d->next_y != d->H) return RESULT_RETRY;
        return RESULT_OK;
    }
    return finish_coef(d);
}

// ---------------------------------------------------------------------------
// The vector level, picked as cpu.h picks every family's.

static int set_kernels(decoder *d, int kernel) {
    unsigned levels = 1u << KERNEL_SCALAR;
#if JD_HAVE_SSE2
    levels |= 1u << KERNEL_SSE2 | 1u << KERNEL_AVX2;
#endif
    int level = cpu_pick(kernel, levels);
    if (!level) return 0;
    d->path = level;
    d->ycc = ycc_rgba_scalar;
    d->hv2 = upsample_hv2_scalar;
    d->idct = idct_block_scalar;
    d->idct4 = idct_4x4;
    d->idct_pair = NULL;
#if JD_HAVE_SSE2
    if (level >= KERNEL_SSE2) {
        d->idct4 = idct_4x4_sse2;
        d->ycc = ycc_rgba_sse2;
        d->hv2 = upsample_hv2_sse2;
        d->idct = idct_block_sse2;
    }
    if (level >= KERNEL_AVX2)
        d->ycc = ycc_rgba_avx2, d->hv2 = upsample_hv2_avx2, d->idct_pair = idct_pair_avx2;
#endif
    return 1;
}

static void *default_alloc(size_t size) { return malloc(size); }

int jpeg_decode(const unsigned char *bytes, size_t size, const jpeg_decode_options *opt,
                unsigned char **pixels, int *width, int *height) {
    int scale = opt ? opt->scale : 1;
    if (scale != 1 && scale != 2 && scale != 4 && scale != 8) return JPEG_DECODE_DECLINE;
    if (!bytes || size < 4 || size > 0x7fffffff) return JPEG_DECODE_DECLINE;
    decoder *d = (decoder *)calloc(1, sizeof(decoder));
    if (!d) return JPEG_DECODE_NOMEM;
    d->b = bytes;
    d->n = size;
    d->scale = scale;
    d->bs = 8 / scale;
    d->alloc = opt && opt->alloc ? opt->alloc : default_alloc;
    if (!set_kernels(d, opt ? opt->kernel : KERNEL_BEST)) return free(d), JPEG_DECODE_DECLINE;
    int result = RESULT_RETRY;
    for (int mode = MODE_STREAM; mode <= MODE_COEF && result == RESULT_RETRY; mode++) {
        // A fresh state for each try; the tables are read again.
        decoder keep = *d;
        memset(d, 0, sizeof *d);
        d->b = keep.b, d->n = keep.n, d->scale = keep.scale, d->bs = keep.bs;
        d->alloc = keep.alloc, d->ycc = keep.ycc, d->hv2 = keep.hv2, d->idct = keep.idct;
        d->idct_pair = keep.idct_pair, d->idct4 = keep.idct4;
        d->path = keep.path;
        d->mode = mode;
        result = run_decode(d);
        if (result != RESULT_OK) {
            free(d->out);
            d->out = NULL;
        }
        free_all(d);
    }
    int code = result == RESULT_OK ? JPEG_DECODE_OK
             : result == RESULT_NOMEM ? JPEG_DECODE_NOMEM
                                      : JPEG_DECODE_DECLINE;
    if (code == JPEG_DECODE_OK) *pixels = d->out, *width = d->W, *height = d->H;
    free(d);
    return code;
}
