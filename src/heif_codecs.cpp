// libde265 and dav1d as libheif decoder plugins, on the calling thread
// and without leaks (see heif_codecs.h). Calls only libheif's plugin
// interface, the two decoders and the C library.

#include "heif_codecs.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <dav1d/dav1d.h>
#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include "msan.h"

// Plugins above libheif's own (dav1d 150, aom 100, libde265 100).
enum { CODEC_PRIORITY = 1000 };

// The largest frame either decoder is allowed, in pixels: libheif's side
// limit for our contexts, squared.
static const unsigned k_max_frame_pixels = 32768u * 32768u;

static heif_error ok_error(void) { return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"}; }
static heif_error codec_error(const char *what) {
    return heif_error{heif_error_Decoder_plugin_error, heif_suberror_Unspecified, what};
}
static heif_error memory_error(void) {
    return heif_error{heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
}

// The coded bytes libheif pushes, gathered in one malloc block.
struct codec_input {
    uint8_t *data;
    size_t size, cap;
    int strict;
};

// libheif calls the functions below from code the sanitizer cannot see:
// each marks its arguments, and the bytes pushed, as set (msan.h).

static heif_error new_input(void **decoder) {
    FOREIGN_SET(decoder);
    codec_input *in = (codec_input *)calloc(1, sizeof *in);
    *decoder = in;
    return in ? ok_error() : memory_error();
}

static void free_input(void *decoder) {
    FOREIGN_SET(decoder);
    codec_input *in = (codec_input *)decoder;
    if (in) free(in->data);
    free(in);
}

static heif_error push_input(void *decoder, const void *data, size_t size) {
    FOREIGN_SET(decoder), FOREIGN_SET(data), FOREIGN_SET(size);
    FOREIGN_WROTE(data, size);
    codec_input *in = (codec_input *)decoder;
    if (size > SIZE_MAX / 2 - in->size) return memory_error();
    if (in->size + size > in->cap) {
        size_t cap = (in->size + size) * 2;
        uint8_t *p = (uint8_t *)realloc(in->data, cap);
        if (!p) return memory_error();
        in->data = p, in->cap = cap;
    }
    if (size) memcpy(in->data + in->size, data, size);
    in->size += size;
    return ok_error();
}

static void set_strict(void *decoder, int flag) {
    FOREIGN_SET(decoder), FOREIGN_SET(flag);
    ((codec_input *)decoder)->strict = flag;
}

// A planar heif_image of w x h in the layout given, or NULL.
static heif_image *new_planar(int w, int h, heif_chroma chroma, int bits) {
    heif_colorspace space = chroma == heif_chroma_monochrome ? heif_colorspace_monochrome
                                                             : heif_colorspace_YCbCr;
    heif_image *img = NULL;
    heif_error e = heif_image_create(w, h, space, chroma, &img);
    FOREIGN_SET(e), FOREIGN_SET(img);
    if (e.code != heif_error_Ok) return NULL;
    int sx = chroma == heif_chroma_420 || chroma == heif_chroma_422;
    int sy = chroma == heif_chroma_420;
    static const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    for (int c = 0; c < (chroma == heif_chroma_monochrome ? 1 : 3); c++) {
        int cw = c ? (w + sx) >> sx : w, ch = c ? (h + sy) >> sy : h;
        e = heif_image_add_plane(img, channels[c], cw, ch, bits);
        FOREIGN_SET(e);
        if (e.code != heif_error_Ok) return heif_image_release(img), (heif_image *)NULL;
    }
    return img;
}

// Copies rows of bytes into plane c of img; 0 when the plane is missing.
static int fill_plane(heif_image *img, int c, const uint8_t *src, ptrdiff_t src_stride, int rows,
                      size_t row_bytes) {
    static const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    int stride = 0;
    uint8_t *dst = heif_image_get_plane(img, channels[c], &stride);
    FOREIGN_SET(dst), FOREIGN_SET(stride);
    if (!dst || (size_t)stride < row_bytes) return 0;
    for (int y = 0; y < rows; y++) memcpy(dst + (size_t)stride * y, src + src_stride * y, row_bytes);
    return 1;
}

// ---------------------------------------------------------------------------
// HEVC: libde265. libheif pushes the configuration and image NAL units,
// each behind a 4-byte big-endian length.

static const char *hevc_name(void) { return "libde265 (quiltra, one thread)"; }

static int hevc_supports(heif_compression_format format) {
    FOREIGN_SET(format);
    return format == heif_compression_HEVC ? CODEC_PRIORITY : 0;
}

// The decoded picture as a heif_image; NULL with *e set.
static heif_image *hevc_picture(const de265_image *pic, heif_error *e) {
    de265_chroma layout = de265_get_chroma_format(pic);
    int w = de265_get_image_width(pic, 0), h = de265_get_image_height(pic, 0);
    int bits = de265_get_bits_per_pixel(pic, 0);
    FOREIGN_SET(layout), FOREIGN_SET(w), FOREIGN_SET(h), FOREIGN_SET(bits);
    static const heif_chroma chromas[4] = {heif_chroma_monochrome, heif_chroma_420, heif_chroma_422,
                                           heif_chroma_444};
    if (w < 1 || h < 1 || (unsigned)layout > 3 || bits < 8 || bits > 16 ||
        (uint64_t)w * (uint64_t)h > k_max_frame_pixels)
        return *e = codec_error("bad picture"), (heif_image *)NULL;
    heif_image *img = new_planar(w, h, chromas[layout], bits);
    if (!img) return *e = memory_error(), (heif_image *)NULL;
    for (int c = 0; c < (layout == de265_chroma_mono ? 1 : 3); c++) {
        int stride = 0, cw = de265_get_image_width(pic, c), ch = de265_get_image_height(pic, c);
        int cbits = de265_get_bits_per_pixel(pic, c);
        const uint8_t *plane = de265_get_image_plane(pic, c, &stride);
        FOREIGN_SET(stride), FOREIGN_SET(cw), FOREIGN_SET(ch), FOREIGN_SET(cbits), FOREIGN_SET(plane);
        int want_w = heif_image_get_width(img, c == 0 ? heif_channel_Y : c == 1 ? heif_channel_Cb : heif_channel_Cr);
        int want_h = heif_image_get_height(img, c == 0 ? heif_channel_Y : c == 1 ? heif_channel_Cb : heif_channel_Cr);
        FOREIGN_SET(want_w), FOREIGN_SET(want_h);
        size_t row = (size_t)cw * (bits > 8 ? 2 : 1);
        if (!plane || cbits != bits || cw != want_w || ch != want_h || stride < (int)row) {
            heif_image_release(img);
            return *e = codec_error("bad picture"), (heif_image *)NULL;
        }
        for (int y = 0; y < ch; y++) FOREIGN_WROTE(plane + (size_t)stride * y, row);
        if (!fill_plane(img, c, plane, stride, ch, row)) {
            heif_image_release(img);
            return *e = memory_error(), (heif_image *)NULL;
        }
    }
    return img;
}

static heif_error hevc_decode(void *decoder, heif_image **out) {
    FOREIGN_SET(decoder), FOREIGN_SET(out);
    codec_input *in = (codec_input *)decoder;
    *out = NULL;
    de265_decoder_context *ctx = de265_new_decoder();
    FOREIGN_SET(ctx);
    if (!ctx) return memory_error();
    heif_error e = ok_error();
    // The NAL units one by one; a length past the data ends the input.
    size_t p = 0;
    while (p + 4 <= in->size) {
        uint32_t n = (uint32_t)in->data[p] << 24 | (uint32_t)in->data[p + 1] << 16 |
                     (uint32_t)in->data[p + 2] << 8 | in->data[p + 3];
        p += 4;
        if (n > in->size - p || n > INT32_MAX) {
            e = codec_error("bad NAL unit size");
            break;
        }
        de265_error pushed = de265_push_NAL(ctx, in->data + p, (int)n, 0, NULL);
        FOREIGN_SET(pushed);
        if (!de265_isOK(pushed)) {
            e = memory_error();
            break;
        }
        p += n;
    }
    if (e.code == heif_error_Ok) {
        de265_flush_data(ctx);
        // Every call decodes some of the pushed data; the loop ends when
        // the decoder says it is done or a picture is out.
        int more = 1;
        const de265_image *pic = NULL;
        while (more && !pic) {
            more = 0;
            de265_error r = de265_decode(ctx, &more);
            FOREIGN_SET(r), FOREIGN_SET(more);
            if (!de265_isOK(r) && r != DE265_ERROR_WAITING_FOR_INPUT_DATA) break;
            pic = de265_get_next_picture(ctx);
            FOREIGN_SET(pic);
            if (r == DE265_ERROR_WAITING_FOR_INPUT_DATA && !pic) break;
        }
        if (!pic) e = codec_error("no picture");
        else *out = hevc_picture(pic, &e);
    }
    de265_free_decoder(ctx);
    return e;
}

static heif_decoder_plugin s_hevc = {3,          hevc_name,   NULL,         NULL,
                                     hevc_supports, new_input, free_input,  push_input,
                                     hevc_decode, set_strict,  "quiltra-libde265"};

// ---------------------------------------------------------------------------
// AV1: dav1d. libheif pushes the configuration OBUs and the image's OBUs.

static const char *av1_name(void) { return "dav1d (quiltra, one thread)"; }

static int av1_supports(heif_compression_format format) {
    FOREIGN_SET(format);
    return format == heif_compression_AV1 ? CODEC_PRIORITY : 0;
}

// dav1d_data_wrap's release callback: the input block stays with the
// plugin's record, which frees it.
static void keep_input(const uint8_t *, void *) {}

static heif_image *av1_picture(const Dav1dPicture *pic, heif_error *e) {
    int w = pic->p.w, h = pic->p.h, bits = pic->p.bpc;
    static const heif_chroma chromas[4] = {heif_chroma_monochrome, heif_chroma_420, heif_chroma_422,
                                           heif_chroma_444};
    if (w < 1 || h < 1 || (unsigned)pic->p.layout > 3 || (bits != 8 && bits != 10 && bits != 12))
        return *e = codec_error("bad picture"), (heif_image *)NULL;
    heif_chroma chroma = chromas[pic->p.layout];
    heif_image *img = new_planar(w, h, chroma, bits);
    if (!img) return *e = memory_error(), (heif_image *)NULL;
    int sx = chroma == heif_chroma_420 || chroma == heif_chroma_422, sy = chroma == heif_chroma_420;
    size_t sample = bits > 8 ? 2 : 1;
    for (int c = 0; c < (chroma == heif_chroma_monochrome ? 1 : 3); c++) {
        int cw = c ? (w + sx) >> sx : w, ch = c ? (h + sy) >> sy : h;
        if (!fill_plane(img, c, (const uint8_t *)pic->data[c], pic->stride[c ? 1 : 0], ch, (size_t)cw * sample)) {
            heif_image_release(img);
            return *e = memory_error(), (heif_image *)NULL;
        }
    }
    // The colour description in the sequence header, as libheif's own
    // plugin passes it on (a colr box of the file takes precedence).
    if (pic->seq_hdr) {
        heif_color_profile_nclx *nclx = heif_nclx_color_profile_alloc();
        FOREIGN_SET(nclx);
        if (nclx) {
            heif_nclx_color_profile_set_color_primaries(nclx, (uint16_t)pic->seq_hdr->pri);
            heif_nclx_color_profile_set_transfer_characteristics(nclx, (uint16_t)pic->seq_hdr->trc);
            heif_nclx_color_profile_set_matrix_coefficients(nclx, (uint16_t)pic->seq_hdr->mtrx);
            nclx->full_range_flag = pic->seq_hdr->color_range != 0;
            heif_image_set_nclx_color_profile(img, nclx);
            heif_nclx_color_profile_free(nclx);
        }
    }
    return img;
}

static heif_error av1_decode(void *decoder, heif_image **out) {
    FOREIGN_SET(decoder), FOREIGN_SET(out);
    codec_input *in = (codec_input *)decoder;
    *out = NULL;
    if (!in->size) return codec_error("no data");
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    settings.n_threads = 1;
    settings.max_frame_delay = 1;
    settings.frame_size_limit = k_max_frame_pixels;
    settings.all_layers = 0;
    settings.logger.callback = NULL;
    Dav1dContext *ctx = NULL;
    int r = dav1d_open(&ctx, &settings);
    FOREIGN_SET(r), FOREIGN_SET(ctx);
    if (r < 0 || !ctx) return memory_error();
    Dav1dData data;
    memset(&data, 0, sizeof data);
    heif_error e = ok_error();
    r = dav1d_data_wrap(&data, in->data, in->size, keep_input, NULL);
    FOREIGN_SET(r);
    if (r < 0) e = memory_error();
    Dav1dPicture pic;
    memset(&pic, 0, sizeof pic);
    int got = 0;
    // All the data goes in, a picture comes out; a bounded number of
    // rounds, since each either consumes data or yields the picture.
    for (int round = 0; e.code == heif_error_Ok && !got && round < 64; round++) {
        if (data.sz) {
            r = dav1d_send_data(ctx, &data);
            FOREIGN_SET(r);
            if (r < 0 && r != DAV1D_ERR(EAGAIN)) {
                e = codec_error("bad data");
                break;
            }
        }
        r = dav1d_get_picture(ctx, &pic);
        FOREIGN_SET(r);
        FOREIGN_WROTE(&pic, sizeof pic);
        if (r == 0) got = 1;
        else if (r != DAV1D_ERR(EAGAIN) || !data.sz) e = codec_error("no picture");
    }
    if (e.code == heif_error_Ok && !got) e = codec_error("no picture");
    if (got) {
        // dav1d's planes are its own memory, written by it.
        int sx = pic.p.layout == DAV1D_PIXEL_LAYOUT_I420 || pic.p.layout == DAV1D_PIXEL_LAYOUT_I422;
        int sy = pic.p.layout == DAV1D_PIXEL_LAYOUT_I420;
        size_t sample = pic.p.bpc > 8 ? 2 : 1;
        for (int c = 0; c < (pic.p.layout == DAV1D_PIXEL_LAYOUT_I400 ? 1 : 3); c++) {
            int cw = c ? (pic.p.w + sx) >> sx : pic.p.w, ch = c ? (pic.p.h + sy) >> sy : pic.p.h;
            for (int y = 0; y < ch; y++)
                FOREIGN_WROTE((const uint8_t *)pic.data[c] + pic.stride[c ? 1 : 0] * y, (size_t)cw * sample);
        }
        if (pic.seq_hdr) FOREIGN_WROTE(pic.seq_hdr, sizeof *pic.seq_hdr);
        *out = av1_picture(&pic, &e);
        dav1d_picture_unref(&pic);
    }
    dav1d_data_unref(&data);
    dav1d_close(&ctx);
    return e;
}

static heif_decoder_plugin s_av1 = {3,         av1_name,   NULL,        NULL,
                                    av1_supports, new_input, free_input, push_input,
                                    av1_decode, set_strict, "quiltra-dav1d"};

void heif_codecs_register(heif_context *context) {
    heif_register_decoder(context, &s_hevc);
    heif_register_decoder(context, &s_av1);
}
