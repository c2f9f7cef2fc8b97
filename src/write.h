// write.cpp: the writer. Picks the output format, encodes the canvas (the
// JPEG encoder, PNG assembly with the row filters and the codec's deflate,
// the codec's BMP), puts metadata blocks into the encoded file, and puts the
// bytes in a file whole or not at all, or in one block of memory. Calls the
// codec glue, the JPEG and WebP encoders, the PNG row filters, the metadata
// writers, the byte helpers, the call's threads and the large-block
// allocator.
#pragma once

#include <stddef.h>
#include <stdint.h>

// How one call encodes: JPEG quality 1..100, the codec's PNG effort level,
// whether a file is flushed to stable storage, the call's threads for the
// PNG row filters (the bytes never depend on it), the WebP settings
// (webp.h: quality 0 is 80) and the metadata blocks to write.
struct meta_blocks;
struct write_settings {
    int jpeg_quality;
    int png_level;
    int durable;
    int threads;
    const int *cancel;  // non-zero once the caller cancels: the file is not put in place
    const meta_blocks *meta;  // EXIF, XMP and ICC blocks to write into the file
                              // (those its format holds), or NULL for none
    int webp_quality;
    int webp_lossless;
};

// Whether the caller's cancel flag is set (flag may be NULL).
static inline int cancel_requested(const int *flag) {
    return flag && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
}
// The settings of a call without options: the codec's process-wide values.
write_settings default_write_settings(void);

// NULL when the writer of format (not QUILTRA_FORMAT_RGBA) can encode a
// canvas of width x height; else the limit it passes, as text ("JPEG takes
// at most 65500 pixels a side").
const char *writer_limit(int format, int64_t width, int64_t height);

// The format named by the text after the path's last dot, else fallback.
int format_from_path(const char *path, int fallback);
// The extension of path's last component when it names an image format
// the writer cannot write (the header's list), else NULL.
const char *unwritable_extension(const char *path);
// Writes the canvas to output_path in format; 1 only when the whole file was
// written and closed. Sets no message; on failure *sys_errno is the system
// error behind it (ENOMEM when memory ran out), or 0 when none is known;
// ECANCELED when the settings' cancel flag was set before the file was put
// in place (nothing was then left behind).
int encode_image(const char *output_path, int width, int height, const unsigned char *pixels,
                 int format, const write_settings *settings, int *sys_errno);
// Encodes the canvas into one malloc block of exactly *size bytes at *data;
// nothing stays allocated on failure, when *sys_errno is EFBIG (beyond the
// writer's limits) or ENOMEM. Sets no message.
int encode_memory(int width, int height, const unsigned char *pixels, int format,
                  const write_settings *settings, unsigned char **data, size_t *size,
                  int *sys_errno);
