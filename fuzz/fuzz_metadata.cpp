// Fuzz target: the metadata readers, the EXIF rewrite, the writers and the
// ICC conversion on one input file.
//   1. meta_read of the whole input, and meta_find_exif beside it.
//   2. The EXIF block rewritten (upright or not, a size, sRGB or not, from
//      the last four bytes); a rewritten block must read back as valid, rewrite to
//      itself again, and give orientation 1 when upright.
//   3. The blocks (EXIF rewritten) embedded into a small JPEG, PNG and
//      WebP file made here and into the input itself when the writer can
//      follow it; each result must read back with exactly those blocks
//      (a JPEG takes a standard XMP packet only), and taking them out of
//      the made JPEG and PNG gives those files back byte for byte.
//   4. A found ICC profile converting a few pixels from the input's bytes,
//      alpha untouched; pixels unchanged unless the conversion ran.
// Under MemorySanitizer, libdeflate and Little CMS are not instrumented;
// the library marks what they write (src/msan.h), and the templates are
// made without libdeflate.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bytes.h"
#include "check.h"
#include "colour.h"
#include "exif.h"
#include "jpeg_encode.h"
#include "metadata.h"

namespace {

struct file {
    unsigned char *data;
    size_t size;
};

// A 1 x 1 lossless WebP made by cwebp.
const unsigned char k_webp[] = {0x52, 0x49, 0x46, 0x46, 0x1e, 0x00, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50, 0x56,
                                0x50, 0x38, 0x4c, 0x11, 0x00, 0x00, 0x00, 0x2f, 0x00, 0x00, 0x00, 0x00, 0x07,
                                0x50, 0xb3, 0xce, 0x34, 0xb3, 0xff, 0x81, 0x88, 0xe8, 0x7f, 0x00, 0x00};

const unsigned char k_pixels[3 * 2 * 4] = {10, 20, 30, 255, 40, 50, 60, 128, 70, 80, 90, 0,
                                           1, 2, 3, 4, 250, 251, 252, 253, 128, 128, 128, 128};

void append(void *context, const unsigned char *data, size_t n) {
    file *f = (file *)context;
    if (!n) return;
    f->data = (unsigned char *)realloc(f->data, f->size + n);
    FUZZ_CHECK(f->data != NULL, "out of memory");
    memcpy(f->data + f->size, data, n);
    f->size += n;
}

void append_be32(file *f, uint32_t v) {
    unsigned char b[4];
    put_be32(b, v);
    append(f, b, 4);
}

void append_chunk(file *f, const char *type, const unsigned char *data, size_t n) {
    append_be32(f, (uint32_t)n);
    size_t at = f->size;
    append(f, (const unsigned char *)type, 4);
    append(f, data, n);
    append_be32(f, crc_update(0xFFFFFFFFu, f->data + at, n + 4) ^ 0xFFFFFFFFu);
}

// The made JPEG, by the library's encoder, and PNG, assembled here with
// its pixels stored: neither goes through libdeflate, whose output
// MemorySanitizer could not see written.
file made_jpeg() {
    file f = {NULL, 0};
    FUZZ_CHECK(jpeg_encode(3, 2, k_pixels, 90, 0, append, &f), "encoding the JPEG template");
    return f;
}

file made_png() {
    file f = {NULL, 0};
    append(&f, k_png_signature, 8);
    static const unsigned char ihdr[13] = {0, 0, 0, 3, 0, 0, 0, 2, 8, 6, 0, 0, 0};
    append_chunk(&f, "IHDR", ihdr, sizeof ihdr);
    // zlib: header, one stored block of both rows (filter 0 first), Adler-32.
    unsigned char z[2 + 5 + 26 + 4] = {0x78, 0x01, 0x01, 26, 0, (unsigned char)~26, 0xFF};
    uint32_t a = 1, b = 0;
    for (int y = 0; y < 2; y++) {
        unsigned char *row = z + 7 + y * 13;
        row[0] = 0;
        memcpy(row + 1, k_pixels + y * 12, 12);
        for (int i = 0; i < 13; i++) a = (a + row[i]) % 65521, b = (b + a) % 65521;
    }
    put_be32(z + 33, b << 16 | a);
    append_chunk(&f, "IDAT", z, sizeof z);
    append_chunk(&f, "IEND", NULL, 0);
    return f;
}

bool same(const unsigned char *a, size_t an, const unsigned char *b, size_t bn) {
    return an == bn && (an == 0 || memcmp(a, b, an) == 0);
}

// Embeds m into f and checks what comes back; with made (the JPEG and PNG
// made here), taking the blocks out again must give f back.
void embed_and_read(const unsigned char *f, size_t n, const meta_blocks *m, bool jpeg, const char *what,
                    bool must_follow, bool made) {
    unsigned char *out = NULL;
    size_t out_n = 0;
    int r = meta_embed(f, n, m, &out, &out_n);
    FUZZ_CHECK(r == META_EMBED_OK || r == META_EMBED_UNKNOWN || r == META_EMBED_NOMEM, "%s: result %d", what, r);
    FUZZ_CHECK(must_follow ? r == META_EMBED_OK : true, "%s: the writer cannot follow its own template", what);
    FUZZ_CHECK(r == META_EMBED_OK || out == NULL, "%s: output on failure", what);
    if (r != META_EMBED_OK) return;
    meta_blocks back;
    FUZZ_CHECK(meta_read(out, out_n, &back) == 1, "%s: reading back", what);
    size_t xmp_n = jpeg && m->xmp_size > META_JPEG_XMP_MAX ? 0 : m->xmp_size;
    FUZZ_CHECK(same(back.exif, back.exif_size, m->exif, m->exif_size), "%s: EXIF differs", what);
    FUZZ_CHECK(same(back.xmp, back.xmp_size, m->xmp, xmp_n), "%s: XMP differs", what);
    FUZZ_CHECK(same(back.icc, back.icc_size, m->icc, m->icc_size), "%s: ICC differs", what);
    meta_free(&back);
    if (made) {
        meta_blocks none = {NULL, 0, NULL, 0, NULL, 0};
        unsigned char *again = NULL;
        size_t again_n = 0;
        FUZZ_CHECK(meta_embed(out, out_n, &none, &again, &again_n) == META_EMBED_OK, "%s: taking out", what);
        FUZZ_CHECK(same(again, again_n, f, n), "%s: taken out, the file differs", what);
        free(again);
    }
    free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static file jpg = made_jpeg(), png = made_png();

    meta_blocks m;
    if (meta_read(data, size, &m) != 1) return 0;
    FUZZ_CHECK(m.exif_size <= META_EXIF_MAX && m.xmp_size <= META_XMP_MAX && m.icc_size <= META_ICC_MAX,
               "a block beyond its limit");
    FUZZ_CHECK(!m.exif == !m.exif_size && !m.xmp == !m.xmp_size && !m.icc == !m.icc_size, "a block's size");
    const unsigned char *view;
    size_t view_n;
    if (meta_find_exif(data, size, &view, &view_n)) {
        FUZZ_CHECK(view >= data && view + view_n <= data + size, "the EXIF view leaves the file");
        FUZZ_CHECK(exif_orientation(data, size) == exif_block_orientation(view, view_n), "two orientations");
    }

    // 2. The rewrite.
    int upright = size >= 1 ? data[size - 1] & 1 : 1;
    int w = size >= 2 ? data[size - 2] * 3 : 0, h = size >= 3 ? data[size - 3] * 70000 : 0;
    if (m.exif) {
        exif_edit edit = {upright, w, h, size >= 4 ? data[size - 4] & 1 : 0};
        unsigned char *t = NULL;
        size_t tn = 0;
        int r = exif_rewrite(m.exif, m.exif_size, &edit, &t, &tn);
        FUZZ_CHECK(r == EXIF_REWRITE_OK || r == EXIF_REWRITE_DROPPED || r == EXIF_REWRITE_NOMEM, "result %d", r);
        free(m.exif);
        m.exif = NULL, m.exif_size = 0;
        if (r == EXIF_REWRITE_OK) {
            FUZZ_CHECK(tn >= 8 && tn <= META_EXIF_MAX, "a rewritten block of %zu bytes", tn);
            if (upright) FUZZ_CHECK(exif_block_orientation(t, tn) == 1, "upright but not orientation 1");
            unsigned char *t2 = NULL;
            size_t tn2 = 0;
            FUZZ_CHECK(exif_rewrite(t, tn, &edit, &t2, &tn2) == EXIF_REWRITE_OK, "the rewrite does not rewrite");
            FUZZ_CHECK(same(t, tn, t2, tn2), "a rewrite of the rewrite differs");
            free(t2);
            m.exif = t, m.exif_size = tn;
        }
    }

    // 3. The writers.
    embed_and_read(jpg.data, jpg.size, &m, true, "JPEG", true, true);
    embed_and_read(png.data, png.size, &m, false, "PNG", true, true);
    embed_and_read(k_webp, sizeof k_webp, &m, false, "WebP", true, false);
    if (size >= 2) embed_and_read(data, size, &m, data[0] == 0xFF, "the input", false, false);

    // 4. The conversion.
    if (m.icc) {
        unsigned char px[64], before[64];
        for (size_t i = 0; i < sizeof px; i++) px[i] = data[i % size];
        memcpy(before, px, sizeof px);
        int r = colour_to_srgb(m.icc, m.icc_size, px, 4, 4);
        FUZZ_CHECK(r == COLOUR_OK || r == COLOUR_IGNORED || r == COLOUR_NOMEM, "result %d", r);
        for (size_t i = 3; i < sizeof px; i += 4) FUZZ_CHECK(px[i] == before[i], "alpha changed");
        if (r != COLOUR_OK) FUZZ_CHECK(memcmp(px, before, sizeof px) == 0, "pixels changed without a conversion");
    }
    meta_free(&m);
    return 0;
}
