// Byte-level helpers shared by the input checks and the writer: bounded
// readers, a big-endian store, CRC-32 and the PNG names. Header only; calls
// nothing of the library.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bytes beyond the end read as 0, as the decoder reads them.
static inline unsigned get8(const unsigned char *b, size_t n, size_t i) {
    return i < n ? b[i] : 0;
}
static inline unsigned be16(const unsigned char *b, size_t n, size_t i) {
    return get8(b, n, i) << 8 | get8(b, n, i + 1);
}
static inline uint32_t be32(const unsigned char *b, size_t n, size_t i) {
    return (uint32_t)be16(b, n, i) << 16 | be16(b, n, i + 2);
}
static inline unsigned le16(const unsigned char *b, size_t n, size_t i) {
    return get8(b, n, i) | get8(b, n, i + 1) << 8;
}
static inline uint32_t le32(const unsigned char *b, size_t n, size_t i) {
    return le16(b, n, i) | (uint32_t)le16(b, n, i + 2) << 16;
}
static inline void put_be32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24), p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8), p[3] = (unsigned char)v;
}

// CRC-32 as PNG chunks carry it, computed incrementally so that a chunk's
// type and its data need not lie side by side.
struct crc_table {
    uint32_t v[256];
};

static constexpr crc_table make_crc_table() {
    crc_table t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t.v[n] = c;
    }
    return t;
}

static constexpr crc_table s_crc = make_crc_table();

static inline uint32_t crc_update(uint32_t crc, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++) crc = s_crc.v[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// PNG: the file signature and the chunk types read or written, as the
// big-endian words of their four letters.
static const unsigned char k_png_signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
enum : uint32_t {
    PNG_IHDR = 0x49484452u,
    PNG_PLTE = 0x504C5445u,
    PNG_IDAT = 0x49444154u,
    PNG_IEND = 0x49454E44u,
    PNG_TRNS = 0x74524E53u,
    PNG_CGBI = 0x43674249u,
};
