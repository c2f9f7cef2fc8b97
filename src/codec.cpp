// The codec glue: the only file that compiles the stb codec. Holds its
// allocator hooks, decode budget, assertion flag and libdeflate hook, and
// the few entry points the loader and writer use. Calls only the codec, the
// recycle bin and the large-block allocator.
//
// The codec is compiled into the library and exported under its own names,
// so a host can use it directly; the default-visibility definitions here are
// the only codec symbols that leave the library.

#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codec.h"
#include "internal.h"
#include "pages.h"
#include "recycle.h"

#define STBIDEF extern __attribute__((visibility("default")))
#define STBIWDEF extern "C" __attribute__((visibility("default")))
// The installed stb_image declares stbi_set_unpremultiply_on_load_thread but
// defines it under a misspelt name; give the definition the declared name.
#define stbi__unpremultiply_on_load_thread stbi_set_unpremultiply_on_load_thread

// The decoder cannot be patched, so it is configured to fail safe:
//
// - Every block it allocates is zero-filled, and a grown block has its new
//   tail zeroed. Several decoder paths read bytes they never wrote (tables
//   of a JPEG that defines none, PNG deflate distances 30 and 31, blocks no
//   scan covers); from zeroed memory those reads are deterministic and can
//   never leak old heap contents into pixels. A block recycled within a
//   call (below) is cleared by memset over the size asked for, the same
//   bytes. The blocks still come from the process heap, so a host frees
//   decoded pixels with free.
// - While codec_decode runs, no single block may exceed a budget derived
//   from the image's declared size (see "Decode guards"), so a small file
//   that inflates without end fails instead of exhausting memory.
// - An assertion never aborts the host. The decode guards make every
//   assertion on the JPEG, PNG and BMP paths unreachable; should one fire
//   anyway, the decode goes on as in a release build of the codec and
//   codec_decode discards its result.
// - Signed overflow in the codec's integer arithmetic (JPEG DC prediction
//   and dequantisation) is defined by compiling this file, and only this
//   file, with -fwrapv.
// - One codec warning remains and is benign: once a marker has cut a JPEG
//   scan short, the codec feeds zero bytes into its bit buffer and may
//   shift such a zero by 32 or more ("shift exponent too large" in
//   stbi__grow_buffer_unsafe). Zero shifted by any count is zero, so the
//   result is the same everywhere; sanitizer builds of this file alone omit the
//   shift checks (-fno-sanitize=shift; GCC ignores -fno-sanitize=
//   shift-exponent alone, and -fwrapv already defines the other kind).
static thread_local size_t s_decode_budget;  // 0: no limit (outside codec_decode)
static thread_local int s_budget_exceeded;
static thread_local int s_codec_assert_failed;
static thread_local int s_alloc_failed;  // the heap refused the codec a block
// The call's freed blocks, while it loads (see recycle.h): a decode
// allocates a few blocks of about image size and frees them again; fresh
// large blocks come from mmap and are faulted in page by page, which
// serialises a call's threads in the kernel. Blocks the codec frees while
// a bin is in use go to the bin instead, and the next allocations of a
// fitting size take them back.
static thread_local recycle_bin *s_bin;

void *codec_block(size_t size) {
    void *p = s_bin && size >= RECYCLE_MIN_BLOCK ? recycle_take(s_bin, size) : NULL;
    return p ? p : pages_malloc(size);
}

void codec_release(void *p) { recycle_free(s_bin, p); }

recycle_bin *codec_use_bin(recycle_bin *bin) {
    recycle_bin *old = s_bin;
    s_bin = bin;
    return old;
}

// A recycled block is zeroed over the size asked for, as calloc would give
// it, so the decoder sees the same bytes either way.
static void *codec_malloc(size_t size) {
    if (s_decode_budget && size > s_decode_budget) return s_budget_exceeded = 1, (void *)NULL;
    size_t n = size ? size : 1;
    void *p = s_bin && n >= RECYCLE_MIN_BLOCK ? recycle_take(s_bin, n) : NULL;
    if (p) return memset(p, 0, n);
    if (!(p = pages_calloc(n))) s_alloc_failed = 1;
    return p;
}

static void *codec_realloc(void *p, size_t old_size, size_t new_size) {
    if (s_decode_budget && new_size > s_decode_budget) return s_budget_exceeded = 1, (void *)NULL;
    size_t n = new_size ? new_size : 1;
    unsigned char *q = NULL;
    if (s_bin && n >= RECYCLE_MIN_BLOCK) {
        // The block itself when it is large enough, else a kept one that is.
        if (p && malloc_usable_size(p) >= n) q = (unsigned char *)p;
        else if ((q = (unsigned char *)recycle_take(s_bin, n)) != NULL && p) {
            memcpy(q, p, old_size < n ? old_size : n);
            recycle_free(s_bin, p);
        }
    }
    if (!q && !(q = (unsigned char *)realloc(p, n))) s_alloc_failed = 1;
    if (q && new_size > old_size) memset(q + old_size, 0, new_size - old_size);
    return q;
}

static void codec_free(void *p) { recycle_free(s_bin, p); }

#define STBI_MALLOC(size) codec_malloc(size)
#define STBI_REALLOC_SIZED(p, old_size, new_size) codec_realloc(p, old_size, new_size)
#define STBI_FREE(p) codec_free(p)
#define STBI_ASSERT(x) ((x) ? (void)0 : (void)(s_codec_assert_failed = 1))

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION

// PNG compression. The codec's PNG writer keeps its filters and chunks but
// hands the deflate step to libdeflate through the codec's own hook, which
// also routes the exported stbi_zlib_compress there. Defined after the
// include, where the codec has settled STBIW_MALLOC and STBIW_FREE.
#include <libdeflate.h>
static unsigned char *png_deflate(unsigned char *data, int data_len, int *out_len, int quality);
#define STBIW_ZLIB_COMPRESS png_deflate

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

// The codec's level is an effort setting (higher packs harder, default 8);
// it maps onto libdeflate's levels 1..12 as level - 4, so the default 8
// becomes 4 and 16 or more the slowest.
static int deflate_level(int quality) {
    if (quality <= 5) return 1;
    if (quality >= 16) return 12;
    return quality - 4;
}

// Whole-buffer zlib stream of data in a block from STBIW_MALLOC, which the
// codec releases with STBIW_FREE; NULL on any failure, so the write fails.
// A compressor per call keeps concurrent writers apart. The bound leaves
// room for the chunk framing that the PNG writer adds in int arithmetic.
static unsigned char *png_deflate(unsigned char *data, int data_len, int *out_len, int quality) {
    if (data_len < 0 || (!data && data_len > 0) || !out_len) return NULL;
    libdeflate_compressor *c = libdeflate_alloc_compressor(deflate_level(quality));
    if (!c) return NULL;
    size_t bound = libdeflate_zlib_compress_bound(c, (size_t)data_len);
    unsigned char *out = NULL;
    size_t n = 0;
    if (bound <= (size_t)INT_MAX - 64) out = (unsigned char *)pages_malloc(bound);
    if (out) n = libdeflate_zlib_compress(c, data, (size_t)data_len, out, bound);
    libdeflate_free_compressor(c);
    if (out && !n) STBIW_FREE(out);
    if (!n) return NULL;
    *out_len = (int)n;
    return out;
}

// ---------------------------------------------------------------------------
// Entry points for the loader and the writer.

// The budget and the codec's failure reason belong to one codec call only:
// set before it, the budget lifted after it.
static void start_codec_call(size_t budget) {
    s_decode_budget = budget;
    s_budget_exceeded = s_codec_assert_failed = s_alloc_failed = 0;
    stbi__g_failure_reason = NULL;
}

// Why the codec call just ended failed.
// A refused allocation is named as such whatever the codec made of it
// (its JPEG test takes a failed allocation for "not a JPEG", its PNG
// inflater gives no reason at all).
static const char *codec_failure(void) {
    return s_alloc_failed          ? "outofmem"
         : s_codec_assert_failed ? "codec assertion"
         : s_budget_exceeded     ? "too much image data"
                                 : stbi_failure_reason();
}

unsigned char *codec_decode(const unsigned char *bytes, int size, size_t budget, int *width,
                            int *height, const char **why) {
    int channels = 0;
    start_codec_call(budget);
    unsigned char *pixels = stbi_load_from_memory(bytes, size, width, height, &channels, 4);
    s_decode_budget = 0;
    if (pixels && s_codec_assert_failed) free(pixels), pixels = NULL;
    if (!pixels) *why = codec_failure();
    return pixels;
}

unsigned char *codec_zlib_compress(const unsigned char *data, int size, int *out_size, int level) {
    return stbi_zlib_compress((unsigned char *)data, size, out_size, level);
}

int codec_write_bmp(codec_put put, void *context, int width, int height,
                    const unsigned char *pixels) {
    return stbi_write_bmp_to_func(put, context, width, height, 4, pixels);
}

// The calling thread's codec settings that change decoded PNG pixels, as
// the codec itself reads them (a thread's own setting over the global one).
void codec_png_settings(int *flip, int *iphone_to_rgb, int *unpremultiply) {
    *flip = stbi__vertically_flip_on_load;
    *iphone_to_rgb = stbi__de_iphone_flag;
    *unpremultiply = stbi__unpremultiply_on_load;
}

int codec_flip_on_load(void) { return stbi__vertically_flip_on_load; }

int codec_png_level(void) { return stbi_write_png_compression_level; }
int codec_png_force_filter(void) { return stbi_write_force_png_filter; }
int codec_flip_on_write(void) { return stbi__flip_vertically_on_write; }

int codec_info(int format, const unsigned char *bytes, int size, size_t budget, int *width,
               int *height, const char **why) {
    // The format's own header reader: the codec's generic info call would
    // try every other format it knows on a file that fails its own.
    stbi__context s;
    stbi__start_mem(&s, bytes, size);
    int channels = 0;
    start_codec_call(budget);
    int ok = format == FORMAT_JPEG ? stbi__jpeg_info(&s, width, height, &channels)
           : format == FORMAT_PNG  ? stbi__png_info(&s, width, height, &channels)
           : format == FORMAT_GIF  ? stbi__gif_info(&s, width, height, &channels)
                                   : stbi__bmp_info(&s, width, height, &channels);
    s_decode_budget = 0;
    if (s_codec_assert_failed) ok = 0;
    // The BMP decoder checks the sides only after its header: a top-down
    // file declares a negative height, which it turns into its magnitude,
    // and either side beyond the codec's limit (a negative width too, read
    // unsigned) is "too large", as the decode would say.
    if (ok && format == FORMAT_BMP) {
        int64_t w = *width, h = *height < 0 ? -(int64_t)*height : *height;
        if (w < 0 || w > STBI_MAX_DIMENSIONS || h > STBI_MAX_DIMENSIONS) return *why = "too large", 0;
        *height = (int)h;
    }
    if (!ok) *why = codec_failure();
    return ok;
}
