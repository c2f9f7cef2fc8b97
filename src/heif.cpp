// HEIC and AVIF in over libheif: the primary image, its transforms applied
// by libheif, sides checked before decoding, alpha made straight (rules in
// heif.h). Calls only libheif, the item check of heif_boxes.h, the
// decoders of heif_codecs.h and the C library.

#include "heif.h"

#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <libheif/heif.h>

#include "heif_boxes.h"
#include "heif_codecs.h"
#include "msan.h"

// The short reason for a libheif error.
static const char *error_reason(const heif_error &e) {
    switch (e.code) {
    case heif_error_Ok: return NULL;
    case heif_error_Invalid_input:
        return e.subcode == heif_suberror_End_of_data ? "truncated" : "invalid file";
    case heif_error_Unsupported_filetype: return "unsupported file";
    case heif_error_Unsupported_feature: return "unsupported feature";
    case heif_error_Decoder_plugin_error: return "decoder error";
    case heif_error_Memory_allocation_error:
        return e.subcode == heif_suberror_Security_limit_exceeded ? "too large" : "outofmem";
    default: return "unknown error";
    }
}

// A call's context and primary image handle, released together.
struct heif_session {
    heif_context *context;
    heif_image_handle *handle;
};

static void close_session(heif_session *s) {
    if (s->handle) heif_image_handle_release(s->handle);
    if (s->context) heif_context_free(s->context);
    s->handle = NULL, s->context = NULL;
}

// Reads the file's boxes and finds its primary image. libheif reads the
// caller's bytes in place (they outlive the session); its limit on sides
// is ours, and tiles are decoded on the calling thread.
static int open_session(const unsigned char *bytes, size_t size, size_t max_bytes, heif_session *s,
                        const char **why) {
    s->context = NULL, s->handle = NULL;
    if ((*why = heif_boxes_check(bytes, size, HEIF_MAX_SIDE, max_bytes))) return 0;
    s->context = heif_context_alloc();
    s->handle = NULL;
    FOREIGN_SET(s->context);
    if (!s->context) return *why = "outofmem", 0;
    heif_context_set_maximum_image_size_limit(s->context, HEIF_MAX_SIDE);
    heif_context_set_max_decoding_threads(s->context, 0);
    heif_codecs_register(s->context);
    heif_error e = heif_context_read_from_memory_without_copy(s->context, bytes, size, NULL);
    FOREIGN_SET(e);
    if (e.code == heif_error_Ok) {
        e = heif_context_get_primary_image_handle(s->context, &s->handle);
        FOREIGN_SET(e);
        FOREIGN_SET(s->handle);
    }
    if (e.code == heif_error_Ok && s->handle) return 1;
    *why = e.code == heif_error_Ok ? "invalid file" : error_reason(e);
    close_session(s);
    return 0;
}

// The sides as shown, checked with the stored ones against the limits.
static int checked_sides(const heif_image_handle *h, size_t max_bytes, int *width, int *height,
                         const char **why) {
    int w = heif_image_handle_get_width(h), hh = heif_image_handle_get_height(h);
    int iw = heif_image_handle_get_ispe_width(h), ih = heif_image_handle_get_ispe_height(h);
    FOREIGN_SET(w), FOREIGN_SET(hh), FOREIGN_SET(iw), FOREIGN_SET(ih);
    if (w < 1 || hh < 1) return *why = "invalid file", 0;
    if (w > HEIF_MAX_SIDE || hh > HEIF_MAX_SIDE || iw > HEIF_MAX_SIDE || ih > HEIF_MAX_SIDE)
        return *why = "too large", 0;
    uint64_t shown = (uint64_t)w * (uint64_t)hh, stored = (uint64_t)(iw > 0 ? iw : 0) * (uint64_t)(ih > 0 ? ih : 0);
    uint64_t bytes = 4 * (shown > stored ? shown : stored);
    if (bytes > INT32_MAX || (max_bytes && bytes > max_bytes)) return *why = "too large", 0;
    *width = w, *height = hh;
    return 1;
}

int heif_probe_bytes(const unsigned char *bytes, size_t size, int *width, int *height,
                     const char **why) {
    heif_session s;
    if (!open_session(bytes, size, 0, &s, why)) return 0;
    int ok = checked_sides(s.handle, 0, width, height, why);
    close_session(&s);
    return ok;
}

// Straight alpha from premultiplied, by the rule in heif.h.
static void unpremultiply(unsigned char *p, size_t pixels) {
    for (size_t i = 0; i < pixels; i++, p += 4) {
        unsigned a = p[3];
        for (int c = 0; c < 3; c++) {
            unsigned v = a ? (p[c] * 255u + a / 2) / a : 0;
            p[c] = (unsigned char)(v > 255 ? 255 : v);
        }
    }
}

// The decoded image's pixels copied into a malloc block of w x h, or NULL
// with *why set.
static unsigned char *copy_pixels(const heif_image *img, int w, int h, const char **why) {
    int iw = heif_image_get_width(img, heif_channel_interleaved);
    int ih = heif_image_get_height(img, heif_channel_interleaved);
    int bits = heif_image_get_bits_per_pixel_range(img, heif_channel_interleaved);
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
    FOREIGN_SET(iw), FOREIGN_SET(ih), FOREIGN_SET(bits), FOREIGN_SET(stride), FOREIGN_SET(plane);
    // What was decoded must be what the header declared and was budgeted.
    if (!plane || iw != w || ih != h || bits != 8 || stride < w * 4) return *why = "decoder error", (unsigned char *)NULL;
    size_t row = (size_t)w * 4;
    unsigned char *pixels = (unsigned char *)malloc(row * (size_t)h);
    if (!pixels) return *why = "outofmem", (unsigned char *)NULL;
    for (int y = 0; y < h; y++) {
        const uint8_t *src = plane + (size_t)stride * (size_t)y;
        FOREIGN_WROTE(src, row);
        memcpy(pixels + row * (size_t)y, src, row);
    }
    int premultiplied = heif_image_is_premultiplied_alpha((heif_image *)img);
    FOREIGN_SET(premultiplied);
    if (premultiplied) unpremultiply(pixels, (size_t)w * (size_t)h);
    return pixels;
}

unsigned char *heif_decode_bytes(const unsigned char *bytes, size_t size, size_t max_bytes,
                                 int *width, int *height, const char **why) {
    heif_session s;
    if (!open_session(bytes, size, max_bytes, &s, why)) return NULL;
    int w = 0, h = 0;
    unsigned char *pixels = NULL;
    heif_decoding_options *options = NULL;
    if (checked_sides(s.handle, max_bytes, &w, &h, why)) {
        options = heif_decoding_options_alloc();
        FOREIGN_SET(options);
        if (!options) *why = "outofmem";
    }
    if (options) {
        options->ignore_transformations = 0;
        options->convert_hdr_to_8bit = 1;
        heif_image *img = NULL;
        // Any thread a decoder starts inherits this thread's signal mask:
        // with the asynchronous signals blocked meanwhile, a host's
        // handlers run only on the host's threads (faults still reach
        // theirs). The library's own decoders start none.
        sigset_t block, old;
        sigfillset(&block);
        static const int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS};
        for (int sig : faults) sigdelset(&block, sig);
        pthread_sigmask(SIG_SETMASK, &block, &old);
        heif_error e = heif_decode_image(s.handle, &img, heif_colorspace_RGB,
                                         heif_chroma_interleaved_RGBA, options);
        pthread_sigmask(SIG_SETMASK, &old, NULL);
        FOREIGN_SET(e);
        FOREIGN_SET(img);
        if (e.code != heif_error_Ok || !img) *why = e.code != heif_error_Ok ? error_reason(e) : "decoder error";
        else pixels = copy_pixels(img, w, h, why);
        if (img) heif_image_release(img);
        heif_decoding_options_free(options);
    }
    close_session(&s);
    if (pixels) *width = w, *height = h;
    return pixels;
}
