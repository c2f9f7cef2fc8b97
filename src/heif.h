// heif.h: HEIC and AVIF files in, over the system's libheif with the
// library's own HEVC and AV1 decoder plugins (heif_codecs.h, over libde265
// and dav1d), after the item check of heif_boxes.h. heif.cpp includes
// nothing of the library but this header, heif_boxes.h, heif_codecs.h and
// msan.h.
//
// The primary image is decoded with the transforms the file states applied
// by libheif, in the order the file lists them: clean aperture (clap),
// rotation (irot, counter-clockwise in quarter turns) and mirroring (imir).
// The result is what the file means to show, so an EXIF orientation in it
// has nothing more to do. Colour is converted to 8-bit RGB by libheif
// (10- and 12-bit images rounded down to 8 bits by its HDR conversion);
// alpha comes from the file's alpha plane where it has one, else 255. A
// file that stores premultiplied alpha is divided back to straight alpha:
// c' = min(255, (c * 255 + a / 2) / a) for a > 0, and 0 where a is 0.
//
// Before libheif reads the file, its grid items' declared outputs are held
// to the same limits (heif_boxes.h). Before anything is decoded the image's
// declared sides are checked, both as stored (ispe) and as shown: each at most HEIF_MAX_SIDE (also libheif's
// own limit for this context) and 4 bytes a pixel of the larger within the
// caller's budget. libheif decodes tiles on the calling thread (its
// decoding threads are set to 0), and the HEVC and AV1 decoders are those
// of heif_codecs.h, which start no threads either. Should libheif call a
// decoder of its own that does (none is known for the formats here), it
// starts with the asynchronous signals blocked. Nothing libheif allocates
// outlives a call.
#pragma once

#include <stddef.h>

enum { HEIF_MAX_SIDE = 32768 };

// The primary image's sides as shown, the pixels not decoded. 0 with *why
// set on failure (see heif_decode_bytes).
int heif_probe_bytes(const unsigned char *bytes, size_t size, int *width, int *height,
                     const char **why);

// Decodes the primary image to 8-bit straight RGBA in a malloc block,
// rows packed. An image of more than max_bytes (4 bytes a pixel; 0: no
// limit) is refused as "too large" before decoding. NULL with *why set on
// failure, a short reason of libheif's error kind: "truncated" (the file
// ends early), "invalid file" (boxes missing or wrong), "unsupported file"
// (a brand libheif does not read), "unsupported feature" (a codec or image
// kind it cannot decode, and any overlay ("iovl") item, whose canvas
// libheif would allocate unchecked: see heif_boxes.h), "decoder error" (the HEVC or AV1 decoder
// failed), "too large" (beyond the limits above, or libheif's own security
// limits), "outofmem" (memory ran out), "unknown error".
unsigned char *heif_decode_bytes(const unsigned char *bytes, size_t size, size_t max_bytes,
                                 int *width, int *height, const char **why);
