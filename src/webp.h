// webp.h: WebP files in and out, over the system's libwebp (decoder,
// demuxer, encoder). webp.cpp includes nothing of the library but this
// header and msan.h.
//
// Decoding reads the container with libwebp's demuxer, which checks every
// chunk's size against the file, then decodes the first frame (the only
// frame of a still image) into a canvas of the container's size: 8-bit
// straight RGBA, rows packed, allocated with malloc. An animation's first
// frame lands at its offset on a transparent black canvas, as libwebp's own
// animation decoder draws it (the first frame is never blended; the
// background colour of the ANIM chunk is a hint that is not used). Nothing
// libwebp allocates outlives a call, and it starts no threads.
#pragma once

#include <stddef.h>

// The largest side libwebp writes or reads.
enum { WEBP_MAX_SIDE = 16383 };

// The canvas's sides from the container, the pixels not decoded. 0 with
// *why set (a short reason, see webp_decode) when the container or the first
// frame's header is damaged.
int webp_info(const unsigned char *bytes, size_t size, int *width, int *height, const char **why);

// Decodes the first frame. A canvas of more than max_bytes (4 bytes a pixel;
// 0: no limit) is refused as "too large" before anything is allocated.
// NULL with *why set on failure: "truncated" (the file ends inside a chunk),
// "bad container" (chunk structure, sizes or flags wrong), "no frames" (an
// animation without frames), "too large", "bitstream error", "unsupported
// feature", "outofmem" (memory ran out).
unsigned char *webp_decode(const unsigned char *bytes, size_t size, size_t max_bytes, int *width,
                           int *height, const char **why);

// How to encode. quality 1..100, 0 meaning 80; lossless 0 or 1.
//
// libwebp's WebPConfig is set up by WebPConfigPreset(&config,
// WEBP_PRESET_DEFAULT, quality) and then:
//   method        4           (the default effort)
//   thread_level  0           (one thread, so the bytes never depend on it)
//   lossless      lossless
//   exact         lossless    (a lossless file keeps the colour of fully
//                              transparent pixels; lossy may change it)
//   alpha_compression 1, alpha_filtering 1, alpha_quality 100
//                             (lossy: the alpha plane is stored losslessly)
// quality is libwebp's quality factor for lossy files and its effort for
// lossless ones. The picture is imported with WebPPictureImportRGBA, as
// ARGB for lossless (use_argb 1) and as YUV 4:2:0 for lossy, without sharp
// RGB to YUV conversion. Every other field keeps the preset's value.
struct webp_settings {
    int quality;
    int lossless;
};

// Encodes width x height 8-bit straight RGBA. Bytes go to put(context,
// data, size) in pieces as libwebp makes them. Returns 1, or 0 with
// *sys_errno ENOMEM (memory ran out) or EFBIG (a side is below 1 or above
// WEBP_MAX_SIDE, or the settings are out of range).
int webp_encode(int width, int height, const unsigned char *pixels, const webp_settings *settings,
                void (*put)(void *context, const unsigned char *data, size_t size), void *context,
                int *sys_errno);
