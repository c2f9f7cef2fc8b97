// The PNG decoder's inflater (see png_inflate.h). Calls nothing but the C
// library.
//
// Why not libdeflate's decompressor: it is faster than any simple inflater,
// but it is lenient where the codec is strict, and the PNG decoder must
// give the codec's pixels or decline. libdeflate decodes both bit values of
// a one-codeword code as that codeword and every pattern of an empty code
// as symbol 0, where the codec fails on an unassigned pattern; it reads
// literal/length symbols 286 and 287 as matches of 258 bytes, where the
// codec reads them as matches of none. Nothing outside its result shows
// whether a stream relied on that, so the decoder here is written to the
// codec's rules, with libdeflate's techniques for speed: a 64-bit bit
// buffer refilled a word at a time, two-level decode tables built once per
// block, and word-at-a-time match copies into an output with slack.
//
// The codec's inflater, read as rules (every other case is standard
// deflate, on which both agree):
// - A Huffman code may be incomplete; a pattern no codeword covers fails.
//   An over-subscribed code fails.
// - A code is read with 16 bits ahead of it or not at all: once the input
//   is exhausted and fewer than 16 bits are buffered, the read fails, even
//   when the code itself is shorter. Other reads past the end see zeros.
//   So a stream whose last bit lies within 2 bytes of the input's end may
//   fail there, and one that needs bytes beyond the end may succeed on
//   zeros: both are declined here (a zlib stream always has its 4-byte
//   checksum after it; a raw one, as in iPhone files, is padded by the
//   loader's guard).
// - Symbols 286 and 287 are matches of length 0 (a distance is still
//   read), distance symbols 30 and 31 distances of 0 (the match copies
//   bytes onto themselves): declined.
// - The checksum after a zlib stream is not read, and nothing after the
//   final block matters.

#include "png_inflate.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

// A table entry: bits 0..7 the bits it consumes in all (its code and the
// extra bits that follow it; a subtable pointer: the main part's index
// bits), 8..11 the code's own bits in its table (a subtable pointer: the
// subtable's index bits), 12..15 flags, 16..30 its value (a literal, a
// length or distance base, a subtable's start), bit 31 set for a literal.
// The fast loop tests one bit for the common cases, consumes a code and
// its extra bits in one shift, and reads the extra bits from the bits as
// they were before it.
enum : uint32_t {
    F_LITERAL = 1u << 31,
    F_EXCEPT = 1u << 15,  // none of a literal, a length or a distance: the flags below, or invalid
    F_SUB = 1u << 14,
    F_END = 1u << 13,
};
enum { K_LITERAL = 0, K_MATCH = 1, K_END = 2, K_SUB = 3, K_INVALID = 4 };

inline uint32_t entry(uint32_t flags, uint32_t value, uint32_t extra) { return flags | value << 16 | extra; }
inline uint32_t kind_of(uint32_t e) {
    if (e & F_LITERAL) return K_LITERAL;
    if (!(e & F_EXCEPT)) return K_MATCH;
    return e & F_SUB ? K_SUB : e & F_END ? K_END : K_INVALID;
}
inline uint32_t value_of(uint32_t e) { return e >> 16 & 0x7fff; }
inline unsigned code_bits(uint32_t e) { return e >> 8 & 15; }
inline unsigned total_bits(uint32_t e) { return e & 255; }

enum {
    LIT_BITS = 11,
    DIST_BITS = 8,
    PRE_BITS = 7,
    LIT_SIZE = (1 << LIT_BITS) + 288 * (1 << (15 - LIT_BITS)),
    DIST_SIZE = (1 << DIST_BITS) + 32 * (1 << (15 - DIST_BITS)),
    PRE_SIZE = 1 << PRE_BITS,
};

const uint16_t k_length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t k_length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t k_dist_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                  33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                  1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t k_dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                  6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

enum { TABLE_LITLEN, TABLE_DIST, TABLE_PRE };

// The entry of symbol sym of a table, less its code's bits.
uint32_t symbol_entry(int which, int sym) {
    // Symbols the codec reads in its own way (see the file comment) are
    // invalid here: the stream is declined.
    if (which == TABLE_PRE) return entry(F_LITERAL, (uint32_t)sym, 0);
    if (which == TABLE_DIST)
        return sym < 30 ? entry(0, k_dist_base[sym], k_dist_extra[sym]) : entry(F_EXCEPT, 0, 0);
    if (sym < 256) return entry(F_LITERAL, (uint32_t)sym, 0);
    if (sym == 256) return entry(F_EXCEPT | F_END, 0, 0);
    if (sym < 286) return entry(0, k_length_base[sym - 257], k_length_extra[sym - 257]);
    return entry(F_EXCEPT, 0, 0);
}

inline uint32_t reverse_bits(uint32_t code, int len) {
    uint32_t r = 0;
    for (int i = 0; i < len; i++) r = r << 1 | (code >> i & 1);
    return r;
}

// Builds the decode table of the canonical code with the given lengths
// (0: unused) of n symbols: main_bits index bits, longer codes in
// subtables after the main part, every unassigned pattern K_INVALID. 0 when
// the code is over-subscribed.
int build_table(uint32_t *table, int main_bits, int which, const uint8_t *lens, int n) {
    int count[16] = {0};
    for (int i = 0; i < n; i++) count[lens[i]]++;
    count[0] = 0;
    int left = 1, max_len = 0;
    for (int len = 1; len < 16; len++) {
        left = (left << 1) - count[len];
        if (left < 0) return 0;
        if (count[len]) max_len = len;
    }
    int offset[16];
    offset[1] = 0;
    for (int len = 1; len < 15; len++) offset[len + 1] = offset[len] + count[len];
    uint16_t sorted[288];
    for (int i = 0; i < n; i++)
        if (lens[i]) sorted[offset[lens[i]]++] = (uint16_t)i;

    uint32_t invalid = entry(F_EXCEPT, 0, 1) | 1u << 8;
    int main_size = 1 << main_bits;
    for (int i = 0; i < main_size; i++) table[i] = invalid;
    int sub_bits = max_len > main_bits ? max_len - main_bits : 0, cursor = main_size;
    uint32_t code = 0;
    int k = 0;
    for (int len = 1; len <= max_len; len++) {
        for (int c = 0; c < count[len]; c++, code++) {
            uint32_t e = symbol_entry(which, sorted[k++]);
            uint32_t r = reverse_bits(code, len);
            if (len <= main_bits) {
                uint32_t full = e + ((uint32_t)len << 8) + (uint32_t)len;
                for (int j = (int)r; j < main_size; j += 1 << len) table[j] = full;
                continue;
            }
            int prefix = (int)(r & (uint32_t)(main_size - 1));
            if (kind_of(table[prefix]) != K_SUB) {
                for (int j = 0; j < 1 << sub_bits; j++) table[cursor + j] = invalid;
                table[prefix] = entry(F_EXCEPT | F_SUB, (uint32_t)cursor, (uint32_t)main_bits) |
                                (uint32_t)sub_bits << 8;
                cursor += 1 << sub_bits;
            }
            int base = (int)value_of(table[prefix]), rest = len - main_bits;
            uint32_t full = e + ((uint32_t)rest << 8) + (uint32_t)rest;
            for (int j = (int)(r >> main_bits); j < 1 << sub_bits; j += 1 << rest) table[base + j] = full;
        }
        code <<= 1;
    }
    return 1;
}

struct fixed_tables {
    uint32_t lit[LIT_SIZE];
    uint32_t dist[DIST_SIZE];
};

fixed_tables make_fixed(void) {
    fixed_tables t;
    uint8_t lens[288];
    for (int i = 0; i < 288; i++) lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    build_table(t.lit, LIT_BITS, TABLE_LITLEN, lens, 288);
    for (int i = 0; i < 32; i++) lens[i] = 5;
    build_table(t.dist, DIST_BITS, TABLE_DIST, lens, 32);
    return t;
}

// Built once, on first use (a thread-safe static).
const fixed_tables &fixed(void) {
    static const fixed_tables t = make_fixed();
    return t;
}

struct inflater {
    const uint8_t *in, *in_end;
    uint64_t bits;   // buffered bits, next one lowest; above count: the next input bits or 0
    unsigned count;  // how many
    size_t overrun;  // zero bytes fed in past the end
    uint32_t lit[LIT_SIZE];
    uint32_t dist[DIST_SIZE];
    uint32_t pre[PRE_SIZE];
};

inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;  // little-endian hosts only (x86-64, ARM64): see the build check below
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the bit reader loads little-endian words");

// At least 56 bits buffered; past the input's end, zeros.
inline void refill(inflater *z) {
    if (z->in_end - z->in >= 8) {
        z->bits |= load64(z->in) << z->count;
        z->in += (63 - z->count) >> 3;
        z->count |= 56;
        return;
    }
    while (z->count <= 56) {
        uint64_t b = 0;
        if (z->in < z->in_end) b = *z->in++;
        else z->overrun++;
        z->bits |= b << z->count;
        z->count += 8;
    }
}

inline uint32_t take(inflater *z, unsigned n) {
    uint32_t v = (uint32_t)(z->bits & ((1ull << n) - 1));
    z->bits >>= n;
    z->count -= n;
    return v;
}

// The entry of the next code in table (main_bits index bits), the code
// consumed and its extra bits not.
inline uint32_t decode(inflater *z, const uint32_t *table, unsigned main_bits) {
    uint32_t e = table[z->bits & ((1u << main_bits) - 1)];
    if (e & F_SUB) {
        z->bits >>= main_bits;
        z->count -= main_bits;
        e = table[value_of(e) + (z->bits & ((1u << code_bits(e)) - 1))];
    }
    z->bits >>= code_bits(e);
    z->count -= code_bits(e);
    return e;
}
inline unsigned extra_bits(uint32_t e) { return total_bits(e) - code_bits(e); }

// The dynamic block header, as the codec reads it.
int read_dynamic(inflater *z) {
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    refill(z);
    int hlit = (int)take(z, 5) + 257, hdist = (int)take(z, 5) + 1, hclen = (int)take(z, 4) + 4;
    uint8_t pre_lens[19] = {0};
    for (int i = 0; i < hclen; i++) {
        if (z->count < 3) refill(z);
        pre_lens[order[i]] = (uint8_t)take(z, 3);
    }
    if (!build_table(z->pre, PRE_BITS, TABLE_PRE, pre_lens, 19)) return 0;
    uint8_t lens[288 + 32 + 138];
    int n = 0, total = hlit + hdist;
    while (n < total) {
        if (z->count < 16) refill(z);
        uint32_t e = decode(z, z->pre, PRE_BITS);
        if (!(e & F_LITERAL)) return 0;
        int c = (int)value_of(e);
        if (c < 16) {
            lens[n++] = (uint8_t)c;
            continue;
        }
        uint8_t fill = 0;
        if (c == 16) {
            if (n == 0) return 0;
            c = (int)take(z, 2) + 3, fill = lens[n - 1];
        } else if (c == 17) {
            c = (int)take(z, 3) + 3;
        } else {
            c = (int)take(z, 7) + 11;
        }
        if (total - n < c) return 0;
        memset(lens + n, fill, (size_t)c);
        n += c;
    }
    return build_table(z->lit, LIT_BITS, TABLE_LITLEN, lens, hlit) &&
           build_table(z->dist, DIST_BITS, TABLE_DIST, lens + hlit, hdist);
}

// A stored block; the bit reader gives back its whole buffered bytes.
int read_stored(inflater *z, uint8_t *out_start, uint8_t **out, uint8_t *out_end) {
    take(z, z->count & 7);
    if (z->overrun * 8 > z->count) return 0;  // the header lies past the end
    z->in -= (z->count >> 3) - z->overrun;
    z->bits = 0, z->count = 0, z->overrun = 0;
    (void)out_start;
    if (z->in_end - z->in < 4) return 0;
    unsigned len = (unsigned)z->in[0] | (unsigned)z->in[1] << 8;
    unsigned nlen = (unsigned)z->in[2] | (unsigned)z->in[3] << 8;
    z->in += 4;
    if (nlen != (len ^ 0xFFFFu)) return 0;
    if ((size_t)(z->in_end - z->in) < len || (size_t)(out_end - *out) < len) return 0;
    memcpy(*out, z->in, len);
    z->in += len;
    *out += len;
    return 1;
}

inline void copy16(uint8_t *out, const uint8_t *src) {
    uint8_t v[16];
    memcpy(v, src, 16);
    memcpy(out, v, 16);
}
inline void copy8(uint8_t *out, const uint8_t *src) {
    uint64_t v;
    memcpy(&v, src, 8);
    memcpy(out, &v, 8);
}

// Copies a match of len bytes from dist back; word copies may write up to
// 31 bytes past the match, into the output's slack. Most matches are
// short: 32 bytes are copied without a test, so that the copy's length
// costs no branch until it exceeds them.
inline void copy_match(uint8_t *out, unsigned dist, unsigned len) {
    const uint8_t *src = out - dist;
    uint8_t *end = out + len;
    if (dist >= 16) {
        copy16(out, src), copy16(out + 16, src + 16);
        for (out += 32, src += 32; out < end; out += 16, src += 16) copy16(out, src);
    } else if (dist >= 8) {
        copy8(out, src), copy8(out + 8, src + 8), copy8(out + 16, src + 16), copy8(out + 24, src + 24);
        for (out += 32, src += 32; out < end; out += 8, src += 8) copy8(out, src);
    } else if (dist == 1) {
        uint8_t v[16];
        memset(v, *src, 16);
        do {
            memcpy(out, v, 16);
            out += 16;
        } while (out < end);
    } else {
        // A short period (2 to 7 bytes: a pixel repeated, mostly): the
        // first 8 bytes one by one, and from there words, since the bytes
        // also repeat every step bytes, step the smallest multiple of dist
        // that is at least 8 (and less than dist + 8, so the words are
        // read from bytes already written).
        static const uint8_t k_step[8] = {0, 0, 8, 9, 8, 10, 12, 14};
        for (int i = 0; i < 8; i++) out[i] = src[i];
        unsigned step = k_step[dist];
        for (out += 8; out < end; out += 8) {
            uint64_t v;
            memcpy(&v, out - step, 8);
            memcpy(out, &v, 8);
        }
    }
}

// The fast loop's room: it runs while 16 input bytes remain (two word
// refills, the first advancing at most 7 bytes) and the output has room
// for two literals and a longest match with the copy's overshoot (the
// inflater's caller gives 16 bytes of slack past the end).
enum { FAST_IN = 16, FAST_OUT = 2 + 258 + 16 };

// One Huffman block, to its end code. 0 declines. The bit reader's state
// is kept in locals here: through the inflater's pointer, every byte
// stored to the output could alias it and would force it back to memory.
int read_block(inflater *z, const uint32_t *lit, const uint32_t *dist, uint8_t *out_start,
               uint8_t **out_at, uint8_t *out_end) {
    uint8_t *out = *out_at;
    const uint8_t *in = z->in, *in_end = z->in_end;
    uint64_t bits = z->bits;
    unsigned count = z->count;
    int ok = 1;
    const uint32_t mask = (1u << LIT_BITS) - 1, dmask = (1u << DIST_BITS) - 1;
// At least 56 bits buffered, from 8 readable input bytes.
#define REFILL() (bits |= load64(in) << count, in += (63 - count) >> 3, count |= 56)
#define CONSUME(e) (bits >>= total_bits(e), count -= total_bits(e))
    for (;;) {
        // Fast: after a refill, three literals (15 bits each), or two and
        // a length code with its extra bits (15 + 5); a distance code and
        // its extra bits (15 + 13) after a second refill, when fewer remain.
        while (in_end - in >= FAST_IN && out_end - out >= FAST_OUT) {
            REFILL();
            uint32_t e = lit[bits & mask];
            if (e & F_LITERAL) {
                CONSUME(e);
                *out++ = (uint8_t)(e >> 16);
                e = lit[bits & mask];
                if (e & F_LITERAL) {
                    CONSUME(e);
                    *out++ = (uint8_t)(e >> 16);
                    e = lit[bits & mask];
                    if (e & F_LITERAL) {
                        CONSUME(e);
                        *out++ = (uint8_t)(e >> 16);
                        continue;
                    }
                }
            }
            if (e & F_EXCEPT) {
                if (e & F_SUB) {
                    bits >>= LIT_BITS, count -= LIT_BITS;
                    e = lit[value_of(e) + (bits & ((1u << code_bits(e)) - 1))];
                    if (e & F_LITERAL) {
                        CONSUME(e);
                        *out++ = (uint8_t)(e >> 16);
                        continue;
                    }
                }
                if (e & F_EXCEPT) {
                    ok = (e & F_END) != 0;
                    if (ok) CONSUME(e);
                    goto done;
                }
            }
            uint64_t saved = bits;
            CONSUME(e);
            unsigned len = value_of(e) + (unsigned)((saved & ((1ull << total_bits(e)) - 1)) >> code_bits(e));
            if (count < 15 + 13) REFILL();  // a distance code and its extra bits
            uint32_t d = dist[bits & dmask];
            if (d & F_EXCEPT) {
                if (!(d & F_SUB)) {
                    ok = 0;
                    goto done;
                }
                bits >>= DIST_BITS, count -= DIST_BITS;
                d = dist[value_of(d) + (bits & ((1u << code_bits(d)) - 1))];
                if (d & F_EXCEPT) {
                    ok = 0;
                    goto done;
                }
            }
            saved = bits;
            CONSUME(d);
            unsigned distance = value_of(d) + (unsigned)((saved & ((1ull << total_bits(d)) - 1)) >> code_bits(d));
            if (distance > (size_t)(out - out_start)) {
                ok = 0;
                goto done;
            }
            copy_match(out, distance, len);
            out += len;
        }
        // Near either end: every read checked, through the shared reader.
        z->in = in, z->bits = bits, z->count = count;
        if (z->overrun > 8) {
            ok = 0;
            break;
        }
        refill(z);
        uint32_t e = decode(z, lit, LIT_BITS);
        unsigned k = kind_of(e);
        int finished = 0;
        if (k == K_LITERAL) {
            if (out == out_end) ok = 0;
            else *out++ = (uint8_t)(e >> 16);
        } else if (k == K_END) {
            finished = 1;
        } else if (k != K_MATCH) {
            ok = 0;
        } else {
            unsigned len = value_of(e) + take(z, extra_bits(e));
            uint32_t d = decode(z, dist, DIST_BITS);
            if (kind_of(d) != K_MATCH) {
                ok = 0;
            } else {
                unsigned distance = value_of(d) + take(z, extra_bits(d));
                if (distance > (size_t)(out - out_start) || (size_t)(out_end - out) < len) ok = 0;
                else
                    for (unsigned i = 0; i < len; i++) out[i] = out[(ptrdiff_t)i - (ptrdiff_t)distance];
                out += ok ? len : 0;
            }
        }
        in = z->in, bits = z->bits, count = z->count;
        if (!ok || finished) break;
    }
done:
#undef REFILL
#undef CONSUME
    z->in = in, z->bits = bits, z->count = count;
    *out_at = out;
    return ok;
}

}  // namespace

int png_inflate(const unsigned char *in, size_t in_size, unsigned char *out, size_t capacity,
                size_t *produced) {
    inflater *z = (inflater *)malloc(sizeof(inflater));
    if (!z) return INFLATE_NO_MEMORY;
    z->in = in, z->in_end = in + in_size;
    z->bits = 0, z->count = 0, z->overrun = 0;
    uint8_t *o = out, *o_end = out + capacity;
    int ok = 1, final = 0;
    while (ok && !final) {
        if (z->overrun > 8) {
            ok = 0;
            break;
        }
        refill(z);
        final = (int)take(z, 1);
        unsigned type = take(z, 2);
        if (type == 0) ok = read_stored(z, out, &o, o_end);
        else if (type == 1) ok = read_block(z, fixed().lit, fixed().dist, out, &o, o_end);
        else if (type == 2)
            ok = read_dynamic(z) && read_block(z, z->lit, z->dist, out, &o, o_end);
        else ok = 0;
    }
    if (ok) {
        // The stream's last bit, and the 2 bytes the codec's reader needs
        // beyond it.
        size_t used_bits = (size_t)(z->in - in) * 8 + z->overrun * 8 - z->count;
        ok = (used_bits + 7) / 8 + 2 <= in_size;
    }
    free(z);
    if (!ok) return INFLATE_DECLINED;
    *produced = (size_t)(o - out);
    return INFLATE_OK;
}
