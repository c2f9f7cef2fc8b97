// The library's internal records and the calls between its files. Each
// section names the file that defines it; a file may call only the sections
// below its own in this order: operations (quiltra.cpp) -> load, write,
// kernels -> guard, codec, error, pool. Leaf files with headers of
// their own call nothing of the library: jpeg.h and png_filter.h (the
// writer's encoders), resample.h and exif.h (scaling and orientation),
// pool.h (the call's own threads), bytes.h (byte helpers).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

struct quiltra_image;

// A decoded image: width x height pixels of 8-bit straight RGBA, rows packed.
struct rgba_image {
    int width;
    int height;
    unsigned char *pixels;
};

enum { FORMAT_JPEG = 1, FORMAT_PNG = 2, FORMAT_BMP = 3 };

// ---- load.cpp: read, sniff, guard, decode.

// Admits a file by its first bytes; 0 when no format matches.
int sniff_format(const unsigned char *bytes, long size);
// Reads path whole and decodes it to RGBA. On failure image and format are
// untouched, nothing stays allocated and the message names the file.
int load_rgba(const char *path, rgba_image *image, int *format);
// Reads path whole into a malloc block (codec_block); 0 with *sys_errno set on failure
// (sets no message).
int read_file(const char *path, unsigned char **bytes, size_t *size, int *sys_errno);
// Sniffs, guards and decodes size encoded bytes, named name in messages.
int decode_bytes(const unsigned char *bytes, size_t size, const char *name, rgba_image *image,
                 int *format);
// Loads input number index of operation op (a file, encoded bytes or raw
// pixels; the caller has seen that it has a path or data) into a pixel
// block of its own. *format is set only for an input that has a format
// (not raw). When orientation is not NULL it receives the input's EXIF
// orientation 1..8 on success (1 for raw pixels and for files without a
// readable one); the pixels are as stored. Messages as the header's table
// says.
int load_input(const char *op, const quiltra_image *input, int index, rgba_image *image,
               int *format, int *orientation);
// The size, format and EXIF orientation of an input from its header after
// the guards (raw: its own sides, QUILTRA_RGBA and 1); the message names it
// as input #0.
int probe_input(const quiltra_image *input, int *width, int *height, int *format,
                int *orientation);

// ---- write.cpp: format choice and whole-or-nothing output.

// How one call encodes: JPEG quality 1..100, the codec's PNG effort level,
// whether a file is flushed to stable storage, and the call's threads for
// the PNG row filters (the bytes never depend on it).
struct write_settings {
    int jpeg_quality;
    int png_level;
    int durable;
    int threads;
};
// The settings of a call without options: the codec's process-wide values.
write_settings default_write_settings(void);

// The format named by the text after the path's last dot, else fallback.
int format_from_path(const char *path, int fallback);
// Writes the canvas to output_path in format; 1 only when the whole file was
// written and closed. Sets no message; on failure *sys_errno is the system
// error behind it (ENOMEM when memory ran out), or 0 when none is known.
int encode_image(const char *output_path, int width, int height, const unsigned char *pixels,
                 int format, const write_settings *settings, int *sys_errno);
// Encodes the canvas into one malloc block of exactly *size bytes at *data;
// nothing stays allocated on failure, when *sys_errno is EFBIG (beyond the
// writer's limits) or ENOMEM. Sets no message.
int encode_memory(int width, int height, const unsigned char *pixels, int format,
                  const write_settings *settings, unsigned char **data, size_t *size,
                  int *sys_errno);

// ---- guard.cpp: structure checks of the file bytes before decoding.

struct decode_guard {
    unsigned char *copy;  // corrected copy to decode instead, or NULL
    size_t copy_size;
    uint64_t width, height;  // declared size, for the budget
};
// NULL when the decoder may go ahead (on g->copy when set, else on the
// bytes themselves); else a short reason.
const char *guard_decode(int format, const unsigned char *bytes, size_t size, decode_guard *g);
// The largest single block a decode of the guarded file may allocate.
size_t decode_budget(const decode_guard *g, size_t file_size);

// ---- codec.cpp: the stb codec behind a few calls.

// A call's store of large blocks the codec freed, for its next decodes to
// take again instead of fresh pages (which serialise the call's threads in
// the kernel). Shared by the call's threads under its lock; at most limit
// bytes in at most RECYCLE_SLOTS blocks, the oldest freed first to make
// room. Every block is a plain malloc block. recycle_close frees them all:
// nothing outlives the call.
enum { RECYCLE_SLOTS = 128 };
struct recycle_bin {
    pthread_mutex_t lock;
    size_t limit;
    size_t total;
    int count;
    void *blocks[RECYCLE_SLOTS];  // oldest first
    size_t sizes[RECYCLE_SLOTS];  // their usable sizes
};
void recycle_open(recycle_bin *bin, size_t limit);
void recycle_close(recycle_bin *bin);
// Keeps p (a malloc block) in bin when it is large enough to be worth it
// and fits, else frees it; with bin NULL plain free.
void recycle_free(recycle_bin *bin, void *p);
// The bin the codec takes blocks from and gives its freed blocks to on the
// calling thread (NULL: none, plain calloc and free); returns the previous.
recycle_bin *codec_use_bin(recycle_bin *bin);
// A malloc block of size bytes (its contents undefined), from the thread's
// bin when it has a fitting one; and its release, into the bin or free.
void *codec_block(size_t size);
void codec_release(void *p);

typedef void (*codec_put)(void *context, void *data, int size);
// Decodes to RGBA with no block above budget; NULL with *why set on failure.
unsigned char *codec_decode(const unsigned char *bytes, int size, size_t budget, int *width,
                            int *height, const char **why);
// A zlib stream in a malloc block (free it with free); NULL on failure.
unsigned char *codec_zlib_compress(const unsigned char *data, int size, int *out_size, int level);
// The sides from the header of a file of the given format (FORMAT_*), the
// pixels not decoded; 0 with *why set on failure.
int codec_info(int format, const unsigned char *bytes, int size, size_t budget, int *width,
               int *height, const char **why);
int codec_write_bmp(codec_put put, void *context, int width, int height,
                    const unsigned char *pixels);
// The calling thread's decoder settings that change PNG pixels (flip on
// load, iPhone conversion, unpremultiply), as a host may have set them;
// the PNG decoder must follow them to give the codec's pixels.
void codec_png_settings(int *flip, int *iphone_to_rgb, int *unpremultiply);
// The codec's process-wide writer settings, as a host may have set them.
int codec_png_level(void);
int codec_png_force_filter(void);
int codec_flip_on_write(void);

// ---- error.cpp: the calling thread's last error: text, code, errno.

// code is one of the header's QUILTRA_E_*; set_sys_err also records the
// system error behind a read or write failure.
__attribute__((format(printf, 2, 3))) const char *set_err(int code, const char *fmt, ...);
__attribute__((format(printf, 3, 4))) const char *set_sys_err(int code, int sys_errno,
                                                              const char *fmt, ...);
void clear_err(void);

// A last error carried from one thread to another: a loader thread saves
// its own, the calling thread restores it as its own.
enum { ERR_TEXT_SIZE = 512 };
struct err_record {
    int code;
    int sys_errno;
    char text[ERR_TEXT_SIZE];
};
void save_err(err_record *record);
void restore_err(const err_record *record);
