// WebP in and out over libwebp: the container read by its demuxer, the
// first frame decoded onto a canvas of our own, and the encoder with a
// fixed configuration (rules in webp.h). Calls only libwebp and the C
// library.

#include "webp.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include "msan.h"

// The short reason for a decoder status.
static const char *status_reason(VP8StatusCode status) {
    switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "outofmem";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "truncated";
    default: return "bitstream error";
    }
}

// A demuxer over the whole file, or NULL with *why set. The partial form
// tells a file cut short from one whose chunks are wrong; only a file
// parsed to its end is taken.
static WebPDemuxer *open_demux(const unsigned char *bytes, size_t size, const char **why) {
    WebPData data = {bytes, size};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    WebPDemuxer *demux = WebPDemuxPartial(&data, &state);
    FOREIGN_SET(demux);
    FOREIGN_SET(state);
    if (demux && state == WEBP_DEMUX_DONE) return demux;
    WebPDemuxDelete(demux);
    *why = state == WEBP_DEMUX_PARSE_ERROR ? "bad container" : "truncated";
    return NULL;
}

// The canvas's sides, checked against libwebp's limit and the int range of
// a 4-byte pixel block.
static int canvas_sides(WebPDemuxer *demux, int *width, int *height, const char **why) {
    uint32_t w = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
    uint32_t h = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    FOREIGN_SET(w);
    FOREIGN_SET(h);
    // The container's fields hold up to 2^24; libwebp's bitstreams 2^14.
    if (w < 1 || h < 1 || w > (1u << 24) || h > (1u << 24)) return *why = "bad container", 0;
    *width = (int)w, *height = (int)h;
    return 1;
}

// The first frame, or 0 with *why set.
static int first_frame(WebPDemuxer *demux, WebPIterator *it, const char **why) {
    int ok = WebPDemuxGetFrame(demux, 1, it);
    FOREIGN_SET(ok);
    FOREIGN_WROTE(it, sizeof *it);
    if (!ok) return *why = "no frames", 0;
    return 1;
}

int webp_info(const unsigned char *bytes, size_t size, int *width, int *height, const char **why) {
    WebPDemuxer *demux = open_demux(bytes, size, why);
    if (!demux) return 0;
    WebPIterator it;
    int ok = canvas_sides(demux, width, height, why) && first_frame(demux, &it, why);
    if (ok) {
        // The frame's own header must read, as a decode would first do.
        WebPBitstreamFeatures features;
        VP8StatusCode status = WebPGetFeatures(it.fragment.bytes, it.fragment.size, &features);
        FOREIGN_SET(status);
        if (status != VP8_STATUS_OK) *why = status_reason(status), ok = 0;
        WebPDemuxReleaseIterator(&it);
    }
    WebPDemuxDelete(demux);
    return ok;
}

unsigned char *webp_decode(const unsigned char *bytes, size_t size, size_t max_bytes, int *width,
                           int *height, const char **why) {
    WebPDemuxer *demux = open_demux(bytes, size, why);
    if (!demux) return NULL;
    int w = 0, h = 0;
    WebPIterator it;
    if (!canvas_sides(demux, &w, &h, why) || !first_frame(demux, &it, why))
        return WebPDemuxDelete(demux), (unsigned char *)NULL;

    uint64_t canvas = (uint64_t)w * (uint64_t)h * 4;
    unsigned char *pixels = NULL;
    VP8StatusCode status = VP8_STATUS_OK;
    // The demuxer checks that the frame lies inside the canvas; checked
    // again here, since the decoder writes there.
    if (it.x_offset < 0 || it.y_offset < 0 || it.width < 1 || it.height < 1 ||
        it.x_offset + it.width > w || it.y_offset + it.height > h) {
        *why = "bad container";
    } else if (canvas > INT32_MAX || (max_bytes && canvas > max_bytes)) {
        *why = "too large";
    } else if (!(pixels = (unsigned char *)calloc(1, (size_t)canvas))) {
        *why = "outofmem";
    } else {
        WebPDecoderConfig config;
        if (!WebPInitDecoderConfig(&config)) {
            status = VP8_STATUS_INVALID_PARAM;
        } else {
            // Straight into the canvas at the frame's place: no copy, and
            // nothing of libwebp's own to release afterwards.
            size_t stride = (size_t)w * 4;
            config.options.use_threads = 0;
            config.output.colorspace = MODE_RGBA;
            config.output.is_external_memory = 1;
            config.output.u.RGBA.rgba = pixels + (size_t)it.y_offset * stride + (size_t)it.x_offset * 4;
            config.output.u.RGBA.stride = (int)stride;
            config.output.u.RGBA.size = stride * (size_t)(it.height - 1) + (size_t)it.width * 4;
            status = WebPDecode(it.fragment.bytes, it.fragment.size, &config);
            FOREIGN_SET(status);
            // libwebp copies rows in with the C library's memcpy, which the
            // sanitizer sees carry its own unmarked blocks' state along.
            FOREIGN_WROTE(pixels, (size_t)canvas);
            WebPFreeDecBuffer(&config.output);
        }
        if (status != VP8_STATUS_OK) free(pixels), pixels = NULL, *why = status_reason(status);
    }
    WebPDemuxReleaseIterator(&it);
    WebPDemuxDelete(demux);
    if (pixels) *width = w, *height = h;
    return pixels;
}

// ---------------------------------------------------------------------------
// Encoder.

struct webp_sink {
    void (*put)(void *context, const unsigned char *data, size_t size);
    void *context;
};

// libwebp calls this from code the sanitizer cannot see, with bytes it
// wrote itself (msan.h).
static int write_piece(const uint8_t *data, size_t size, const WebPPicture *picture) {
    FOREIGN_SET(data), FOREIGN_SET(size), FOREIGN_SET(picture);
    FOREIGN_WROTE(data, size);
    FOREIGN_WROTE(picture, sizeof *picture);
    webp_sink *sink = (webp_sink *)picture->custom_ptr;
    if (size) sink->put(sink->context, data, size);
    return 1;
}

int webp_encode(int width, int height, const unsigned char *pixels, const webp_settings *settings,
                void (*put)(void *context, const unsigned char *data, size_t size), void *context,
                int *sys_errno) {
    int quality = settings->quality ? settings->quality : 80;
    if (width < 1 || height < 1 || width > WEBP_MAX_SIDE || height > WEBP_MAX_SIDE ||
        quality < 1 || quality > 100 || settings->lossless < 0 || settings->lossless > 1)
        return *sys_errno = EFBIG, 0;
    WebPConfig config;
    if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, (float)quality)) return *sys_errno = EFBIG, 0;
    config.method = 4;
    config.thread_level = 0;
    config.lossless = settings->lossless;
    config.exact = settings->lossless;
    config.alpha_compression = 1;
    config.alpha_filtering = 1;
    config.alpha_quality = 100;
    int valid = WebPValidateConfig(&config);
    FOREIGN_SET(valid);
    if (!valid) return *sys_errno = EFBIG, 0;

    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return *sys_errno = EFBIG, 0;
    picture.use_argb = settings->lossless;
    picture.width = width;
    picture.height = height;
    webp_sink sink = {put, context};
    picture.writer = write_piece;
    picture.custom_ptr = &sink;
    int ok = WebPPictureImportRGBA(&picture, pixels, width * 4);
    FOREIGN_SET(ok);
    if (!ok) return WebPPictureFree(&picture), *sys_errno = ENOMEM, 0;
    ok = WebPEncode(&config, &picture);
    FOREIGN_SET(ok);
    WebPEncodingError error = picture.error_code;
    FOREIGN_SET(error);
    WebPPictureFree(&picture);
    if (ok) return 1;
    *sys_errno = error == VP8_ENC_ERROR_OUT_OF_MEMORY || error == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY
                   ? ENOMEM
                   : EFBIG;
    return 0;
}
