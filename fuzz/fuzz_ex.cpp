// Fuzz target: the _ex operations on images in memory. Images: the input's
// pieces, each passed as encoded bytes or as raw pixels. Argument bytes from
// the end: operation, input modes, the operation's numbers, the options
// (quality, effort, background, flatten, metadata and colour) and the output
// (memory in a format, or a file).
#include "harness.h"

extern "C" int stbi_info_from_memory(const unsigned char *buffer, int len, int *x, int *y, int *comp);

// A piece as raw pixels: the width from one byte, the height from the
// bytes there are (sometimes one row too many, or a padded stride).
static quiltra_image raw_piece(fuzz_input *in, int i) {
    unsigned b = take_byte(in);
    int width = 1 + (int)(b & 31);
    int stride = b & 32 ? 4 * width + (int)(b >> 6) : 0;
    int step = stride ? stride : 4 * width;
    int height = (int)(in->piece_len[i] / (size_t)step) + (b >> 7);
    if (height > 64) height = 64;
    quiltra_image im = {NULL, in->piece[i], in->piece_len[i], width, height, stride};
    return im;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in;
    fuzz_begin(&in, data, size, FUZZ_LIMITED);
    unsigned op = take_byte(&in) % 4, modes = take_byte(&in);
    quiltra_image images[MAX_PIECES];
    for (int i = 0; i < MAX_PIECES; i++) {
        int p = i % in.pieces;
        if (modes >> (i % 8) & 1) images[i] = raw_piece(&in, p);
        else images[i] = quiltra_image{NULL, in.piece[p], in.piece_len[p], 0, 0, 0};
    }
    // Options from the tail: mostly valid values, sometimes refused ones.
    quiltra_options o;
    memset(&o, 0, sizeof o);
    unsigned q = take_byte(&in), e = take_byte(&in), f = take_byte(&in);
    o.size = f & 0x80 ? offsetof(quiltra_options, background) : sizeof o;
    o.jpeg_quality = q == 255 ? -1 : q == 254 ? 101 : (int)(q % 101);
    o.png_effort = e == 255 ? -1 : (int)(e % 20);
    for (int k = 0; k < 4; k++) o.background = o.background << 8 | take_byte(&in);
    o.flatten = f & 1;
    // Metadata and colour from the flags' middle bits: the inputs' EXIF,
    // XMP and ICC blocks read, settled and written into the output.
    o.metadata = (int)(f >> 1 & 1), o.colour = (int)(f >> 2 & 3);
    fuzz_limits(&in, &o);
    unsigned where = take_byte(&in);
    fuzz_output fout;
    scratch_path(fout.path, where & 0x80 ? "out.img" : "unused");
    fout.is_file = (where & 0x80) != 0;
    fout.is_input = 0;
    static const int formats[8] = {0, QUILTRA_JPEG, QUILTRA_PNG, QUILTRA_BMP, QUILTRA_RGBA, QUILTRA_FORMAT_WEBP, -1, 9};
    quiltra_output out = {fout.is_file ? fout.path : NULL, formats[where & 7], NULL, 0, 0, 0};

    int ok = 0;
    const char *name = "overlay";
    if (op == 0) {
        int x = take_offset(&in) % 64, y = take_offset(&in) % 64;
        float opacity = take_weight(&in);
        ok = quiltra_overlay_ex(&images[0], &images[1], &out, x, y, opacity, &o);
    } else if (op == 1) {
        name = "blend";
        ok = quiltra_blend_ex(&images[0], &images[1], &out, take_weight(&in), &o);
    } else {
        unsigned b = take_byte(&in);
        int count = 1 + (int)(b & 7);
        if (op == 2) {
            name = "concat";
            ok = quiltra_concat_ex(images, count, &out, b == 0xFF ? 2 : (int)(b >> 3) & 1, &o);
        } else {
            name = "grid";
            int cell = 1 + (int)(take_byte(&in) & 63);
            ok = quiltra_grid_ex(images, count, &out, 1 + (int)((b >> 3) & 3), cell, &o);
        }
    }

    FUZZ_CHECK(ok == 0 || ok == 1, "result %d", ok);
    if (ok) {
        FUZZ_CHECK(out.width >= 1 && out.height >= 1, "canvas %d x %d", out.width, out.height);
        if (!fout.is_file) {
            FUZZ_CHECK(out.data != NULL && out.size > 0, "success without memory output");
            if (out.format == QUILTRA_RGBA) {
                FUZZ_CHECK(out.size == (size_t)out.width * out.height * 4, "raw output of %zu bytes", out.size);
            } else {
                int w = 0, h = 0, n = 0, fmt = 0;
                // The codec reads JPEG, PNG and BMP; WebP the library itself.
                quiltra_image written = {NULL, out.data, out.size, 0, 0, 0};
                int readable = out.size <= INT_MAX &&
                               (stbi_info_from_memory((const unsigned char *)out.data, (int)out.size, &w, &h, &n) ||
                                (quiltra_probe(&written, &w, &h, &fmt) && fmt == QUILTRA_FORMAT_WEBP));
                FUZZ_CHECK(readable, "memory output does not decode");
                FUZZ_CHECK(w == out.width && h == out.height, "output %d x %d, canvas %d x %d", w, h, out.width, out.height);
            }
        } else {
            FUZZ_CHECK(out.data == NULL && out.size == 0, "file output left memory");
        }
    } else {
        FUZZ_CHECK(out.data == NULL && out.size == 0 && out.width == 0, "failure left output values");
    }
    quiltra_free(out.data);
    fuzz_end(&in, name, ok, &fout, ok ? out.width : -1, ok ? out.height : -1);
    return 0;
}
