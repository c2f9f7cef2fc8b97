// codec.cpp: the stb codec behind a few calls (decode, header, BMP write,
// zlib), its allocator with the decode budget, and the codec's process-wide
// writer settings as a host may have set them. Calls the recycle bin and
// the large-block allocator.
#pragma once

#include <stddef.h>

struct recycle_bin;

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
// Whether the codec flips what it decodes for the calling thread
// (stbi_set_flip_vertically_on_load), as a host may have set it.
int codec_flip_on_load(void);
// The codec's process-wide writer settings, as a host may have set them.
int codec_png_level(void);
int codec_png_force_filter(void);
int codec_flip_on_write(void);
